#pragma once
// Small file helpers shared by the hub client's parts. All throw std::system_error carrying
// errno and the path on failure.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hub::internal {

// Owns a file descriptor and closes it on every path out (dropping any flock with it).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release();

 private:
  int fd_;
};

// errno's error, described as "<what> <path>".
std::system_error errnoError(const std::string& what, const std::filesystem::path& path);

// The whole file as bytes.
std::string readWholeFile(const std::filesystem::path& path);

// True when anything (file, folder, link target) exists at `path`; errors count as absent.
bool existsAt(const std::filesystem::path& path);

}  // namespace hub::internal

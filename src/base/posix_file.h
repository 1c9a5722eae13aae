#pragma once
// The POSIX file toolkit the libraries share: an owning file descriptor, and reads and writes
// that carry on through what the system calls may do to a caller (a signal interrupting the
// call, a write that takes only part of the bytes).
//
// The functions report failures through errno, the way the calls themselves do, so that each
// caller words its own message with the path it concerns:
//
//   base::FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC));
//   std::string bytes;
//   switch (base::readAll(file.get(), 1 << 20, bytes)) { ... }
//   if (!base::writeAll(out.get(), bytes)) throw std::system_error(errno, ...);

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Owns a file descriptor and closes it on every path out (dropping any flock with it).
// Move-only; -1 stands for no descriptor.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept;
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor held: 0, or -1 with errno when close(2) reports an error (a write
  // that could not be stored). Holds none afterwards either way.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// read(2) that retries interrupted calls: the bytes read, 0 at the end, -1 with errno.
ssize_t readSome(int fd, void* into, std::size_t count);

// pread(2) at `offset` that retries interrupted calls: as readSome.
ssize_t readAt(int fd, void* into, std::size_t count, std::int64_t offset);

// Writes every byte, carrying on after interrupted and partial writes; false with errno.
bool writeAll(int fd, const void* bytes, std::size_t size);
inline bool writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, bytes.data(), bytes.size());
}

enum class ReadAllResult {
  complete,  // `bytes` holds everything up to the end
  failed,    // a read failed: errno says why
  tooLarge,  // the input holds more than maxBytes
};

// Reads `fd` to its end into `bytes` (replacing what it held), without trusting any size the
// input claims: at most maxBytes + 1 bytes are read, so an endless input (a device, a growing
// file) costs no more than the bound. Exactly maxBytes bytes are complete.
ReadAllResult readAll(int fd, std::size_t maxBytes, std::string& bytes);

}  // namespace base

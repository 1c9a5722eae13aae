#include "hub/file_io.h"

#include "hub/url.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

namespace hub::internal {

namespace {

constexpr std::size_t kReadPiece = 1 << 16;

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  return std::exchange(fd_, -1);
}

std::system_error errnoError(const std::string& what, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), what + " " + path.string());
}

std::string readWholeFile(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw errnoError("cannot open", path);
  std::string bytes;
  std::array<char, kReadPiece> piece;
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw errnoError("cannot read", path);
    }
    if (got == 0) break;
    bytes.append(piece.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::random_device random;
  std::string name(1, '.');
  name.append(path.filename().string()).append(".").append(std::to_string(random())).append(".tmp");
  const std::filesystem::path temporary = path.parent_path() / name;
  {
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw errnoError("cannot create", temporary);
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto error = errnoError("cannot write", temporary);
        ::unlink(temporary.c_str());
        throw error;
      }
      written += static_cast<std::size_t>(n);
    }
    if (::close(fd.release()) != 0) {
      const auto error = errnoError("cannot write", temporary);
      ::unlink(temporary.c_str());
      throw error;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const auto error = errnoError("cannot replace", path);
    ::unlink(temporary.c_str());
    throw error;
  }
}

bool existsAt(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::string fileURLText(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return "file://" + percentEncodePath(absolute.string(), /*keepSlash=*/true);
}

}  // namespace hub::internal

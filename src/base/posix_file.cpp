/*
 * Implements the owning descriptor and the read and write loops around the system calls. Ownership
 * changes go through an exchange of the stored number, so a descriptor is given up before it is
 * closed. The loops retry on EINTR and leave errno set for the caller on other errors.
 */
#include "base/posix_file.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace base {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int FileDescriptor::release() noexcept {
  return std::exchange(fd_, -1);
}

void FileDescriptor::reset(int fd) noexcept {
  const int held = std::exchange(fd_, fd);
  // Resetting to the number already held must not close it, or the object would keep a dead
  // descriptor.
  if (held >= 0 && held != fd) ::close(held);
}

int FileDescriptor::close() noexcept {
  const int held = release();
  return held >= 0 ? ::close(held) : 0;
}

ssize_t readSome(int fd, void* into, std::size_t count) {
  for (;;) {
    const ssize_t got = ::read(fd, into, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t readAt(int fd, void* into, std::size_t count, std::int64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool writeAll(int fd, const void* bytes, std::size_t size) {
  const auto* at = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0) {
      // A call that fails with EINTR wrote nothing, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ReadAllResult readAll(int fd, std::size_t maxBytes, std::string& bytes) {
  constexpr std::size_t kChunkBytes = std::size_t{64} << 10;
  bytes.clear();
  std::vector<char> chunk(kChunkBytes);
  for (;;) {
    // Cannot wrap, since an append never takes bytes past maxBytes.
    const std::size_t left = maxBytes - bytes.size();
    // One byte past the bound is asked for, to tell an input of exactly maxBytes from more.
    const std::size_t wanted = left >= kChunkBytes ? kChunkBytes : left + 1;
    const ssize_t n = readSome(fd, chunk.data(), wanted);
    if (n < 0) return ReadAllResult::failed;
    if (n == 0) return ReadAllResult::complete;
    // With maxBytes 10 and 10 bytes held, left is 0 and one more byte ends here, unappended.
    if (static_cast<std::size_t>(n) > left) return ReadAllResult::tooLarge;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace base

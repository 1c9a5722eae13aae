/*
 * Reads whole inputs under a size limit, replaces files through a temporary neighbour, and checks
 * or encodes path text. Both readers first look at the type of the open descriptor and then share
 * one bounded read. The writer fills the temporary, sets its mode, flushes and closes it before
 * the rename, and removes it when one of these steps fails. Failed system calls surface as
 * std::system_error carrying errno, refused inputs as std::runtime_error.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/hex.h"
#include "base/posix_file.h"

namespace base {

namespace {

bool isSegmentCharacter(unsigned char c) {
  // Unreserved characters, then the sub-delimiters and the two extras a segment allows.
  return std::isalnum(c) ||
         std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

[[noreturn]] void failWith(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// The permissions of the file being replaced, else those a plain create gives (mkstemp's are
// owner-only). The process's mask is read from /proc, since umask() would change it for every
// thread while asking.
mode_t fileMode(const std::filesystem::path& target) {
  constexpr mode_t kCreateMode = 0666;
  constexpr mode_t kUsualMask = 022;
  constexpr mode_t kPermissionBits = 07777;
  struct stat existing {};
  // The mask drops the file type bits: an st_mode of 0100644 gives 0644.
  if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & kPermissionBits;
  mode_t mask = kUsualMask;
  std::ifstream status("/proc/self/status");
  constexpr std::string_view kUmaskField = "Umask:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(kUmaskField, 0) == 0) {
      // The field is octal: "0022" is read as 022, and the result below is 0666 & ~022 = 0644.
      mask = static_cast<mode_t>(std::stoul(line.substr(kUmaskField.size()), nullptr, 8));
      break;
    }
  }
  return kCreateMode & ~mask;
}

[[noreturn]] void failInput(const std::string& name, const std::string& what) {
  throw std::runtime_error(name + what);
}

// Reads `fd` to its end, or fails once it has given more than `maxBytes`.
std::string readBounded(int fd, std::size_t maxBytes, const std::string& name) {
  std::string bytes;
  switch (readAll(fd, maxBytes, bytes)) {
    case ReadAllResult::complete:
      break;
    case ReadAllResult::failed:
      failWith(errno, "Cannot read " + name);
    case ReadAllResult::tooLarge:
      failInput(name, " is larger than the limit of " + std::to_string(maxBytes) + " bytes");
  }
  return bytes;
}

}  // namespace

std::string readBoundedFile(const std::filesystem::path& path, std::size_t maxBytes) {
  const std::string name = path.string();
  // Opening a pipe for reading would wait for a writer: nothing waits before the check.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) failWith(errno, "Cannot read " + name);
  struct stat status {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(file.get(), &status) != 0) failWith(errno, "Cannot read " + name);
  if (!S_ISREG(status.st_mode)) failInput(name, " is not a regular file");
  return readBounded(file.get(), maxBytes, name);
}

std::string readBoundedStandardInput(std::size_t maxBytes) {
  const std::string name = "standard input";
  struct stat status {};
  if (::fstat(STDIN_FILENO, &status) != 0) failWith(errno, "Cannot read " + name);
  if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode)) {
    failInput(name, " is not a pipe or a regular file");
  }
  return readBounded(STDIN_FILENO, maxBytes, name);
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  std::string name = ".";
  name.append(path.filename().string()).append(".XXXXXX");
  std::string temporary = (path.parent_path() / name).string();
  // mkstemp writes the chosen name over the X's in temporary, so the rename and unlink below use
  // the real name.
  FileDescriptor file(::mkstemp(temporary.data()));
  if (!file.valid()) failWith(errno, "Cannot create a file in " + path.parent_path().string());
  const auto discard = [&](int error, const std::string& what) {
    file.reset();
    ::unlink(temporary.c_str());
    failWith(error, what);
  };
  // fileMode runs before the rename, while path still leads to the file being replaced and its
  // permissions can be read.
  if (!writeAll(file.get(), bytes) || ::fchmod(file.get(), fileMode(path)) != 0 ||
      ::fsync(file.get()) != 0 || file.close() != 0) {
    // Saved first, because closing and unlinking in discard may change errno.
    const int error = errno;
    discard(error, "Cannot write " + path.string());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    discard(error, "Cannot replace " + path.string());
  }
}

bool isPlainPathComponent(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
    // character without the cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

std::string percentEncodePath(std::string_view text, bool keepSlash) {
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so "é" (C3 A9) becomes "%C3%A9". A '%' is encoded too, so text already
  // encoded is encoded again.
  for (unsigned char c : text) {
    if (isSegmentCharacter(c) || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      appendHexByte(out, c, HexCase::upper);
    }
  }
  return out;
}

std::string fileUrl(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  return "file://" + percentEncodePath(absolute.lexically_normal().string(), /*keepSlash=*/true);
}

}  // namespace base

/*
 * Reads this process's resident memory and the machine's product name from kernel text files, and
 * the physical memory from sysconf. The public functions fetch the raw input; the helpers in
 * `internal` parse whatever text or path they are given. Failure comes back as nullopt, an empty
 * string or 0, depending on the function. Nothing is cached, so each call reads afresh.
 */
#include "platform/system_info.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace platform {
namespace internal {
namespace {

constexpr const char* kStatmPath = "/proc/self/statm";
constexpr const char* kDmiProductName = "/sys/class/dmi/id/product_name";
// DMI strings are short (at most 255 bytes in the tables); anything longer is not one.
constexpr std::size_t kMaxDmiTextBytes = 256;

// Cuts the next whitespace-separated field off the front of `text`: "12 34" yields "12" and leaves
// " 34". The result points into the caller's buffer, and is empty once no field is left.
std::string_view nextField(std::string_view& text) {
  const auto start = text.find_first_not_of(" \t\n");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const auto end = text.find_first_of(" \t\n");
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

}  // namespace

std::optional<std::uint64_t> residentBytesFromStatm(std::string_view statm,
                                                    std::uint64_t pageSize) {
  nextField(statm);  // total program size
  const std::string_view resident = nextField(statm);
  std::uint64_t pages = 0;
  const auto [end, error] =
      std::from_chars(resident.data(), resident.data() + resident.size(), pages);
  // from_chars stops at the first non-digit without an error, so "12x" is caught only by comparing
  // `end`.
  if (resident.empty() || error != std::errc() || end != resident.data() + resident.size())
    return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(pages, pageSize, &bytes)) return std::nullopt;
  return bytes;
}

std::string readDmiText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(kMaxDmiTextBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A read shorter than the buffer is normal; gcount() drops the unused zero bytes.
  text.resize(static_cast<std::size_t>(in.gcount()));
  text = text.substr(0, text.find('\n'));
  return std::string(base::trimWhitespace(text));
}

}  // namespace internal

std::optional<std::uint64_t> residentMemoryBytes() {
  std::ifstream in(internal::kStatmPath);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) return std::nullopt;
  return internal::residentBytesFromStatm(text.str(), static_cast<std::uint64_t>(pageSize));
}

std::string hardwareModel() {
  return internal::readDmiText(internal::kDmiProductName);
}

std::uint64_t physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, which the unsigned casts below would turn into a huge count.
  if (pages <= 0 || pageSize <= 0) return 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                             static_cast<std::uint64_t>(pageSize), &bytes))
    return 0;
  return bytes;
}

}  // namespace platform

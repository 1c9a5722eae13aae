/*
 * Gathers facts about the machine as text from /proc/cpuinfo, the kernel parameters under
 * /proc/sys and two helper calls for the model and the processor count. The CPU getters share one
 * cached copy of /proc/cpuinfo and pick their field out of it by key, while stringFromSysctl reads
 * its file anew on each call. Each getter keeps its answer in a function-local static, which C++
 * initialises once even when several threads call first.
 */
#include "engine/core/process_info.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "base/processors.h"
#include "base/text.h"
#include "base/utf.h"
#include "platform/system_info.h"

namespace engine {

namespace {

constexpr const char* kKernelParameterRoot = "/proc/sys/";
constexpr const char* kCpuInfoPath = "/proc/cpuinfo";

std::string readFile(const std::string& path) {
  // Reads to the end through stream iterators rather than by file size, because /proc files
  // commonly report a size of 0. A file that cannot be opened looks the same as an empty one.
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string& cpuInfo() {
  static const std::string text = readFile(kCpuInfoPath);
  return text;
}

}  // namespace

namespace internal {

std::string textUpToFirstZero(const char* buffer, std::size_t size) {
  const void* zero = size > 0 ? std::memchr(buffer, 0, size) : nullptr;
  std::size_t length =
      zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - buffer) : size;
  return base::repairUtf8(std::string_view(buffer, length));
}

std::string cpuInfoField(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The rest is cut off before the colon test, so that `continue` moves on to the next line. A
    // last line without a newline leaves it empty and ends the loop.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    // Only the first colon splits the line, so a value may itself contain colons.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::trimBlanks(line.substr(0, colon)) == key) {
      return std::string(base::trimBlanks(line.substr(colon + 1)));
    }
  }
  return "";
}

}  // namespace internal

std::string ProcessInfo::stringFromSysctl(std::string_view name) {
  // Dotted names map onto /proc/sys paths; anything that could leave that tree is no name.
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos) {
    return "";
  }
  std::string path = kKernelParameterRoot;
  // "kernel.ostype" becomes "/proc/sys/kernel/ostype".
  for (char c : name) path += c == '.' ? '/' : c;
  std::string bytes = readFile(path);
  std::string text = internal::textUpToFirstZero(bytes.data(), bytes.size());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

const std::string& ProcessInfo::hwModel() {
  static const std::string value = platform::hardwareModel();
  return value;
}

const std::string& ProcessInfo::processor() {
  static const std::string value = internal::cpuInfoField(cpuInfo(), "model name");
  return value;
}

const std::string& ProcessInfo::cores() {
  static const std::string value = internal::cpuInfoField(cpuInfo(), "cpu cores");
  return value;
}

const std::string& ProcessInfo::threads() {
  static const std::string value = std::to_string(base::availableProcessors());
  return value;
}

const std::string& ProcessInfo::vendor() {
  static const std::string value = internal::cpuInfoField(cpuInfo(), "vendor_id");
  return value;
}

const std::string& ProcessInfo::family() {
  static const std::string value = internal::cpuInfoField(cpuInfo(), "cpu family");
  return value;
}

}  // namespace engine

#pragma once
// ProcessInfo: facts about the machine, read once on first use and kept for the process's
// life. `hwModel` picks the recommended model from the model-support table; the CPU facts are
// informational. All are text, counts included.
//
//   ProcessInfo::hwModel();   // e.g. "ThinkPad X1 Carbon Gen 9"; "" when not reported

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

struct ProcessInfo {
  // The value of the kernel parameter `name` (dotted, as "kernel.ostype"), up to its first zero
  // byte and without the trailing newline; "" when the parameter does not exist.
  static std::string stringFromSysctl(std::string_view name);

  static const std::string& hwModel();
  static const std::string& processor();
  static const std::string& cores();
  static const std::string& threads();
  static const std::string& vendor();
  static const std::string& family();
};

namespace internal {

// The text of `buffer` up to its first zero byte, never reading past `size`; invalid UTF-8 is
// replaced.
std::string textUpToFirstZero(const char* buffer, std::size_t size);

// The value of the first "key : value" line with `key` in /proc/cpuinfo-style `text`.
std::string cpuInfoField(std::string_view text, std::string_view key);

}  // namespace internal
}  // namespace engine

#pragma once

// A comma-decimal C library locale for the length of a test: what a program gets when Qt (or
// any desktop program) adopts LANG=de_DE.UTF-8 from the environment. Under it printf("%.2f")
// writes "2,50" and strtod("2.5") stops at the ".", so a test run inside one shows every
// number the code writes or reads through the C library's locale.
//
//   ScopedCommaDecimalLocale german;   // LC_ALL is de_DE.UTF-8 until the end of the scope
//   if (!german.active()) GTEST_SKIP() << german.failure();
//
// Machines often carry no such locale, so the first use compiles one with localedef (from
// the `locales` package's sources) into the process's own temporary folder, which goes when the
// process ends (support/process_temp_folder.h). LOCPATH points there only while the
// locale is loaded: a child process that inherits it would read its own locale from there (and
// glibc's loader then leaves blocks that LeakSanitizer reports). environmentFor() gives the
// variables a child needs to start in the locale on purpose.

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/process_temp_folder.h"

namespace quillo_test {

inline constexpr const char* kCommaDecimalLocale = "de_DE.UTF-8";

namespace internal {

// The folder holding a compiled de_DE.UTF-8, or "" when the system one is present or none can
// be made. Compiled once per process; the folder lives as long as the process.
inline const std::string& compiledLocaleFolder() {
  static const std::string folder = [] {
    if (std::setlocale(LC_ALL, kCommaDecimalLocale) != nullptr) {
      std::setlocale(LC_ALL, "C");
      return std::string();
    }
    const std::filesystem::path locales = processTempFolder() / "locales";
    std::error_code failed;
    std::filesystem::create_directories(locales, failed);
    if (failed) return std::string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" +
                                (locales / kCommaDecimalLocale).string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());  // warnings give a non-zero status with a usable locale
    if (!std::filesystem::exists(locales / kCommaDecimalLocale / "LC_NUMERIC")) {
      return std::string();
    }
    return locales.string();
  }();
  return folder;
}

}  // namespace internal

class ScopedCommaDecimalLocale {
 public:
  ScopedCommaDecimalLocale() {
    if (const char* current = std::setlocale(LC_ALL, nullptr)) previous_ = current;
    const std::string& folder = internal::compiledLocaleFolder();
    const char* inherited = std::getenv("LOCPATH");
    const std::string previousPath = inherited != nullptr ? inherited : "";
    if (!folder.empty()) ::setenv("LOCPATH", folder.c_str(), 1);
    active_ = std::setlocale(LC_ALL, kCommaDecimalLocale) != nullptr;
    if (folder.empty()) return;
    if (inherited != nullptr)
      ::setenv("LOCPATH", previousPath.c_str(), 1);
    else
      ::unsetenv("LOCPATH");
  }
  ~ScopedCommaDecimalLocale() { std::setlocale(LC_ALL, previous_.c_str()); }
  ScopedCommaDecimalLocale(const ScopedCommaDecimalLocale&) = delete;
  ScopedCommaDecimalLocale& operator=(const ScopedCommaDecimalLocale&) = delete;

  bool active() const { return active_; }
  std::string failure() const {
    return std::string("no ") + kCommaDecimalLocale +
           " locale and localedef could not make one (install the locales package)";
  }

  // The variables a child process needs to start in this locale (LANG, LC_ALL, and LOCPATH
  // when the locale was compiled here).
  static std::vector<std::pair<std::string, std::string>> environmentFor() {
    std::vector<std::pair<std::string, std::string>> variables = {{"LANG", kCommaDecimalLocale},
                                                                  {"LC_ALL", kCommaDecimalLocale}};
    if (!internal::compiledLocaleFolder().empty())
      variables.emplace_back("LOCPATH", internal::compiledLocaleFolder());
    return variables;
  }

 private:
  std::string previous_ = "C";
  bool active_ = false;
};

}  // namespace quillo_test

#pragma once

// A temporary folder of this test process alone: made on first use under the system's temp
// folder, removed with everything in it when the process exits. Nothing a test writes there is
// seen by an earlier run or by a run going on at the same time, and nothing is left behind.
//
//   const std::filesystem::path models = quillo_test::processTempFolder() / "models";
//
// A child that a test forks and that exits through exit() runs the same static destructor; only
// the process that made the folder removes it.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quillo_test {

namespace internal {

class ProcessTempFolder {
 public:
  ProcessTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder like " + pattern);
    }
    path_ = pattern;
  }
  ~ProcessTempFolder() {
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ProcessTempFolder(const ProcessTempFolder&) = delete;
  ProcessTempFolder& operator=(const ProcessTempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  pid_t owner_ = ::getpid();
};

}  // namespace internal

inline const std::filesystem::path& processTempFolder() {
  static const internal::ProcessTempFolder folder;
  return folder.path();
}

}  // namespace quillo_test

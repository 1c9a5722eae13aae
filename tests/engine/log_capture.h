#pragma once
// Captures what the engine logger emits for the lifetime of one test, at a chosen level, and
// restores a silent logger afterwards.
//
//   LogCapture logs(engine::Logging::LogLevel::debug);
//   engine::Logging::debug("x");
//   EXPECT_EQ(logs.lines(), std::vector<std::string>{"x"});

#include <mutex>
#include <string>
#include <vector>

#include "engine/core/logging.h"

namespace engine_test {

class LogCapture {
 public:
  explicit LogCapture(engine::Logging::LogLevel level) {
    engine::Logging::shared().setLogLevel(level);
    engine::Logging::shared().setLoggingCallback([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() {
    engine::Logging::shared().setLoggingCallback(nullptr);
    engine::Logging::shared().setLogLevel(engine::Logging::LogLevel::none);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace engine_test

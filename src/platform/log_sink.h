#pragma once
// The system log: messages go to syslog(3) tagged with a subsystem and category, the way the
// engine and hub client file their diagnostics. An interface, so tests can capture lines.
//
//   auto sink = platform::systemLogSink("com.dadudevid.zedavevove", "ZedavevOve");
//   sink->write(platform::LogLevel::info, "Loading models");

#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class LogLevel { debug, info, error, fault };

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view message) = 0;
};

// A sink writing to syslog under "<subsystem>" with the message prefixed by "[<category>] ".
// Safe to use from any thread; sinks of different subsystems may be used side by side.
std::shared_ptr<LogSink> systemLogSink(std::string subsystem, std::string category);

namespace internal {
// The line handed to syslog: "[<category>] <message>", with ill-formed UTF-8 repaired and
// NUL bytes (which would cut the line short) shown as U+FFFD.
std::string formatLogLine(std::string_view category, std::string_view message);
int syslogPriority(LogLevel level);
}  // namespace internal

}  // namespace platform

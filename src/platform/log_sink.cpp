#include "platform/log_sink.h"

#include <syslog.h>

#include <mutex>
#include <set>

#include "base/utf.h"

namespace platform {
namespace internal {
namespace {

// syslog(3) keeps one identity per process and holds on to the pointer given to openlog, so
// every identity we ever open is interned here (a handful of subsystems, never freed) and
// switching identity happens under one lock together with the write it is for.
class SyslogIdentity {
 public:
  static SyslogIdentity& instance() {
    static SyslogIdentity identity;
    return identity;
  }

  void write(const std::string& subsystem, int priority, const std::string& line) {
    std::lock_guard lock(mutex_);
    const std::string& ident = *idents_.insert(subsystem).first;
    if (current_ != &ident) {
      openlog(ident.c_str(), LOG_PID, LOG_USER);
      current_ = &ident;
    }
    syslog(priority, "%s", line.c_str());
  }

 private:
  std::mutex mutex_;
  std::set<std::string> idents_;
  const std::string* current_ = nullptr;
};

class SystemLogSink final : public LogSink {
 public:
  SystemLogSink(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void write(LogLevel level, std::string_view message) override {
    SyslogIdentity::instance().write(subsystem_, syslogPriority(level),
                                     formatLogLine(category_, message));
  }

 private:
  std::string subsystem_;
  std::string category_;
};

}  // namespace

std::string formatLogLine(std::string_view category, std::string_view message) {
  std::string line = "[";
  line += category;
  line += "] ";
  line += message;
  std::string repaired = base::repairUtf8(line);
  std::string out;
  out.reserve(repaired.size());
  for (char c : repaired) {
    if (c == '\0')
      base::appendUtf8(out, base::kReplacementCharacter);
    else
      out.push_back(c);
  }
  return out;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace internal

std::shared_ptr<LogSink> systemLogSink(std::string subsystem, std::string category) {
  return std::make_shared<internal::SystemLogSink>(std::move(subsystem), std::move(category));
}

}  // namespace platform

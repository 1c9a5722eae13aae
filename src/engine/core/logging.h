#pragma once
// Logging: the speech engine's one shared logger, `Logging::shared()`.
//
// A message is a list of items turned into text (strings as they are, numbers in their
// shortest text, anything else through description() or operator<<) and joined with a
// separator, a blank by default. It passes a level gate and then goes to the host's logging
// callback when one is installed, else to the system log under the subsystem
// "com.dadudevid.zedavevove" and the category "ZedavevOve".
//
//   Logging::shared().setLogLevel(Logging::LogLevel::info);
//   Logging::info("Loaded", 3, "models");      // "Loaded 3 models"
//   Logging::debug("hidden at info level");
//
// Gates: debug messages pass at level debug; info at debug or info; error at debug, info or
// error; nothing passes at none. A gated-out message is never turned into text.
//
// Beside the logger live the stage signposters (cheap timing spans that cost one flag read
// when nobody watches), the memory-usage line and the fixed figure format of timing reports.
//
// Thread safety: any thread may log; the level is atomic and the callback is swapped under a
// lock but always called outside it, on the logging thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/number_format.h"
#include "platform/log_sink.h"

namespace engine {

namespace internal {

// The text that printing `value` gives.
template <typename T>
std::string describe(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_same_v<T, float>) {
    return base::formatFloat(value);
  } else if constexpr (std::is_same_v<T, double>) {
    return base::formatDouble(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (requires { value.description(); }) {
    return std::string(value.description());
  } else {
    std::ostringstream out;
    out.imbue(std::locale::classic());  // whatever global locale the embedding program set
    out << value;
    return out.str();
  }
}

// `value`, with a NaN's sign bit cleared: printf writes 0/0 as "-nan" on common CPUs, while a
// report must read "nan" whatever produced it.
double printable(double value);

}  // namespace internal

// A named source of timing intervals for one engine stage. Disabled (no handler) it hands out
// interval states without measuring anything; a handler receives each finished interval.
class Signposter {
 public:
  using IntervalHandler =
      std::function<void(std::string_view name, std::chrono::steady_clock::duration elapsed)>;

  Signposter(std::string subsystem, std::string category);
  Signposter(const Signposter&) = delete;
  Signposter& operator=(const Signposter&) = delete;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Installs (or, with nullptr, removes) the receiver of finished intervals.
  void setIntervalHandler(IntervalHandler handler);
  bool isEnabled() const { return enabled_.load(std::memory_order_relaxed); }

 private:
  friend class Logging;
  std::uint64_t makeSignpostId() { return nextId_.fetch_add(1, std::memory_order_relaxed); }
  void emit(std::string_view name, std::chrono::steady_clock::duration elapsed) const;

  std::string subsystem_;
  std::string category_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::uint64_t> nextId_{1};
  mutable std::mutex mutex_;
  std::shared_ptr<const IntervalHandler> handler_;
};

// What beginSignpost hands back and endSignpost takes: which interval, and when it began
// (only measured while the signposter is enabled).
struct SignpostIntervalState {
  std::uint64_t id = 0;
  bool measured = false;
  std::chrono::steady_clock::time_point start{};
};

class Logging {
 public:
  enum class LogLevel : int { debug = 1, info = 2, error = 3, none = 4 };
  using Callback = std::function<void(const std::string& message)>;
  // The system log's message types; debug, info and error are the ones the gates use.
  using MessageType = platform::LogLevel;

  static constexpr std::string_view kSubsystem = "com.dadudevid.zedavevove";
  static constexpr std::string_view kCategory = "ZedavevOve";

  // The level whose raw value is `raw` (1 to 4), else none at all.
  static std::optional<LogLevel> logLevelFromRawValue(int raw);
  static std::string_view description(LogLevel level);

  static Logging& shared();

  LogLevel logLevel() const { return level_.load(std::memory_order_relaxed); }
  void setLogLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }

  // Installs the host's callback (nullptr removes it). While one is set nothing goes to the
  // system log.
  void setLoggingCallback(Callback callback);
  bool hasLoggingCallback() const;

  // Replaces the system-log sink (nullptr restores the default one); for hosts and tests.
  void setLogSink(std::shared_ptr<platform::LogSink> sink);

  // Joins the items' texts with `separator` and emits the line without any level check. The
  // terminator is accepted for symmetry with printing but never appended.
  void log(const std::vector<std::string>& items, std::string_view separator = " ",
           std::string_view terminator = "\n", MessageType type = MessageType::info);

  bool passes(MessageType type) const;

  template <typename... Items>
  static void debug(const Items&... items) {
    shared().gated(MessageType::debug, items...);
  }
  template <typename... Items>
  static void info(const Items&... items) {
    shared().gated(MessageType::info, items...);
  }
  template <typename... Items>
  static void error(const Items&... items) {
    shared().gated(MessageType::error, items...);
  }

  // Resident memory of this process in whole mebibytes, 0 when it cannot be read.
  static std::uint64_t getMemoryUsage();
  // At level debug: message + " - Memory usage: " + usage + " MB".
  static void logCurrentMemoryUsage(std::string_view message);

  static SignpostIntervalState beginSignpost(std::string_view name, Signposter& signposter);
  static void endSignpost(std::string_view name, const SignpostIntervalState& interval,
                          Signposter& signposter);

  // "%8.2f ms / %6.0f runs (%8.2f ms/run) %5.2f%%" of a duration in seconds, a run count and
  // the total in milliseconds; the per-run figure is 0 when there were no runs.
  static std::string formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs);

  // The stages that mark their work as intervals.
  struct FeatureExtractor {
    static Signposter& signposter();
  };
  struct AudioEncoding {
    static Signposter& signposter();
  };
  struct TranscribeTask {
    static Signposter& signposter();
  };

 private:
  Logging() = default;

  template <typename... Items>
  void gated(MessageType type, const Items&... items) {
    if (!passes(type)) return;
    log({internal::describe(items)...}, " ", "\n", type);
  }

  std::atomic<LogLevel> level_{LogLevel::none};
  mutable std::mutex mutex_;
  std::shared_ptr<const Callback> callback_;
  std::shared_ptr<platform::LogSink> sink_;
};

// Module-level twins of the memory helpers.
std::uint64_t getMemoryUsage();
void logCurrentMemoryUsage(std::string_view message);

// Marks one interval for as long as it lives:
//   { SignpostInterval span("EncodeAudio", Logging::AudioEncoding::signposter()); encode(); }
class SignpostInterval {
 public:
  SignpostInterval(std::string_view name, Signposter& signposter)
      : name_(name), signposter_(signposter), state_(Logging::beginSignpost(name, signposter)) {}
  ~SignpostInterval() { Logging::endSignpost(name_, state_, signposter_); }
  SignpostInterval(const SignpostInterval&) = delete;
  SignpostInterval& operator=(const SignpostInterval&) = delete;

 private:
  std::string_view name_;  // interval names are string literals
  Signposter& signposter_;
  SignpostIntervalState state_;
};

}  // namespace engine

/*
 * Builds a log line from item texts and hands it to one receiver: the installed callback, or else
 * a system sink that is created when first needed and then kept. Callbacks, sinks and interval
 * handlers are held through shared pointers, copied under a mutex and called after it is released,
 * so replacing one never waits for a call in progress. Stage timing runs from a begin call, which
 * reads the clock while a handler is installed, to an end call that passes on the elapsed time.
 * The level gate is applied by callers before a line is joined, not by the joining step.
 */
#include "engine/core/logging.h"

#include <cmath>
#include <utility>

#include "platform/system_info.h"

namespace engine {

namespace {

constexpr std::uint64_t kBytesPerMebibyte = 1024 * 1024;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr double kPercent = 100.0;

}  // namespace

double internal::printable(double value) {
  // Infinities and negative numbers pass through unchanged; fabs touches a NaN alone.
  return std::isnan(value) ? std::fabs(value) : value;
}

Signposter::Signposter(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Signposter::setIntervalHandler(IntervalHandler handler) {
  std::shared_ptr<const IntervalHandler> next;
  // An empty function is stored as a null pointer, so the enabled flag can follow from the
  // pointer.
  if (handler) next = std::make_shared<const IntervalHandler>(std::move(handler));
  std::lock_guard lock(mutex_);
  handler_ = std::move(next);
  // Set while the mutex is held, so concurrent installs cannot leave the flag disagreeing with the
  // handler.
  enabled_.store(handler_ != nullptr, std::memory_order_relaxed);
}

void Signposter::emit(std::string_view name, std::chrono::steady_clock::duration elapsed) const {
  std::shared_ptr<const IntervalHandler> handler;
  {
    // The copied pointer keeps the handler alive if another thread replaces it now; that interval
    // still reaches the old handler.
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) (*handler)(name, elapsed);
}

std::optional<Logging::LogLevel> Logging::logLevelFromRawValue(int raw) {
  switch (raw) {
    case 1:
      return LogLevel::debug;
    case 2:
      return LogLevel::info;
    case 3:
      return LogLevel::error;
    case 4:
      return LogLevel::none;
    default:
      return std::nullopt;
  }
}

std::string_view Logging::description(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::error:
      return "error";
    case LogLevel::none:
      return "none";
  }
  // Reached when the value was cast from a number outside the enumerators.
  return "none";
}

Logging& Logging::shared() {
  static Logging instance;
  return instance;
}

void Logging::setLoggingCallback(Callback callback) {
  std::shared_ptr<const Callback> next;
  if (callback) next = std::make_shared<const Callback>(std::move(callback));
  std::lock_guard lock(mutex_);
  callback_ = std::move(next);
}

bool Logging::hasLoggingCallback() const {
  std::lock_guard lock(mutex_);
  return callback_ != nullptr;
}

void Logging::setLogSink(std::shared_ptr<platform::LogSink> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

bool Logging::passes(MessageType type) const {
  LogLevel level = logLevel();
  switch (type) {
    case MessageType::debug:
      return level == LogLevel::debug;
    case MessageType::info:
      return level == LogLevel::debug || level == LogLevel::info;
    case MessageType::error:
    case MessageType::fault:
      return level != LogLevel::none;
  }
  return false;
}

void Logging::log(const std::vector<std::string>& items, std::string_view separator,
                  std::string_view /*terminator*/, MessageType type) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  std::shared_ptr<const Callback> callback;
  std::shared_ptr<platform::LogSink> sink;
  {
    std::lock_guard lock(mutex_);
    callback = callback_;
    if (!callback) {
      // Created under the lock, so two threads logging their first line share one sink. With a
      // callback installed this step is skipped.
      if (!sink_) sink_ = platform::systemLogSink(std::string(kSubsystem), std::string(kCategory));
      sink = sink_;
    }
  }
  // The lock is already released, so a callback may itself log or install another callback without
  // deadlocking.
  if (callback) {
    (*callback)(text);
  } else if (sink) {
    sink->write(type, text);
  }
}

std::uint64_t Logging::getMemoryUsage() {
  std::optional<std::uint64_t> bytes = platform::residentMemoryBytes();
  // Integer division rounds down: 1,572,864 bytes give 1.
  return bytes ? *bytes / kBytesPerMebibyte : 0;
}

void Logging::logCurrentMemoryUsage(std::string_view message) {
  // Tested before the text is built, so a hidden line costs no memory query.
  if (!shared().passes(MessageType::debug)) return;
  debug(std::string(message) + " - Memory usage: " + std::to_string(getMemoryUsage()) + " MB");
}

SignpostIntervalState Logging::beginSignpost(std::string_view /*name*/, Signposter& signposter) {
  SignpostIntervalState state;
  // The id is taken even while disabled, so numbering advances for unmeasured intervals too.
  state.id = signposter.makeSignpostId();
  if (signposter.isEnabled()) {
    state.measured = true;
    state.start = std::chrono::steady_clock::now();
  }
  return state;
}

void Logging::endSignpost(std::string_view name, const SignpostIntervalState& interval,
                          Signposter& signposter) {
  // An interval begun while disabled has no real start time, and subtracting it would give a
  // meaningless duration. One whose handler was removed midway is dropped.
  if (!interval.measured || !signposter.isEnabled()) return;
  signposter.emit(name, std::chrono::steady_clock::now() - interval.start);
}

std::string Logging::formatTimeWithPercentage(double seconds, double runs, double fullPipelineMs) {
  double ms = seconds * kMillisecondsPerSecond;
  double perRun = runs > 0 ? ms / runs : 0;
  // For 1.5 seconds, 3 runs and a 6000 ms total, ms is 1500, perRun 500 and share 25. A zero total
  // gives inf, or nan when ms is also zero.
  double share = ms / fullPipelineMs * kPercent;
  using base::formatFixed;
  return formatFixed(internal::printable(ms), 2, 8) + " ms / " +
         formatFixed(internal::printable(runs), 0, 6) + " runs (" +
         formatFixed(internal::printable(perRun), 2, 8) + " ms/run) " +
         formatFixed(internal::printable(share), 2, 5) + "%";
}

Signposter& Logging::FeatureExtractor::signposter() {
  static Signposter instance(std::string(kSubsystem), "FeatureExtractor");
  return instance;
}

Signposter& Logging::AudioEncoding::signposter() {
  static Signposter instance(std::string(kSubsystem), "AudioEncoding");
  return instance;
}

Signposter& Logging::TranscribeTask::signposter() {
  static Signposter instance(std::string(kSubsystem), "TranscribeTask");
  return instance;
}

std::uint64_t getMemoryUsage() {
  return Logging::getMemoryUsage();
}
void logCurrentMemoryUsage(std::string_view message) {
  Logging::logCurrentMemoryUsage(message);
}

}  // namespace engine

#pragma once
// Lines that tell how a model download goes, from the hub client's progress reports, at a pace
// a person reads: the first report, then at most one line a second while the share done moves,
// and the end. A slow download so shows moving figures where a stalled one shows none.
//
//   DownloadProgressLines lines("Downloading model 'base'", [](std::string_view l) { log(l); });
//   config.downloadProgress = [&](const auto& progress) { lines.report(*progress); };
//   // "Downloading model 'base': 40% of 10 files (2.5 MB/s)"
//
// Header-only, so the command-line tools that use the engine without the app share it. Reports
// may come from any thread; lines go out one at a time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/progress.h"

namespace quillo {

class DownloadProgressLines {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string_view)>;

  // The least time between two lines while the download runs.
  static constexpr std::chrono::milliseconds kInterval{1000};

  DownloadProgressLines(std::string what, Sink sink, Clock clock = std::chrono::steady_clock::now)
      : what_(std::move(what)), sink_(std::move(sink)), clock_(std::move(clock)) {}

  void report(const base::Progress& progress) {
    const double fraction = progress.fractionCompleted();
    const int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
    const bool finished = progress.isFinished();
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (last_ && (*last_ == percent || (!finished && now - lastTime_ < kInterval))) return;
    last_ = percent;
    lastTime_ = now;
    sink_(line(percent, progress.totalUnitCount(), progress.throughput()));
  }

  // "<what>: 40% of 10 files (2.5 MB/s)"; the speed only when known.
  std::string line(int percent, std::int64_t files, std::optional<double> bytesPerSecond) const {
    std::string text = what_ + ": " + std::to_string(percent) + "% of " + std::to_string(files) +
                       (files == 1 ? " file" : " files");
    if (bytesPerSecond && *bytesPerSecond > 0 && std::isfinite(*bytesPerSecond)) {
      text += " (" + speedText(*bytesPerSecond) + ")";
    }
    return text;
  }

 private:
  static std::string speedText(double bytesPerSecond) {
    constexpr double kKilo = 1000;
    char buffer[32];
    if (bytesPerSecond >= kKilo * kKilo) {
      std::snprintf(buffer, sizeof buffer, "%.1f MB/s", bytesPerSecond / (kKilo * kKilo));
    } else if (bytesPerSecond >= kKilo) {
      std::snprintf(buffer, sizeof buffer, "%.1f kB/s", bytesPerSecond / kKilo);
    } else {
      std::snprintf(buffer, sizeof buffer, "%.0f B/s", bytesPerSecond);
    }
    return buffer;
  }

  std::string what_;
  Sink sink_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<int> last_;  // percent of the last line
  std::chrono::steady_clock::time_point lastTime_;
};

}  // namespace quillo

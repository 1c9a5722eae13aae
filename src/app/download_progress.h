#pragma once
// Lines that tell how a model download goes, from the hub client's progress reports, at a pace
// a person reads: the first report, then about one line a second while bytes arrive, and the
// end. A report unlike the one before (other figures, or a new speed) tells of bytes that
// arrived, also while a file that started over catches up with the figures already shown,
// which then stand still. A slow download so shows lines where a stalled one shows none.
//
//   DownloadProgressLines lines("Downloading model 'base'", [](std::string_view l) { log(l); });
//   config.downloadProgress = [&](const auto& progress) { lines.report(*progress); };
//   // "Downloading model 'base': 40% (12.3 of 30.1 MB) of 10 files, 2.5 MB/s"
//
// The percentage is of the bytes of all the files when the hub client counts them (else the
// share of files done), and neither it nor the bytes shown ever go back.
//
// Header-only, so the command-line tools that use the engine without the app share it. Reports
// may come from any thread; lines go out one at a time.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/number_format.h"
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
    auto bytes = progress.byteCounts();
    const bool counted = bytes && bytes->total > 0;
    const double fraction =
        counted ? static_cast<double>(bytes->completed) / static_cast<double>(bytes->total)
                : progress.fractionCompleted();
    int percent = static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100));
    std::int64_t bytesDone = bytes ? bytes->completed : 0;
    const bool finished = progress.isFinished();
    const Seen seen{fraction, bytes ? bytes->completed : -1, progress.throughput()};
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    const bool arrived = seen != lastSeen_;
    lastSeen_ = seen;
    if (last_) {
      percent = std::max(percent, last_->percent);
      bytesDone = std::max(bytesDone, last_->bytes);
      const bool moved = last_->percent != percent || last_->bytes != bytesDone;
      const bool due = now - lastTime_ >= kInterval;
      // The end shows at once; other figures, and bytes that arrived, once a second.
      if (!(moved && finished) && !(due && (moved || arrived))) return;
    }
    last_ = Shown{percent, bytesDone};
    lastTime_ = now;
    if (bytes) bytes->completed = bytesDone;
    sink_(line(percent, progress.totalUnitCount(), bytes, progress.throughput()));
  }

  // "<what>: 40% (12.3 of 30.1 MB) of 10 files, 2.5 MB/s"; the bytes only when some are
  // counted, the speed only when known.
  std::string line(int percent, std::int64_t files, std::optional<base::Progress::ByteCounts> bytes,
                   std::optional<double> bytesPerSecond) const {
    std::string text = what_ + ": " + std::to_string(percent) + "%";
    if (bytes && bytes->total > 0) {
      text += " (" +
              sizesText(std::clamp<std::int64_t>(bytes->completed, 0, bytes->total), bytes->total) +
              ")";
    }
    text += " of " + std::to_string(files) + (files == 1 ? " file" : " files");
    if (bytesPerSecond && *bytesPerSecond > 0 && std::isfinite(*bytesPerSecond)) {
      text += ", " + speedText(*bytesPerSecond);
    }
    return text;
  }

 private:
  struct Shown {
    int percent;
    std::int64_t bytes;
  };
  // A report's own figures (bytes -1 when none are counted) and speed.
  struct Seen {
    double fraction = -1;
    std::int64_t bytes = -1;
    std::optional<double> speed;
    bool operator==(const Seen&) const = default;
  };

  static constexpr double kKilo = 1000;

  // "12.3 of 30.1 MB": both in the unit of the total, in decimal units as the speed.
  static std::string sizesText(std::int64_t done, std::int64_t total) {
    struct Unit {
      double size;
      const char* name;
    };
    static constexpr Unit kUnits[] = {
        {kKilo * kKilo * kKilo, "GB"}, {kKilo * kKilo, "MB"}, {kKilo, "kB"}};
    for (const Unit& unit : kUnits) {
      if (static_cast<double>(total) >= unit.size) {
        return base::formatFixed(static_cast<double>(done) / unit.size, 1) + " of " +
               base::formatFixed(static_cast<double>(total) / unit.size, 1) + " " + unit.name;
      }
    }
    return std::to_string(done) + " of " + std::to_string(total) + " bytes";
  }

  static std::string speedText(double bytesPerSecond) {
    if (bytesPerSecond >= kKilo * kKilo) {
      return base::formatFixed(bytesPerSecond / (kKilo * kKilo), 1) + " MB/s";
    }
    if (bytesPerSecond >= kKilo) return base::formatFixed(bytesPerSecond / kKilo, 1) + " kB/s";
    return base::formatFixed(bytesPerSecond, 0) + " B/s";
  }

  std::string what_;
  Sink sink_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<Shown> last_;  // the figures of the last line
  Seen lastSeen_;              // the last report's
  std::chrono::steady_clock::time_point lastTime_;
};

}  // namespace quillo

#pragma once
// Shared helpers for the tray app's tests: one QApplication for the whole test binary, a
// settings store on a temporary file, an executor drained by hand, timers ticked by hand, and
// fakes for the permission, the shortcut and the transcription service.

#include <QApplication>
#include <QDir>
#include <QSettings>
#include <QTemporaryDir>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/console.h"
#include "app/permission_checker.h"
#include "app/preferences.h"
#include "app/repeating_timer.h"
#include "app/shortcut_control.h"
#include "app/transcription_service.h"
#include "base/executor.h"

namespace quillo::testing {

// The text a window shows after `keys`, the way an editor shows it: each BackSpace ('\b')
// removes the character before. afterBackspaces(U"ab\bc") == U"ac".
inline std::u32string afterBackspaces(const std::u32string& keys) {
  std::u32string text;
  for (const char32_t c : keys) {
    if (c != U'\b') {
      text.push_back(c);
    } else if (!text.empty()) {
      text.pop_back();
    }
  }
  return text;
}

// The process's QApplication, created on first use. Uses Qt's offscreen platform unless the
// environment names another, so window geometry does not depend on a real display.
inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* const app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The offscreen platform warns about every fade it cannot show; keep the log readable.
    static const QtMessageHandler previous = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
          if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
          if (previous != nullptr) previous(type, context, message);
        });
    return std::make_unique<QApplication>(argc, argv).release();
  }();
  return *app;
}

// Preferences over an INI file in a fresh temporary folder; `path()` lets a test write the
// file the way another program would.
class TempPreferences {
 public:
  explicit TempPreferences(LinePrinter print = printLine)
      : file_(dir_.filePath(QStringLiteral("quillo.conf"))),
        prefs_(std::make_unique<QSettings>(file_, QSettings::IniFormat), std::move(print)) {}
  Preferences& get() { return prefs_; }
  const QString& path() const { return file_; }
  // From now on no write can reach the store: a folder stands where the file would be (which
  // stops root as well as anyone). Only before anything was written.
  bool blockWrites() const { return QDir().mkdir(file_); }
  // Writes `key` = `value` through a separate store, as an outside program would.
  void writeExternally(const QString& key, const QVariant& value) const {
    QSettings other(file_, QSettings::IniFormat);
    other.setValue(key, value);
    other.sync();
  }
  QVariant readExternally(const QString& key) const {
    QSettings other(file_, QSettings::IniFormat);
    return other.value(key);
  }

 private:
  QTemporaryDir dir_;
  QString file_;
  Preferences prefs_;
};

// Runs posted jobs only when told to.
class ManualExecutor final : public base::Executor {
 public:
  void post(std::function<void()> job) override { jobs_.push_back(std::move(job)); }
  // Runs jobs until none is left (jobs may post more).
  int drain() {
    int ran = 0;
    while (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      job();
      ++ran;
    }
    return ran;
  }
  std::size_t pending() const { return jobs_.size(); }

 private:
  std::deque<std::function<void()>> jobs_;
};

// Timers that tick only when a test fires them.
class FakeTimerScheduler final : public TimerScheduler {
 public:
  struct Entry {
    std::chrono::milliseconds interval;
    std::function<void()> tick;
    bool alive = true;
  };

  std::unique_ptr<RepeatingTimer> scheduleRepeating(std::chrono::milliseconds interval,
                                                    std::function<void()> tick) override {
    auto entry = std::make_shared<Entry>(Entry{interval, std::move(tick)});
    entries_.push_back(entry);
    return std::make_unique<Handle>(entry);
  }

  // Live timers with this interval.
  std::vector<std::shared_ptr<Entry>> live(std::chrono::milliseconds interval) const {
    std::vector<std::shared_ptr<Entry>> out;
    for (const auto& e : entries_)
      if (e->alive && e->interval == interval) out.push_back(e);
    return out;
  }
  // Fires every live timer with this interval once; returns how many fired.
  int fire(std::chrono::milliseconds interval) {
    int fired = 0;
    for (const auto& e : live(interval)) {
      if (!e->alive) continue;
      auto tick = e->tick;  // the tick may drop its own handle
      tick();
      ++fired;
    }
    return fired;
  }
  std::size_t created() const { return entries_.size(); }

 private:
  class Handle final : public RepeatingTimer {
   public:
    explicit Handle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
    ~Handle() override { entry_->alive = false; }

   private:
    std::shared_ptr<Entry> entry_;
  };
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Answers as told: granted, or else a display that does not open, unless `lacking` names what
// a display that opens lacks.
class FakePermission final : public PermissionChecker {
 public:
  bool granted = false;
  std::optional<InputAccess> lacking;
  int asked = 0;
  InputAccess check() override {
    ++asked;
    if (granted) return {true, true, true};
    return lacking.value_or(InputAccess{});
  }
};

// Records every call, in order, into a shared log; a start ends as `state` says.
class FakeShortcut final : public ShortcutControl {
 public:
  explicit FakeShortcut(std::vector<std::string>& log) : log_(log) {}
  ShortcutState state = ShortcutState::registered;
  ShortcutState start() override {
    log_.push_back("start");
    return state;
  }
  void stop() override { log_.push_back("stop"); }
  void stopRecordingIfActive() override { log_.push_back("stopRecordingIfActive"); }
  void resetDoubleTap() override { log_.push_back("resetDoubleTap"); }

 private:
  std::vector<std::string>& log_;
};

class FakeTranscriptionService final : public TranscriptionService {
 public:
  std::vector<std::string> switches;
  void switchModel(const std::string& modelName) override { switches.push_back(modelName); }
  std::optional<std::string> transcribe(const std::vector<float>&) override { return std::nullopt; }
  void releaseKeptMemory() override {}
};

}  // namespace quillo::testing

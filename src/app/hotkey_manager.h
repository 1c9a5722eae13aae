#pragma once
// The global dictation shortcut.
//
// `HotkeyManager::shared()` owns the keyboard grabs that make the user's shortcut work in every
// application. `start()` registers them on the X display and listens on a thread of its own;
// every grabbed press is translated to a `KeyEvent`, judged against the shortcut stored in the
// preferences at that moment (`handleEvent`), and either swallowed (it toggles dictation through
// `fire()`, which hops to the main thread) or replayed to the front application unchanged. A
// held key is one press: the server's repeats of it are swallowed or replayed as its press was,
// and are never judged, so they neither toggle again nor count as the second tap of a double tap.
//
// Only the keys of the shortcut stored at `start()` are grabbed (grabbing every choice's keys
// would steal combinations such as Alt+Space from the window manager); a shortcut changed
// without a restart is judged on the keys still grabbed, so the app restarts the manager on
// every change of the stored shortcut, made in the menu or by another program.
//
// Threads: `start()`, `stop()`, `stopRecordingIfActive()` and `fire()`'s toggle run on the main
// thread; `handleEvent` runs on the listening thread. `stop()` joins that thread, so the main
// thread may reset `lastDoubleTapTime` between `stop()` and `start()` without a race.

#include <functional>
#include <memory>

#include "app/console.h"
#include "app/preferences.h"
#include "app/shortcut_control.h"
#include "app/shortcut_matcher.h"
#include "base/executor.h"

namespace platform {
class X11KeyGrabber;
}

namespace quillo {

class HotkeyManager {
 public:
  // Seconds on a monotonic clock (the double tap compares two of them).
  using Clock = std::function<double()>;
  // What a fired shortcut does on the main thread.
  using Toggle = std::function<void()>;

  // What the manager works with; an empty member means the app's own.
  struct Dependencies {
    Clock clock;                                 // default: the system's uptime
    Toggle toggle;                               // default: the dictation controller's toggle
    Preferences* preferences = nullptr;          // default: Preferences::shared()
    std::shared_ptr<base::Executor> mainThread;  // default: mainThreadExecutor()
    LinePrinter print;                           // default: standard output
  };

  static HotkeyManager& shared();

  HotkeyManager();
  explicit HotkeyManager(Dependencies dependencies);
  ~HotkeyManager();  // stops listening
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  // Registers the grabs for the stored shortcut and starts listening; prints the outcome and
  // returns it. Callers run it once, or call `stop()` first.
  ShortcutState start();
  // Releases the grabs and stops listening (joins the listening thread). Safe without a start.
  void stop();
  // Ends a running recording without transcribing it (shortcut change, quit).
  void stopRecordingIfActive();

  // Decides one key event under the stored shortcut: true swallows it (and fires), false lets
  // it pass. Runs on the listening thread.
  bool handleEvent(const KeyEvent& event);
  // Toggles dictation on a later turn of the main thread's loop; does nothing if the manager
  // is gone by then.
  void fire();

  bool isListening() const { return grabber_ != nullptr; }

  // Time of the last single tap of the double-tap key, 0 when none is pending.
  double lastDoubleTapTime = 0;
  static constexpr double doubleTapThreshold = kDoubleTapThreshold;

 private:
  Dependencies deps_;
  // Shared with jobs posted by fire(), which find it gone once the manager is destroyed.
  std::shared_ptr<Toggle> toggle_;
  std::unique_ptr<platform::X11KeyGrabber> grabber_;
};

}  // namespace quillo

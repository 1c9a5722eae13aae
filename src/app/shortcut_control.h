#pragma once
// What the tray shell needs of the global shortcut and the dictation controller, behind an
// interface so the launch sequence and the menu can be tested without an X display.
// All calls happen on the main thread.

#include <memory>

namespace quillo {

// How the last start of the shortcut went: its keys are grabbed, or why they are not.
enum class ShortcutState {
  registered,
  keysTaken,    // another program (a window manager binding, another app) holds the keys
  keysMissing,  // the keyboard has no key of the shortcut
  failed,       // the display could not be reached, or the grab could not be set up
};

class ShortcutControl {
 public:
  virtual ~ShortcutControl() = default;
  // Installs the shortcut for the current setting (prints its registration line) and tells
  // whether it now works.
  virtual ShortcutState start() = 0;
  // Removes the shortcut and ends the live task.
  virtual void stop() = 0;
  // Aborts a running dictation without transcribing it.
  virtual void stopRecordingIfActive() = 0;
  // Forgets a pending first tap of a double-tap shortcut.
  virtual void resetDoubleTap() = 0;
};

// HotkeyManager::shared() behind the interface.
std::shared_ptr<ShortcutControl> hotkeyManagerControl();

}  // namespace quillo

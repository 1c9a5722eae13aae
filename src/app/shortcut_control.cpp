/*
 * Forwards each ShortcutControl call to the single HotkeyManager::shared() instance, so the
 * control holds no state and separate controls act on the same shortcut.
 */
#include "app/shortcut_control.h"

#include "app/hotkey_manager.h"

namespace quillo {
namespace internal {
namespace {

class HotkeyManagerControl final : public ShortcutControl {
 public:
  ShortcutState start() override { return HotkeyManager::shared().start(); }
  void stop() override { HotkeyManager::shared().stop(); }
  void stopRecordingIfActive() override { HotkeyManager::shared().stopRecordingIfActive(); }
  // Zero means no pending tap: the next one measures its gap from 0.
  void resetDoubleTap() override { HotkeyManager::shared().lastDoubleTapTime = 0; }
};

}  // namespace
}  // namespace internal

std::shared_ptr<ShortcutControl> hotkeyManagerControl() {
  return std::make_shared<internal::HotkeyManagerControl>();
}

}  // namespace quillo

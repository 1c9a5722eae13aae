#include "app/hotkey_manager.h"

#include <X11/keysym.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/dictation_controller.h"
#include "app/main_thread.h"
#include "platform/x11_key_grabber.h"

namespace quillo {
namespace internal {
namespace {

constexpr std::string_view kRegisteredLine = "[Quillo] Hotkey registered: ";
// A failed grab is told in two lines: which shortcut could not be registered, then why. On X
// there is no permission to ask for; a grab fails because the keys are taken or missing, or
// because the display could not be reached.
std::string grabFailedLine(Preferences::ShortcutChoice choice) {
  return "[Quillo] ERROR: Could not register the shortcut " + std::string(title(choice));
}

std::string grabFailureReasonLine(Preferences::ShortcutChoice choice,
                                  const platform::X11Error& error) {
  switch (error.kind()) {
    case platform::X11Error::Kind::keysTaken:
      return "[Quillo] The keys of " + std::string(title(choice)) +
             " are taken by another program (a window manager binding or another running "
             "application); choose another shortcut in the menu";
    case platform::X11Error::Kind::keysMissing:
      return "[Quillo] The keyboard has no key of " + std::string(title(choice)) +
             "; choose another shortcut in the menu";
    case platform::X11Error::Kind::other:
      break;
  }
  return "[Quillo] " + std::string(error.what());
}

ShortcutState stateOf(const platform::X11Error& error) {
  switch (error.kind()) {
    case platform::X11Error::Kind::keysTaken:
      return ShortcutState::keysTaken;
    case platform::X11Error::Kind::keysMissing:
      return ShortcutState::keysMissing;
    case platform::X11Error::Kind::other:
      break;
  }
  return ShortcutState::failed;
}

double systemUptime() {
  // steady_clock counts from boot on Linux, like the system uptime.
  using Seconds = std::chrono::duration<double>;
  return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How each X key the shortcuts use appears to the matchers.
struct KeyTranslation {
  unsigned long keysym;
  std::uint16_t keyCode;
  KeyEventType type;
  std::uint64_t ownFlag;  // a modifier key's own flag, set while it goes down
};

constexpr KeyTranslation kTranslations[] = {
    {XK_space, kKeyCodeSpace, KeyEventType::keyDown, 0},
    {XK_s, kKeyCodeS, KeyEventType::keyDown, 0},
    {XK_F5, kKeyCodeF5, KeyEventType::keyDown, 0},
    {XK_Super_R, kKeyCodeRightCommand, KeyEventType::flagsChanged, kFlagCommand},
    {XK_Alt_R, kKeyCodeRightOption, KeyEventType::flagsChanged, kFlagOption},
    // Layouts that type extra characters with the right Alt key call it AltGr.
    {XK_ISO_Level3_Shift, kKeyCodeRightOption, KeyEventType::flagsChanged, kFlagOption},
};

std::uint64_t flagsOf(unsigned modifiers) {
  std::uint64_t flags = 0;
  if (modifiers & platform::kModifierShift) flags |= kFlagShift;
  if (modifiers & platform::kModifierControl) flags |= kFlagControl;
  if (modifiers & platform::kModifierAlt) flags |= kFlagOption;
  if (modifiers & platform::kModifierSuper) flags |= kFlagCommand;
  return flags;
}

KeyEvent toKeyEvent(const platform::GrabbedKeyPress& press) {
  KeyEvent event{KeyEventType::keyDown, 0, flagsOf(press.modifiers)};
  for (const auto& t : kTranslations) {
    if (t.keysym == press.keysym) {
      event.type = t.type;
      event.keyCode = t.keyCode;
      event.flags |= t.ownFlag;
    }
  }
  return event;
}

// The keys a shortcut needs grabbed. The double taps grab their key whatever else is held:
// the rule looks at the key alone. The right Option key is Alt_R or, on layouts that make it
// AltGr, ISO_Level3_Shift; a keyboard lacking one of the two just fails that grab.
std::vector<platform::KeyGrab> grabsFor(ShortcutChoice choice) {
  using platform::kModifierAlt;
  using platform::kModifierControl;
  using platform::kModifierShift;
  switch (choice) {
    case ShortcutChoice::optionSpace:
      return {{XK_space, kModifierAlt}};
    case ShortcutChoice::ctrlShiftSpace:
      return {{XK_space, kModifierControl | kModifierShift}};
    case ShortcutChoice::ctrlOptionSpace:
      return {{XK_space, kModifierControl | kModifierAlt}};
    case ShortcutChoice::optionShiftS:
      return {{XK_s, kModifierAlt | kModifierShift}};
    case ShortcutChoice::f5:
      return {{XK_F5, 0}};
    case ShortcutChoice::doubleRightCmd:
      return {{XK_Super_R, 0, /*anyModifier=*/true}};
    case ShortcutChoice::doubleRightOption:
      return {{XK_Alt_R, 0, /*anyModifier=*/true}, {XK_ISO_Level3_Shift, 0, /*anyModifier=*/true}};
  }
  return {};
}

}  // namespace
}  // namespace internal

HotkeyManager& HotkeyManager::shared() {
  // Never destroyed, like the other app singletons.
  static HotkeyManager* const instance = std::make_unique<HotkeyManager>().release();
  return *instance;
}

HotkeyManager::HotkeyManager() : HotkeyManager(Dependencies{}) {}

HotkeyManager::HotkeyManager(Dependencies dependencies) : deps_(std::move(dependencies)) {
  if (!deps_.clock) deps_.clock = internal::systemUptime;
  if (!deps_.print) deps_.print = printLine;
  if (!deps_.toggle) deps_.toggle = [] { DictationController::shared().toggle(); };
  toggle_ = std::make_shared<Toggle>(deps_.toggle);
}

HotkeyManager::~HotkeyManager() {
  stop();
}

ShortcutState HotkeyManager::start() {
  Preferences& preferences = deps_.preferences ? *deps_.preferences : Preferences::shared();
  const Preferences::ShortcutChoice choice = preferences.shortcut();
  try {
    grabber_ = std::make_unique<platform::X11KeyGrabber>(
        internal::grabsFor(choice), [this](const platform::GrabbedKeyPress& press) {
          return handleEvent(internal::toKeyEvent(press)) ? platform::KeyDisposition::swallow
                                                          : platform::KeyDisposition::pass;
        });
  } catch (const platform::X11Error& error) {
    deps_.print(internal::grabFailedLine(choice));
    deps_.print(internal::grabFailureReasonLine(choice, error));
    return internal::stateOf(error);
  }
  deps_.print(std::string(internal::kRegisteredLine) + std::string(title(choice)));
  return ShortcutState::registered;
}

void HotkeyManager::stop() {
  grabber_.reset();
}

void HotkeyManager::stopRecordingIfActive() {
  DictationController::shared().stopRecordingIfActive();
}

bool HotkeyManager::handleEvent(const KeyEvent& event) {
  Preferences& preferences = deps_.preferences ? *deps_.preferences : Preferences::shared();
  const ShortcutChoice kind = preferences.shortcut();
  if (decideShortcut(kind, event, lastDoubleTapTime, deps_.clock) == ShortcutDecision::pass) {
    return false;
  }
  fire();
  return true;
}

void HotkeyManager::fire() {
  std::shared_ptr<base::Executor> mainThread =
      deps_.mainThread ? deps_.mainThread : mainThreadExecutor();
  mainThread->post([weak = std::weak_ptr<Toggle>(toggle_)] {
    if (auto toggle = weak.lock()) (*toggle)();
  });
}

}  // namespace quillo

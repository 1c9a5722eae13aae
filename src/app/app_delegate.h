#pragma once
// The tray application's delegate: runs the launch sequence, owns the tray icon and its menu,
// waits for input access, and quits.
//
// Launch (applicationDidFinishLaunching, main thread), in order:
//   1. tray icon with the first menu          3. load the chosen model (not awaited)
//   2. observe AppState (icon, menu)           4. access check: start the shortcut; or name
//                                                 the X extensions the display lacks (they
//                                                 cannot appear); or, while no display opens,
//                                                 poll every 2 s
//
// Invariants: everything here runs on the main thread. rebuildMenu() brings the one menu up to
// date in place, so a menu the user has open never closes under the pointer. At most one
// access poll and one pulse timer exist. The shortcut is started once on each road to
// "granted", and again only when the stored shortcut changes (from the menu, or from another
// program: the settings file is watched) or when a shortcut whose keys could not be grabbed is
// chosen again. The status line tells a shortcut that does not work, a model that failed to
// load and a recording that could not start, and follows every dictation (a start waiting for
// the sound server, recording, its microphone stopped, processing, ready again). A setting that
// could not be saved leaves the menu showing the stored value.
//
// Collaborators come in through Dependencies, so tests can drive the sequence with a fake
// permission, fake timers, a fake shortcut and captured output.

#include <QImage>
#include <QObject>
#include <QSystemTrayIcon>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/console.h"
#include "app/menu_model.h"
#include "app/permission_checker.h"
#include "app/preferences.h"
#include "app/repeating_timer.h"
#include "app/shortcut_control.h"
#include "app/status_icon.h"
#include "app/transcription_service.h"
#include "base/executor.h"
#include "base/observable.h"

class QMenu;

namespace quillo {

class FileChangeWatcher;

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  struct Dependencies {
    AppState* appState = nullptr;
    Preferences* preferences = nullptr;
    std::shared_ptr<PermissionChecker> permission;
    std::shared_ptr<ShortcutControl> shortcut;
    std::shared_ptr<TranscriptionService> transcriptionService;
    std::shared_ptr<base::Executor> modelLoadExecutor;  // where switchModel runs (blocking)
    std::shared_ptr<base::Executor> mainThread;         // where observers are delivered
    std::shared_ptr<TimerScheduler> timers;
    LinePrinter print;
    std::function<void()> terminate;  // ends the application
    bool showTrayIcon = true;         // tests keep the menu but show nothing
  };

  // The real collaborators: shared state and settings, X11 access, HotkeyManager, Qt timers.
  static Dependencies defaultDependencies();

  explicit AppDelegate(Dependencies deps);
  ~AppDelegate() override;

  void applicationDidFinishLaunching();
  void startAccessibilityPolling();
  void quitApp();

  void setupStatusItem();
  void setupObservers();
  void rebuildMenu();
  std::string modelStatusText() const;
  void syncIcon();
  void startPulse();
  void stopPulse();

  // Menu actions; the argument is the chosen item's represented object (a raw value string).
  void selectModel(const QVariant& representedObject);
  void selectMode(const QVariant& representedObject);
  void selectLanguage(const QVariant& representedObject);
  void selectShortcut(const QVariant& representedObject);
  void toggleAutoSubmit();
  void checkForUpdates();

  // The settings file changed (another program, or a save of ours): a shortcut that differs
  // from the one started is started anew, a model other than the one loaded is loaded, and the
  // menu shows the stored values.
  void settingsChanged();

  // A click on the tray icon. The menu is the app's whole interface, so a plain click opens
  // it as a right click does (trays differ in which click they hand to the app): on a later
  // turn of the event loop, once the clicking button is up.
  void trayActivated(QSystemTrayIcon::ActivationReason reason);

  // What the menu and icon show now (tests and diagnostics).
  bool accessibilityGranted() const { return accessibilityGranted_; }
  bool isPollingAccessibility() const { return accessibilityTimer_ != nullptr; }
  bool isPulsing() const { return pulseTimer_ != nullptr; }
  bool pulseUp() const { return pulseUp_; }
  double buttonAlpha() const { return buttonAlpha_; }
  IconState iconState() const { return iconState_; }
  const std::vector<MenuItem>& menuModel() const { return menuModel_; }
  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* trayIcon() const { return statusItem_.get(); }
  const QImage& iconImage() const { return iconImage_; }

  // The text printed in place of a system permission prompt.
  static constexpr const char* kAccessPromptLine =
      "[Quillo] Quillo needs an X11 display with the XTest and XInput2 extensions to hear the "
      "shortcut and type; Wayland-native sessions are not supported.";
  // Printed when the desktop offers no system tray at launch. Qt docks the icon as soon as a
  // tray starts (a panel that starts after Quillo), so the app keeps running.
  static constexpr const char* kNoTrayLine =
      "[Quillo] No system tray found: the status icon and menu will appear once a system tray "
      "runs";

 private:
  void pollAccessibility();
  // A recording or its transcription started or ended: the icon and the status line follow.
  void followDictation();
  MenuInputs menuInputs() const;
  // Brings the menu up to date with `model`.
  void showMenu(std::vector<MenuItem> model);
  void reportMissingExtensions(const InputAccess& access);
  void startShortcut();
  void restartShortcut();
  void watchSettings();
  void popUpMenuOnceButtonIsUp(int stepsLeft);
  void pulseTick();
  void applyIcon();
  void loadModel(Preferences::ModelChoice model);
  void perform(MenuAction action, const QVariant& representedObject);
  std::unique_ptr<QMenu> renderMenu(const std::vector<MenuItem>& items);

  // The choice an item stands for, when it differs from `current`; else none, with the menu
  // brought back to the stored values.
  template <typename Choice>
  std::optional<Choice> changedChoice(const QVariant& representedObject, Choice current);
  // The choice an item stands for (none for anything but a raw value).
  template <typename Choice>
  static std::optional<Choice> chosenChoice(const QVariant& representedObject);

  Dependencies deps_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  std::unique_ptr<QMenu> menu_;
  std::vector<base::Subscription> cancellables_;
  std::unique_ptr<RepeatingTimer> accessibilityTimer_;
  bool accessibilityGranted_ = false;
  // The X extensions the display lacks (see missingExtensionsPhrase); empty while access may
  // still come, or has.
  std::string missingExtensions_;
  std::unique_ptr<RepeatingTimer> pulseTimer_;
  bool pulseUp_ = false;
  std::unique_ptr<FileChangeWatcher> settingsWatcher_;
  // The shortcut whose keys were last started; none before access is granted.
  std::optional<Preferences::ShortcutChoice> registeredShortcut_;
  // How that start went; the menu's status line names a shortcut that does not work.
  ShortcutState shortcutState_ = ShortcutState::registered;
  // The model of the latest load started, so a model stored by another program is loaded.
  std::optional<Preferences::ModelChoice> loadedModel_;

  std::vector<MenuItem> menuModel_;
  QImage templateIcon_;
  QImage iconImage_;  // the current image before the pulse's alpha
  IconState iconState_;
  double buttonAlpha_ = kPulseHighest;
};

}  // namespace quillo

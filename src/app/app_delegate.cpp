#include "app/app_delegate.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <utility>

#include "app/file_change_watcher.h"
#include "app/main_thread.h"
#include "app/text_injector.h"

namespace quillo {
namespace internal {
namespace {

constexpr std::chrono::seconds kAccessibilityPollInterval{2};
constexpr const char* kTagProperty = "quilloTag";
constexpr const char* kActionProperty = "quilloAction";

// How a click on the tray icon waits for its button to come up before the menu opens: in
// steps of 20 ms, for at most 2 s (a press held longer opens the menu anyway).
constexpr std::chrono::milliseconds kMenuButtonWaitStep{20};
constexpr int kMenuButtonWaitSteps = 100;

// Model loads run here, one after another, so the last switch chosen is the one that ends
// last and the published state matches the engine held. The executor lives for the whole
// process: quitting must not wait for a download to finish.
std::shared_ptr<base::Executor> modelLoadExecutor() {
  static const std::shared_ptr<base::Executor> executor = std::shared_ptr<base::SerialExecutor>(
      std::make_unique<base::SerialExecutor>("Quillo.ModelLoad").release(),
      [](base::SerialExecutor*) {});
  return executor;
}

QString toQString(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A title as a menu shows it exactly: Qt reads "&" as the mark of a keyboard mnemonic (so it
// is doubled) and a tab as the start of shortcut text, and a line break has no place in a
// menu line (both become a blank). Error descriptions may hold any of these.
QString menuText(std::string_view title) {
  QString text = toQString(title);
  text.replace(QLatin1Char('&'), QStringLiteral("&&"));
  for (QChar breaker : {QLatin1Char('\t'), QLatin1Char('\n'), QLatin1Char('\r')})
    text.replace(breaker, QLatin1Char(' '));
  return text;
}

// Gives `action` of the tray menu `root` its key equivalent, pressed with Control. Qt matches
// a menu action's own shortcut only through the menu bar or window that shows the menu, and a
// tray menu has neither, so the action only displays the keys; a shortcut on the root menu,
// live while the menu (or one of its submenus) is open, triggers it.
void bindKeyEquivalent(QMenu& root, QAction& action, std::string_view key) {
  const QKeySequence keys(QStringLiteral("Ctrl+") + toQString(key));
  action.setShortcut(keys);
  action.setShortcutContext(Qt::WidgetShortcut);  // never matches: no clash with the one below
  QShortcut* shortcut = std::make_unique<QShortcut>(keys, &root).release();  // owned by root
  shortcut->setContext(Qt::ApplicationShortcut);  // only while the root menu is visible
  QObject::connect(shortcut, &QShortcut::activated, &action, &QAction::trigger);
}

// Checkable items: the four choice submenus and the auto-submit switch.
bool isCheckable(MenuAction action) {
  switch (action) {
    case MenuAction::selectModel:
    case MenuAction::selectMode:
    case MenuAction::selectLanguage:
    case MenuAction::selectShortcut:
    case MenuAction::toggleAutoSubmit:
      return true;
    default:
      return false;
  }
}

// A rendered line of text: no separator, no submenu, no action.
bool isTextLine(const QAction& action) {
  return !action.isSeparator() && action.menu() == nullptr &&
         action.property(kActionProperty).toInt() == static_cast<int>(MenuAction::none);
}

// Adds and removes lines of text in `menu` where `items` has more or fewer of them in a row
// (an error's text takes several lines where a state took one), leaving every other action
// where it is. The lines added are filled in by refillMenu.
void matchTextLines(QMenu& menu, const std::vector<MenuItem>& items) {
  const QList<QAction*> actions = menu.actions();
  qsizetype at = 0;
  const auto removeTextLinesAt = [&] {
    while (at < actions.size() && isTextLine(*actions[at])) {
      menu.removeAction(actions[at]);
      actions[at]->deleteLater();
      ++at;
    }
  };
  for (const MenuItem& item : items) {
    const bool text = item.kind == MenuItem::Kind::item && item.action == MenuAction::none;
    if (text && at < actions.size() && isTextLine(*actions[at])) {
      ++at;
    } else if (text) {
      QAction* line = std::make_unique<QAction>(&menu).release();  // owned by the menu
      line->setProperty(kActionProperty, static_cast<int>(MenuAction::none));
      if (item.tag != 0) line->setProperty(kTagProperty, item.tag);
      menu.insertAction(at < actions.size() ? actions[at] : nullptr, line);
    } else {
      removeTextLinesAt();
      ++at;
    }
  }
  removeTextLinesAt();
}

// Brings the rendered `menu` up to date with `items` in place, so a menu the user has open
// stays open (and under the pointer) while what it shows changes. False, with the menu
// possibly half updated, when its layout differs from `items` and it must be built anew.
bool refillMenu(QMenu& menu, const std::vector<MenuItem>& items) {
  matchTextLines(menu, items);
  const QList<QAction*> actions = menu.actions();
  if (actions.size() != static_cast<qsizetype>(items.size())) return false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    QAction& action = *actions[static_cast<qsizetype>(i)];
    switch (item.kind) {
      case MenuItem::Kind::separator:
        if (!action.isSeparator()) return false;
        break;
      case MenuItem::Kind::submenu:
        if (action.menu() == nullptr || !refillMenu(*action.menu(), item.submenu)) return false;
        action.setText(menuText(item.title));
        break;
      case MenuItem::Kind::item:
        if (action.isSeparator() || action.menu() != nullptr ||
            action.property(kActionProperty).toInt() != static_cast<int>(item.action)) {
          return false;
        }
        action.setText(menuText(item.title));
        action.setToolTip(toQString(item.toolTip));
        action.setEnabled(item.enabled);
        action.setChecked(item.checked);
        action.setData(item.representedObject.empty()
                           ? QVariant()
                           : QVariant(toQString(item.representedObject)));
        break;
    }
  }
  return true;
}

// The template icon takes the colour of text in the current palette, the nearest thing to
// "drawn in the menu bar's colour" on desktops that have no template images.
QColor templateColor() {
  return QGuiApplication::palette().color(QPalette::WindowText);
}

// The tray image in `color`, outlined so it reads on light and dark panels alike.
QImage iconImage(const QImage& templateIcon, const QColor& color) {
  return outlinedMenuBarIcon(tintedMenuBarIcon(templateIcon, color), color);
}

}  // namespace
}  // namespace internal

AppDelegate::Dependencies AppDelegate::defaultDependencies() {
  Dependencies deps;
  deps.appState = &AppState::shared();
  deps.preferences = &Preferences::shared();
  deps.permission = x11PermissionChecker();
  deps.shortcut = hotkeyManagerControl();
  deps.transcriptionService = TranscriptionService::shared();
  deps.modelLoadExecutor = internal::modelLoadExecutor();
  deps.mainThread = mainThreadExecutor();
  deps.timers = qtTimerScheduler();
  deps.print = printLine;
  deps.terminate = [] { QCoreApplication::quit(); };
  return deps;
}

AppDelegate::AppDelegate(Dependencies deps) : deps_(std::move(deps)) {}

AppDelegate::~AppDelegate() {
  settingsWatcher_.reset();
  cancellables_.clear();
  accessibilityTimer_.reset();
  pulseTimer_.reset();
}

// --- Launch and access -----------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
  setupStatusItem();
  setupObservers();
  loadModel(deps_.preferences->model());

  watchSettings();

  const InputAccess access = deps_.permission->check();
  if (access.granted()) {
    accessibilityGranted_ = true;
    startShortcut();
    deps_.print("[Quillo] Accessibility access: granted");
    rebuildMenu();
  } else if (access.displayOpens) {
    reportMissingExtensions(access);
  } else {
    deps_.print(kAccessPromptLine);
    deps_.print("[Quillo] Waiting for Accessibility access...");
    startAccessibilityPolling();
  }
}

void AppDelegate::startAccessibilityPolling() {
  // Replacing the handle stops any earlier poll: two polls would start the shortcut twice.
  accessibilityTimer_.reset();
  accessibilityTimer_ = deps_.timers->scheduleRepeating(internal::kAccessibilityPollInterval,
                                                        [this] { pollAccessibility(); });
}

void AppDelegate::pollAccessibility() {
  if (accessibilityGranted_) return;
  const InputAccess access = deps_.permission->check();
  if (!access.displayOpens) return;  // the display may still come
  accessibilityTimer_.reset();
  if (!access.granted()) return reportMissingExtensions(access);
  accessibilityGranted_ = true;
  startShortcut();
  deps_.print("[Quillo] Accessibility access granted");
  rebuildMenu();
}

void AppDelegate::reportMissingExtensions(const InputAccess& access) {
  // What is missing stays missing while the X server runs: there is nothing to wait for.
  missingExtensions_ = missingExtensionsPhrase(access);
  deps_.print("[Quillo] The X server has no " + missingExtensions_ +
              ": Quillo needs XTest and XInput2 to hear the shortcut and type, so it cannot "
              "work on this display");
  rebuildMenu();
}

void AppDelegate::quitApp() {
  deps_.shortcut->stop();
  // Key codes borrowed for typing get their empty mapping back before the app goes.
  TextInjector::shared().giveBackKeys();
  deps_.terminate();
}

void AppDelegate::startShortcut() {
  registeredShortcut_ = deps_.preferences->shortcut();
  shortcutState_ = deps_.shortcut->start();
}

void AppDelegate::restartShortcut() {
  deps_.shortcut->stop();
  deps_.shortcut->resetDoubleTap();
  startShortcut();
}

void AppDelegate::watchSettings() {
  const std::string file = deps_.preferences->storeFile();
  if (file.empty()) return;
  settingsWatcher_ = std::make_unique<FileChangeWatcher>(file, [this] { settingsChanged(); });
}

void AppDelegate::settingsChanged() {
  // The keys grabbed are those of the shortcut stored when the shortcut started; another
  // program's change takes the road of a change in the menu (without aborting a dictation,
  // which the user may stop with the new shortcut).
  if (registeredShortcut_ && deps_.preferences->shortcut() != *registeredShortcut_) {
    restartShortcut();
  }
  // Another model is loaded as choosing it in the menu does: the recording, which the engine
  // switch would leave without an engine, is aborted first.
  const Preferences::ModelChoice model = deps_.preferences->model();
  if (loadedModel_ && model != *loadedModel_) {
    deps_.shortcut->stopRecordingIfActive();
    loadModel(model);
  }
  rebuildMenu();
}

void AppDelegate::loadModel(Preferences::ModelChoice model) {
  loadedModel_ = model;
  std::shared_ptr<TranscriptionService> service = deps_.transcriptionService;
  std::string name(rawValue(model));
  deps_.modelLoadExecutor->post([service, name] { service->switchModel(name); });
}

// --- Status item and menu --------------------------------------------------------------------

void AppDelegate::setupStatusItem() {
  if (auto dir = resourceDirectory()) templateIcon_ = loadMenuBarIcon(*dir);
  if (templateIcon_.isNull()) templateIcon_ = fallbackMenuBarIcon();
  if (deps_.showTrayIcon) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) deps_.print(kNoTrayLine);
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setToolTip(QStringLiteral("Quillo"));
    connect(statusItem_.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { trayActivated(reason); });
  }
  iconImage_ = internal::iconImage(templateIcon_, internal::templateColor());
  applyIcon();
  rebuildMenu();
  if (statusItem_) statusItem_->show();
}

void AppDelegate::setupObservers() {
  cancellables_.push_back(deps_.appState->isRecording.subscribe(
      deps_.mainThread, [this](const bool&) { followDictation(); }));
  cancellables_.push_back(deps_.appState->isProcessing.subscribe(
      deps_.mainThread, [this](const bool&) { followDictation(); }));
  cancellables_.push_back(
      deps_.appState->modelState.subscribe(deps_.mainThread, [this](const ModelState&) {
        syncIcon();
        rebuildMenu();
      }));
  cancellables_.push_back(deps_.appState->recordingError.subscribe(
      deps_.mainThread, [this](const std::string&) { rebuildMenu(); }));
  cancellables_.push_back(deps_.appState->isWaitingForMicrophone.subscribe(
      deps_.mainThread, [this](const bool&) { followDictation(); }));
}

std::string AppDelegate::modelStatusText() const {
  return quillo::modelStatusText(deps_.appState->modelState.get(), deps_.preferences->model());
}

void AppDelegate::followDictation() {
  syncIcon();
  // Each start and end of a recording or of its transcription changes the status line and
  // nothing else: the menu is brought up to date only when what it shows differs.
  std::vector<MenuItem> model = buildMenuModel(menuInputs());
  if (model != menuModel_) showMenu(std::move(model));
}

MenuInputs AppDelegate::menuInputs() const {
  MenuInputs in;
  in.accessibilityGranted = accessibilityGranted_;
  in.missingExtensions = missingExtensions_;
  in.shortcutState = shortcutState_;
  in.isRecording = deps_.appState->isRecording.get();
  in.isProcessing = deps_.appState->isProcessing.get();
  in.recordingError = deps_.appState->recordingError.get();
  in.isWaitingForMicrophone = deps_.appState->isWaitingForMicrophone.get();
  in.modelState = deps_.appState->modelState.get();
  in.model = deps_.preferences->model();
  in.mode = deps_.preferences->mode();
  in.language = deps_.preferences->language();
  in.shortcut = deps_.preferences->shortcut();
  in.autoSubmit = deps_.preferences->autoSubmit();
  return in;
}

void AppDelegate::rebuildMenu() {
  showMenu(buildMenuModel(menuInputs()));
}

void AppDelegate::showMenu(std::vector<MenuItem> model) {
  menuModel_ = std::move(model);
  if (menu_ && internal::refillMenu(*menu_, menuModel_)) return;
  std::unique_ptr<QMenu> fresh = renderMenu(menuModel_);
  if (statusItem_) statusItem_->setContextMenu(fresh.get());
  // The old menu may be the one whose action is running right now: delete it later.
  if (menu_) menu_.release()->deleteLater();
  menu_ = std::move(fresh);
}

std::unique_ptr<QMenu> AppDelegate::renderMenu(const std::vector<MenuItem>& items) {
  auto menu = std::make_unique<QMenu>();
  std::function<void(QMenu*, const std::vector<MenuItem>&)> fill =
      [&](QMenu* target, const std::vector<MenuItem>& list) {
        target->setToolTipsVisible(true);  // a shortened line's whole text
        for (const MenuItem& item : list) {
          switch (item.kind) {
            case MenuItem::Kind::separator:
              target->addSeparator();
              break;
            case MenuItem::Kind::submenu: {
              QMenu* sub = target->addMenu(internal::menuText(item.title));
              fill(sub, item.submenu);
              break;
            }
            case MenuItem::Kind::item: {
              QAction* action = target->addAction(internal::menuText(item.title));
              action->setToolTip(internal::toQString(item.toolTip));
              action->setEnabled(item.enabled);
              action->setCheckable(internal::isCheckable(item.action));
              action->setChecked(item.checked);
              if (item.tag != 0) action->setProperty(internal::kTagProperty, item.tag);
              action->setProperty(internal::kActionProperty, static_cast<int>(item.action));
              if (!item.representedObject.empty())
                action->setData(internal::toQString(item.representedObject));
              if (!item.keyEquivalent.empty()) {
                internal::bindKeyEquivalent(*menu, *action, item.keyEquivalent);
              }
              if (item.action != MenuAction::none) {
                const MenuAction kind = item.action;
                connect(action, &QAction::triggered, this,
                        [this, kind, action] { perform(kind, action->data()); });
              }
              break;
            }
          }
        }
      };
  fill(menu.get(), items);
  return menu;
}

void AppDelegate::perform(MenuAction action, const QVariant& representedObject) {
  switch (action) {
    case MenuAction::selectModel:
      return selectModel(representedObject);
    case MenuAction::selectMode:
      return selectMode(representedObject);
    case MenuAction::selectLanguage:
      return selectLanguage(representedObject);
    case MenuAction::selectShortcut:
      return selectShortcut(representedObject);
    case MenuAction::toggleAutoSubmit:
      return toggleAutoSubmit();
    case MenuAction::checkForUpdates:
      return checkForUpdates();
    case MenuAction::quitApp:
      return quitApp();
    case MenuAction::none:
      return;
  }
}

void AppDelegate::trayActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;
  // Never from inside the press that reported the click: the menu waits on the event loop.
  QTimer::singleShot(0, this, [this] { popUpMenuOnceButtonIsUp(internal::kMenuButtonWaitSteps); });
}

void AppDelegate::popUpMenuOnceButtonIsUp(int stepsLeft) {
  // A menu shown while the clicking button is still down is closed again by its release, so
  // it waits for the release (for a while; a release the app never sees must not lose it).
  if ((QGuiApplication::mouseButtons() & Qt::LeftButton) && stepsLeft > 0) {
    QTimer::singleShot(internal::kMenuButtonWaitStep, this,
                       [this, stepsLeft] { popUpMenuOnceButtonIsUp(stepsLeft - 1); });
    return;
  }
  if (menu_) menu_->popup(QCursor::pos());
}

// --- Menu actions ----------------------------------------------------------------------------

template <typename Choice>
std::optional<Choice> AppDelegate::changedChoice(const QVariant& representedObject,
                                                 Choice current) {
  const std::optional<Choice> chosen = chosenChoice<Choice>(representedObject);
  if (!chosen || *chosen == current) {
    // Qt takes the check mark off a checked item as it is chosen: put it back.
    rebuildMenu();
    return std::nullopt;
  }
  return chosen;
}

template <typename Choice>
std::optional<Choice> AppDelegate::chosenChoice(const QVariant& representedObject) {
  if (representedObject.typeId() != QMetaType::QString) return std::nullopt;
  return choiceFromRawValue<Choice>(representedObject.toString().toStdString());
}

void AppDelegate::selectModel(const QVariant& representedObject) {
  // The model whose load failed, chosen again, is loaded again: its folder may have been put
  // right meanwhile, or the hub that did not answer may answer now.
  const Preferences::ModelChoice current = deps_.preferences->model();
  if (deps_.appState->modelState.get().isError() &&
      chosenChoice<Preferences::ModelChoice>(representedObject) == current) {
    loadModel(current);
    rebuildMenu();
    return;
  }
  auto chosen = changedChoice(representedObject, current);
  if (!chosen) return;
  deps_.shortcut->stopRecordingIfActive();
  const bool stored = deps_.preferences->setModel(*chosen);
  rebuildMenu();
  // A model that could not be saved is not loaded either: the menu names the stored one.
  if (stored) loadModel(*chosen);
}

void AppDelegate::selectMode(const QVariant& representedObject) {
  auto chosen = changedChoice(representedObject, deps_.preferences->mode());
  if (!chosen) return;
  deps_.shortcut->stopRecordingIfActive();
  deps_.preferences->setMode(*chosen);
  rebuildMenu();  // also puts back the check mark of a choice that could not be saved
}

void AppDelegate::selectLanguage(const QVariant& representedObject) {
  auto chosen = changedChoice(representedObject, deps_.preferences->language());
  if (!chosen) return;
  deps_.shortcut->stopRecordingIfActive();
  deps_.preferences->setLanguage(*chosen);
  rebuildMenu();
}

void AppDelegate::selectShortcut(const QVariant& representedObject) {
  // The shortcut whose keys could not be grabbed, chosen again, tries them again: the program
  // that held them may have let them go.
  const Preferences::ShortcutChoice current = deps_.preferences->shortcut();
  if (registeredShortcut_ && shortcutState_ != ShortcutState::registered &&
      chosenChoice<Preferences::ShortcutChoice>(representedObject) == current) {
    restartShortcut();
    rebuildMenu();
    return;
  }
  auto chosen = changedChoice(representedObject, current);
  if (!chosen) return;
  deps_.shortcut->stopRecordingIfActive();
  if (deps_.preferences->setShortcut(*chosen)) restartShortcut();
  rebuildMenu();
}

void AppDelegate::toggleAutoSubmit() {
  deps_.preferences->setAutoSubmit(!deps_.preferences->autoSubmit());
  rebuildMenu();
}

void AppDelegate::checkForUpdates() {
  deps_.print("[Quillo] Check for Updates: there is no updater in this build");
}

// --- Icon and pulse --------------------------------------------------------------------------

void AppDelegate::syncIcon() {
  iconState_ = iconStateFor(deps_.appState->isRecording.get(), deps_.appState->isProcessing.get(),
                            deps_.appState->modelState.get());
  const QColor color =
      iconState_.tint == IconTint::none ? internal::templateColor() : tintColor(iconState_.tint);
  iconImage_ = internal::iconImage(templateIcon_, color);
  if (iconState_.pulse) {
    startPulse();
  } else {
    stopPulse();
  }
  applyIcon();
}

void AppDelegate::startPulse() {
  if (pulseTimer_) return;
  pulseUp_ = false;
  pulseTimer_ = deps_.timers->scheduleRepeating(kPulseInterval, [this] { pulseTick(); });
}

void AppDelegate::stopPulse() {
  pulseTimer_.reset();
  buttonAlpha_ = kPulseHighest;
  applyIcon();
}

void AppDelegate::pulseTick() {
  buttonAlpha_ = nextPulseAlpha(buttonAlpha_, pulseUp_);
  applyIcon();
}

void AppDelegate::applyIcon() {
  if (!statusItem_ || iconImage_.isNull()) return;
  statusItem_->setIcon(QIcon(QPixmap::fromImage(withAlpha(iconImage_, buttonAlpha_))));
}

}  // namespace quillo

/*
 * Drives AppDelegate through launch, polling for access, dictation, menu choices and quitting,
 * with fakes in place of the system, and checks its menu model, Qt menu, icon and log. The
 * shortcut fake, the preferences and the delegate's callbacks write to one log, so the order of
 * their actions is compared as one list. Deferred work waits for the test: observer values arrive
 * when main is drained, model loads run when loads is drained, and timers tick when fired. A test
 * therefore changes something, drains or fires, and only then checks. Tests of open menus and of
 * the settings watcher also run Qt's event loop.
 */
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QKeySequence>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <functional>

#include "app_test_support.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;
using testing::FakePermission;
using testing::FakeShortcut;
using testing::FakeTimerScheduler;
using testing::FakeTranscriptionService;
using testing::ManualExecutor;
using testing::TempPreferences;

// The fake scheduler finds timers by their interval, so these two must equal the intervals the
// delegate asks for; with another value live() comes back empty and fire() returns 0.
constexpr auto kPoll = 2000ms;
constexpr auto kPulse = 60ms;

// Holds one delegate and everything it depends on. The fakes, state, preferences and log belong to
// the fixture and not to the delegate, so they keep their contents when a test builds another
// delegate with makeDelegate.
class AppDelegateTest : public ::testing::Test {
 protected:
  AppDelegateTest() {
    // Comes before makeDelegate because the delegate has a QMenu, and Qt widgets need a
    // QApplication to exist first.
    testing::qtApp();
    makeDelegate();
  }

  void makeDelegate() {
    // The old delegate goes before the new one is built, so two never observe the same state or
    // keep timers in the same scheduler.
    delegate.reset();
    AppDelegate::Dependencies deps;
    deps.appState = &state;
    deps.preferences = &prefs.get();
    deps.permission = permission;
    deps.shortcut = shortcut;
    deps.transcriptionService = service;
    deps.modelLoadExecutor = loads;
    deps.mainThread = main;
    deps.timers = timers;
    deps.print = [this](std::string_view line) { log.emplace_back(line); };
    deps.terminate = [this] { log.emplace_back("terminate"); };
    // Leaves the system tray out of it, so the tests do not depend on the desktop having one.
    deps.showTrayIcon = false;
    delegate = std::make_unique<AppDelegate>(std::move(deps));
  }

  // Launches and delivers the first observer values.
  void launch(bool granted) {
    permission->granted = granted;
    delegate->applicationDidFinishLaunching();
    main->drain();
  }
  // The delegate hears of a new state through the main executor, so without the drain the menu and
  // icon would still show the state before.
  void setModelState(ModelState s) {
    state.modelState.set(std::move(s));
    main->drain();
  }
  // Tests address menu rows by position: 0 is the status line, 2 to 5 are the submenus for model,
  // mode, language and shortcut, 6 holds auto-submit, 8 is the model line, 10 the update item and
  // 12 quit. Moving a row means changing these numbers throughout, and an error text that needs
  // more lines pushes the rows after 8 down.
  const std::string& statusLine() const { return delegate->menuModel().at(0).title; }
  const std::string& modelLine() const { return delegate->menuModel().at(8).title; }
  // Gives the title of the first checked item, or an empty string if none is checked, so a
  // comparison with a title fails in that case too.
  std::string checkedIn(std::size_t submenu) const {
    for (const MenuItem& item : delegate->menuModel().at(submenu).submenu)
      if (item.checked) return item.title;
    return {};
  }

  // The order of these members matters. log comes before prefs and shortcut, which write to it,
  // and delegate comes last, so it is destroyed first, while the state and preferences it points
  // to still exist.
  AppState state;
  std::vector<std::string> log;
  TempPreferences prefs{[this](std::string_view line) { log.emplace_back(line); }};
  std::shared_ptr<FakePermission> permission = std::make_shared<FakePermission>();
  std::shared_ptr<FakeShortcut> shortcut = std::make_shared<FakeShortcut>(log);
  std::shared_ptr<FakeTranscriptionService> service = std::make_shared<FakeTranscriptionService>();
  std::shared_ptr<ManualExecutor> loads = std::make_shared<ManualExecutor>();
  std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
  std::shared_ptr<FakeTimerScheduler> timers = std::make_shared<FakeTimerScheduler>();
  std::unique_ptr<AppDelegate> delegate;
};

// The shortcut starts before the message is printed, and no poll timer is made. The launch load is
// still queued at the end, so the model line reads "Not loaded" while the status line already
// speaks of loading.
TEST_F(AppDelegateTest, LaunchWithAccessStartsShortcutThenLogsGranted) {
  launch(true);
  EXPECT_EQ(log, (std::vector<std::string>{"start", "[Quillo] Accessibility access: granted"}));
  EXPECT_TRUE(delegate->accessibilityGranted());
  EXPECT_FALSE(delegate->isPollingAccessibility());
  EXPECT_TRUE(timers->live(kPoll).empty());
  EXPECT_EQ(statusLine(), "Loading model...");
  EXPECT_EQ(modelLine(), "Model: Not loaded");
}

TEST_F(AppDelegateTest, LaunchWithoutAccessPollsEveryTwoSecondsUntilGranted) {
  launch(false);
  EXPECT_EQ(log, (std::vector<std::string>{AppDelegate::kAccessPromptLine,
                                           "[Quillo] Waiting for Accessibility access..."}));
  EXPECT_EQ(statusLine(), "Waiting for Accessibility access...");
  ASSERT_EQ(timers->live(kPoll).size(), 1u);

  // fire returns the number of timers it ran: 1 on every tick shows that the timer repeats while
  // access is missing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(timers->fire(kPoll), 1);
  EXPECT_EQ(log.size(), 2u) << "no tick does anything while access is missing";
  EXPECT_FALSE(delegate->accessibilityGranted());

  permission->granted = true;
  EXPECT_EQ(timers->fire(kPoll), 1);
  // Access that comes by polling is logged as "access granted", while access present at launch is
  // logged as "access: granted". The lists are compared exactly, so the two texts must stay apart.
  EXPECT_EQ(log, (std::vector<std::string>{AppDelegate::kAccessPromptLine,
                                           "[Quillo] Waiting for Accessibility access...", "start",
                                           "[Quillo] Accessibility access granted"}));
  EXPECT_TRUE(delegate->accessibilityGranted());
  EXPECT_FALSE(delegate->isPollingAccessibility());
  // The tick that found access also ended the polling, so no timer is left to run.
  EXPECT_EQ(timers->fire(kPoll), 0);
  EXPECT_EQ(statusLine(), "Loading model...") << "the menu left the waiting text";
}

// A display that opens without XTest or XInput2 never gains them while its server runs: the
// app names what is missing, in its log and its menu, and does not poll.
TEST_F(AppDelegateTest, ADisplayLackingAnExtensionIsNamedAndNotWaitedFor) {
  struct Case {
    InputAccess access;
    std::string missing;
  };
  // The flags stand for the display having opened, XTest and XInput2, in that order: {true, false,
  // true} is an open display that lacks only XTest.
  const Case cases[] = {
      {{true, false, true}, "XTest extension"},
      {{true, true, false}, "XInput2 extension"},
      {{true, false, false}, "XTest and XInput2 extensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // The log outlives each delegate, so it is emptied for every case; otherwise the exact
    // comparison below would also see the lines of the case before.
    log.clear();
    makeDelegate();
    permission->lacking = c.access;
    launch(false);
    EXPECT_EQ(log, std::vector<std::string>{"[Quillo] The X server has no " + c.missing +
                                            ": Quillo needs XTest and XInput2 to hear the "
                                            "shortcut and type, so it cannot work on this "
                                            "display"});
    EXPECT_EQ(statusLine(), "The X server has no " + c.missing);
    EXPECT_FALSE(delegate->isPollingAccessibility());
    EXPECT_TRUE(timers->live(kPoll).empty());
    EXPECT_FALSE(delegate->accessibilityGranted());
  }
}

// Polling goes on only while no display opens; one that opens without an extension ends it.
TEST_F(AppDelegateTest, PollingEndsWhenADisplayOpensWithoutAnExtension) {
  launch(false);
  ASSERT_EQ(timers->live(kPoll).size(), 1u);
  log.clear();
  // The launch found no display and began to poll. Now one opens but lacks XTest, so the next tick
  // has to report that and remove its own timer.
  permission->lacking = InputAccess{true, false, true};
  EXPECT_EQ(timers->fire(kPoll), 1);
  EXPECT_TRUE(timers->live(kPoll).empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[Quillo] The X server has no XTest extension: ")) << log[0];
  EXPECT_EQ(statusLine(), "The X server has no XTest extension");
}

TEST_F(AppDelegateTest, PollingStartedTwiceKeepsOneTimerAndStartsTheShortcutOnce) {
  launch(false);
  // launch has already begun polling, so this is the second start. A second timer would show in
  // the count and could start the shortcut twice on the tick that finds access.
  delegate->startAccessibilityPolling();
  EXPECT_EQ(timers->live(kPoll).size(), 1u);
  permission->granted = true;
  timers->fire(kPoll);
  EXPECT_EQ(std::count(log.begin(), log.end(), "start"), 1);
}

TEST_F(AppDelegateTest, ModelLoadStartsAtLaunchWhetherOrNotAccessIsGranted) {
  for (bool granted : {true, false}) {
    SCOPED_TRACE(granted);
    makeDelegate();
    // The service fake is shared by both rounds, so its list is emptied; what it holds after the
    // drain is the load of this launch alone.
    service->switches.clear();
    prefs.get().setModel(Preferences::ModelChoice::largeTurbo);
    launch(granted);
    loads->drain();
    EXPECT_EQ(service->switches, std::vector<std::string>{"large-v3_turbo"});
  }
}

// The second field of IconState goes with pulsing: it is true while the model is not yet loaded or
// is loading, and false once it is ready or has failed. When the pulse ends the alpha must be back
// at 1.0, or the icon would stay half faded.
TEST_F(AppDelegateTest, ModelStateDrivesMenuAndIcon) {
  launch(true);
  EXPECT_EQ(delegate->iconState(), (IconState{IconTint::none, true}));
  EXPECT_TRUE(delegate->isPulsing());

  setModelState(ModelState::loading());
  EXPECT_EQ(modelLine(), "Model: Loading...");
  EXPECT_TRUE(delegate->isPulsing());

  setModelState(ModelState::ready());
  EXPECT_EQ(modelLine(), "Model: Base (~150 MB, fastest) \u2014 Ready");
  EXPECT_EQ(statusLine(), "Ready (F5 to dictate)");
  EXPECT_EQ(delegate->iconState(), (IconState{IconTint::none, false}));
  EXPECT_FALSE(delegate->isPulsing());
  EXPECT_DOUBLE_EQ(delegate->buttonAlpha(), 1.0);

  setModelState(ModelState::error("Model folder is empty"));
  EXPECT_EQ(modelLine(), "Model: Error \u2014 Model folder is empty");
  EXPECT_EQ(statusLine(), "Model failed to load \u2014 the reason is below");
  EXPECT_EQ(delegate->iconState(), (IconState{IconTint::yellow, false}));
  EXPECT_FALSE(delegate->isPulsing());
}

// The status line and the icon follow every step of a dictation, the failed start and the
// recording after it included, in the same menu (an open one stays open).
TEST_F(AppDelegateTest, TheStatusLineFollowsEveryStepOfADictation) {
  launch(true);
  setModelState(ModelState::ready());
  QMenu* menu = delegate->menu();
  struct Step {
    std::function<void()> change;
    std::string statusLine;
    IconState icon;
  };
  // The steps run in order on one state, and each starts from what the earlier ones left, so they
  // cannot be reordered or run alone. A recording error leaves the icon plain, unlike a failed
  // model load, which turns it yellow.
  const Step steps[] = {
      {[&] { state.recordingError.set("Device unavailable"); },
       "Recording error: Device unavailable",
       {IconTint::none, false}},
      // A recording that starts clears the error before it records.
      {[&] {
         state.recordingError.set({});
         state.isRecording.set(true);
       },
       "Recording... (F5 to stop)",
       {IconTint::red, false}},
      {[&] {
         state.isRecording.set(false);
         state.isProcessing.set(true);
       },
       "Processing...",
       {IconTint::orange, true}},
      {[&] { state.isProcessing.set(false); }, "Ready (F5 to dictate)", {IconTint::none, false}},
      {[&] { state.isRecording.set(true); }, "Recording... (F5 to stop)", {IconTint::red, false}},
      // Too short to transcribe: straight back to ready.
      {[&] { state.isRecording.set(false); }, "Ready (F5 to dictate)", {IconTint::none, false}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.statusLine);
    // Some steps set two values before the drain, as a real change does, so only the settled
    // outcome is checked and not what shows between the two.
    step.change();
    main->drain();
    EXPECT_EQ(statusLine(), step.statusLine);
    EXPECT_EQ(menu->actions().at(0)->text().toStdString(), step.statusLine);
    EXPECT_EQ(delegate->iconState(), step.icon);
    EXPECT_EQ(delegate->menu(), menu) << "the same menu, brought up to date";
  }
}

// A press that could not start recording is told on the status line, as long as no recording
// has started since.
TEST_F(AppDelegateTest, TheStatusLineTellsARecordingThatCouldNotStart) {
  launch(true);
  setModelState(ModelState::ready());
  state.recordingError.set("Device unavailable");
  main->drain();
  EXPECT_EQ(statusLine(), "Recording error: Device unavailable");
  state.recordingError.set({});
  main->drain();
  EXPECT_EQ(statusLine(), "Ready (F5 to dictate)");
}

// Each tick may move the alpha by 0.04 at most. The way from 1.0 to 0.3 is 0.7, or 17.5 such
// steps, so a full sweep takes 18 ticks and 60 ticks have room for three sweeps, of which two
// turns are asked for.
TEST_F(AppDelegateTest, ProcessingPulsesBetweenBoundsInSteps) {
  launch(true);
  setModelState(ModelState::ready());
  state.isProcessing.set(true);
  main->drain();
  EXPECT_EQ(delegate->iconState(), (IconState{IconTint::orange, true}));
  ASSERT_EQ(timers->live(kPulse).size(), 1u);
  EXPECT_FALSE(delegate->pulseUp()) << "the first ticks fall";

  double previous = delegate->buttonAlpha();
  double lowest = previous;
  // Starts at 0 and not at the present alpha, so the 1.0 expected below has to be reached by a
  // tick.
  double highest = 0;
  int turns = 0;
  bool falling = true;
  for (int tick = 0; tick < 60; ++tick) {
    timers->fire(kPulse);
    const double a = delegate->buttonAlpha();
    // The small allowance covers the rounding of repeated additions in floating point.
    EXPECT_LE(std::abs(a - previous), 0.04 + 1e-9);
    const bool nowFalling = a < previous;
    // The first tick has no earlier tick to differ from, so it only sets the direction.
    if (tick > 0 && nowFalling != falling) ++turns;
    falling = nowFalling;
    lowest = std::min(lowest, a);
    highest = std::max(highest, a);
    previous = a;
  }
  // Compared as exact bounds: 17 steps of 0.04 down from 1.0 reach 0.32, and an 18th in full would
  // land on 0.28, so the last step has to be cut short at 0.3.
  EXPECT_DOUBLE_EQ(lowest, 0.3);
  EXPECT_DOUBLE_EQ(highest, 1.0);
  EXPECT_GE(turns, 2);

  state.isProcessing.set(false);
  main->drain();
  EXPECT_FALSE(delegate->isPulsing());
  EXPECT_TRUE(timers->live(kPulse).empty());
  EXPECT_DOUBLE_EQ(delegate->buttonAlpha(), 1.0);
}

TEST_F(AppDelegateTest, StartingAPulseThatRunsDoesNothing) {
  launch(true);  // not loaded: pulsing
  // Moves the alpha off its starting value first, so a second start that set it back would be
  // noticed.
  timers->fire(kPulse);
  const double alpha = delegate->buttonAlpha();
  delegate->startPulse();
  EXPECT_EQ(timers->live(kPulse).size(), 1u);
  EXPECT_DOUBLE_EQ(delegate->buttonAlpha(), alpha);
}

TEST_F(AppDelegateTest, ChoosingTheCurrentValueDoesNothing) {
  launch(true);
  log.clear();
  QMenu* before = delegate->menu();
  delegate->selectModel(QVariant(QStringLiteral("base")));
  delegate->selectMode(QVariant(QStringLiteral("live")));
  delegate->selectLanguage(QVariant(QStringLiteral("auto")));
  delegate->selectShortcut(QVariant(QStringLiteral("f5")));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(delegate->menu(), before);
  // The launch load has been waiting in the queue until now. Draining runs it together with any
  // load that the choices above had queued, so a count of 1 proves they queued none.
  loads->drain();
  EXPECT_EQ(service->switches.size(), 1u) << "only the launch load";
}

// The model whose load failed, chosen again, is loaded again: its folder may have been put
// right, or the hub may answer now. While it loads, or once it is ready, choosing it does not.
TEST_F(AppDelegateTest, ChoosingTheModelWhoseLoadFailedLoadsItAgain) {
  // The same model is chosen three times, while loading, after the error and once ready. Only the
  // second choice may queue a load, which with the launch load makes two entries of "base".
  launch(true);
  setModelState(ModelState::loading());
  delegate->selectModel(QVariant(QStringLiteral("base")));
  setModelState(ModelState::error("The model folder is empty"));
  delegate->selectModel(QVariant(QStringLiteral("base")));
  EXPECT_EQ(checkedIn(2), "Base (~150 MB, fastest)");
  setModelState(ModelState::ready());
  delegate->selectModel(QVariant(QStringLiteral("base")));
  loads->drain();
  EXPECT_EQ(service->switches, (std::vector<std::string>{"base", "base"}));
}

TEST_F(AppDelegateTest, ChoosingAnotherModelAbortsStoresAndLoads) {
  launch(true);
  setModelState(ModelState::ready());
  loads->drain();
  log.clear();
  delegate->selectModel(QVariant(QStringLiteral("small")));
  // The recording is aborted as soon as another model is chosen, while the load itself waits in
  // the executor. The preference and the check mark are therefore checked before the drain, and
  // the list of loads after it.
  EXPECT_EQ(log, std::vector<std::string>{"stopRecordingIfActive"});
  EXPECT_EQ(prefs.get().model(), Preferences::ModelChoice::small);
  EXPECT_EQ(checkedIn(2), "Small (~500 MB)") << "the check mark moves at once";
  loads->drain();
  EXPECT_EQ(service->switches, (std::vector<std::string>{"base", "small"}));
  setModelState(ModelState::loading());
  EXPECT_EQ(statusLine(), "Loading model...");
  EXPECT_EQ(modelLine(), "Model: Loading...");
  EXPECT_TRUE(delegate->isPulsing());
}

// Mode and language abort a recording as a model choice does, which gives one log entry for each,
// but they queue no model load.
TEST_F(AppDelegateTest, ChoosingModeOrLanguageAbortsStoresAndRebuilds) {
  launch(true);
  log.clear();
  delegate->selectMode(QVariant(QStringLiteral("batch")));
  EXPECT_EQ(prefs.get().mode(), Preferences::TranscriptionMode::batch);
  EXPECT_EQ(checkedIn(3), "After recording");
  delegate->selectLanguage(QVariant(QStringLiteral("fr")));
  EXPECT_EQ(prefs.get().language(), Preferences::LanguageChoice::fr);
  EXPECT_EQ(checkedIn(4), "Français");
  EXPECT_EQ(log, (std::vector<std::string>{"stopRecordingIfActive", "stopRecordingIfActive"}));
  loads->drain();
  EXPECT_EQ(service->switches.size(), 1u) << "no reload for mode or language";
}

TEST_F(AppDelegateTest, ChoosingAShortcutReinstallsIt) {
  launch(true);
  setModelState(ModelState::ready());
  log.clear();
  delegate->selectShortcut(QVariant(QStringLiteral("doubleRightOption")));
  // The recording is aborted first, then the old shortcut stops, and the double tap is reset
  // before the new one starts, so a single tap made under the old shortcut cannot count towards
  // the new one.
  EXPECT_EQ(log,
            (std::vector<std::string>{"stopRecordingIfActive", "stop", "resetDoubleTap", "start"}));
  EXPECT_EQ(prefs.get().shortcut(), Preferences::ShortcutChoice::doubleRightOption);
  EXPECT_EQ(statusLine(), "Ready (Right \u2325 \u00d7 2 to dictate)");
}

// A shortcut whose keys another program holds is shown as such, not as ready; choosing it
// again (once the other program let go) tries the keys again.
TEST_F(AppDelegateTest, AShortcutThatFailedIsShownAndChosenAgainIsTriedAgain) {
  prefs.get().setShortcut(Preferences::ShortcutChoice::optionSpace);
  // The fake reports this state for its shortcut, so the delegate sees the start at launch as
  // failed.
  shortcut->state = ShortcutState::keysTaken;
  launch(true);
  setModelState(ModelState::ready());
  EXPECT_EQ(statusLine(), "Shortcut \u2325 Space is taken by another program");

  log.clear();
  delegate->selectShortcut(QVariant(QStringLiteral("optionSpace")));
  // The stored value does not change, so unlike a choice of another shortcut this one does not
  // abort a recording; it only stops, resets and starts again.
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "resetDoubleTap", "start"}));
  EXPECT_EQ(statusLine(), "Shortcut \u2325 Space is taken by another program") << "still held";

  shortcut->state = ShortcutState::registered;
  log.clear();
  delegate->selectShortcut(QVariant(QStringLiteral("optionSpace")));
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "resetDoubleTap", "start"}));
  EXPECT_EQ(statusLine(), "Ready (\u2325 Space to dictate)");

  // Working now, choosing it again does nothing; another shortcut that fails is shown.
  log.clear();
  delegate->selectShortcut(QVariant(QStringLiteral("optionSpace")));
  EXPECT_TRUE(log.empty());
  shortcut->state = ShortcutState::keysMissing;
  delegate->selectShortcut(QVariant(QStringLiteral("doubleRightCmd")));
  EXPECT_EQ(statusLine(), "Shortcut Right \u2318 \u00d7 2 has no key on this keyboard");
}

TEST_F(AppDelegateTest, AShortcutThatFailedOnceAccessCameIsShown) {
  // Without access the shortcut is not started at launch, so the failure can only be seen after
  // the tick that finds access and starts it. The status line must then show it instead of
  // "Ready".
  shortcut->state = ShortcutState::failed;
  launch(false);
  setModelState(ModelState::ready());
  permission->granted = true;
  timers->fire(kPoll);
  EXPECT_EQ(statusLine(), "Shortcut F5 could not be registered");
}

TEST_F(AppDelegateTest, RepresentedObjectsThatAreNotRawValuesAreIgnored) {
  launch(true);
  log.clear();
  // Covers no value, a number, a wrong capital letter, an empty string and a list. The list
  // matters because QVariant::toString() turns a string list with a single item into that item, so
  // "small" would be accepted if only the converted text were looked at.
  const QVariant bad[] = {QVariant(), QVariant(5), QVariant(QStringLiteral("Small")),
                          QVariant(QStringLiteral("")), QVariant(QStringList{"small"})};
  for (const QVariant& v : bad) {
    delegate->selectModel(v);
    delegate->selectMode(v);
    delegate->selectLanguage(v);
    delegate->selectShortcut(v);
  }
  EXPECT_TRUE(log.empty());
  // An invalid value read back means the key was never written, so the bad choices did not even
  // store a default.
  EXPECT_FALSE(prefs.readExternally("model").isValid());
  EXPECT_FALSE(prefs.readExternally("shortcut").isValid());
}

TEST_F(AppDelegateTest, UnrecognisedStoredShortcutShowsAndKeepsTheDefault) {
  // Raw values are compared with their case: "F5" is not the stored form "f5", so the delegate
  // falls back to the default, which happens to be shown as "F5" too.
  prefs.writeExternally("shortcut", "F5");
  launch(true);
  setModelState(ModelState::ready());
  EXPECT_EQ(checkedIn(5), "F5");
  EXPECT_EQ(statusLine(), "Ready (F5 to dictate)");
  log.clear();
  delegate->selectShortcut(QVariant(QStringLiteral("f5")));
  EXPECT_TRUE(log.empty()) << "choosing the default it already reads as does nothing";
  // The odd text is still in the file, so neither reading it nor choosing the default again
  // rewrote it.
  EXPECT_EQ(prefs.readExternally("shortcut").toString(), "F5");
}

// Unlike the model, mode, language and shortcut, this setting does not touch a running recording,
// so the log stays empty through both flips.
TEST_F(AppDelegateTest, ToggleAutoSubmitFlipsWithoutAborting) {
  launch(true);
  log.clear();
  delegate->toggleAutoSubmit();
  EXPECT_TRUE(prefs.get().autoSubmit());
  EXPECT_TRUE(delegate->menuModel().at(6).submenu.at(0).checked);
  delegate->toggleAutoSubmit();
  EXPECT_FALSE(prefs.get().autoSubmit());
  EXPECT_TRUE(log.empty());
}

TEST_F(AppDelegateTest, QuitStopsTheShortcutThenTerminates) {
  launch(true);
  log.clear();
  delegate->quitApp();
  // The order counts: the shortcut has to stop while the application is still running, before
  // terminate is called.
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "terminate"}));
}

TEST_F(AppDelegateTest, DestroyingTheDelegateStopsItsTimers) {
  // Launching without access gives both kinds of timer at once: one polls for access, the other
  // pulses the icon while the model is not loaded.
  launch(false);
  ASSERT_EQ(timers->live(kPoll).size(), 1u);
  ASSERT_EQ(timers->live(kPulse).size(), 1u);
  delegate.reset();
  EXPECT_TRUE(timers->live(kPoll).empty());
  EXPECT_TRUE(timers->live(kPulse).empty());
  // Setting the state after the delegate is gone would queue a task on main if an observer were
  // still registered; drain returning 0 shows that nothing was queued.
  state.modelState.set(ModelState::ready());
  EXPECT_EQ(main->drain(), 0) << "no observer outlives the delegate";
}

// --- The Qt menu built from the model ------------------------------------------------------

QList<QAction*> actionsOf(QMenu* menu) {
  return menu->actions();
}

// Searches depth first, looking at an item before the submenu it opens, and returns the first
// whose text matches exactly, or null if there is none.
QAction* findAction(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
    if (a->menu())
      if (QAction* found = findAction(a->menu(), text)) return found;
  }
  return nullptr;
}

TEST_F(AppDelegateTest, QtMenuMirrorsTheModel) {
  launch(true);
  setModelState(ModelState::ready());
  QMenu* menu = delegate->menu();
  ASSERT_NE(menu, nullptr);
  const QList<QAction*> top = actionsOf(menu);
  // The size is asserted before the loop because the loop uses each position of the Qt menu as an
  // index into the model.
  ASSERT_EQ(top.size(), 13);
  const std::vector<MenuItem>& model = delegate->menuModel();
  for (int i = 0; i < top.size(); ++i) {
    SCOPED_TRACE(i);
    const MenuItem& item = model[static_cast<std::size_t>(i)];
    EXPECT_EQ(top[i]->isSeparator(), item.kind == MenuItem::Kind::separator);
    EXPECT_EQ(top[i]->menu() != nullptr, item.kind == MenuItem::Kind::submenu);
    if (item.kind != MenuItem::Kind::separator) {
      EXPECT_EQ(top[i]->text().toStdString(), item.title);
      EXPECT_EQ(top[i]->isEnabled(), item.enabled);
    }
  }
  EXPECT_EQ(top[12]->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
  QAction* base = findAction(menu, QStringLiteral("Base (~150 MB, fastest)"));
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(base->isCheckable());
  EXPECT_TRUE(base->isChecked());
  // The action carries the raw value and not the title; this is the form in which selectModel
  // takes a choice.
  EXPECT_EQ(base->data().toString(), QStringLiteral("base"));
}

TEST_F(AppDelegateTest, QtMenuShowsErrorTextsExactlyWhateverTheyHold) {
  launch(true);
  struct Case {
    std::string error;
    std::string shown;  // what the menu line reads
  };
  // Qt reads a single '&' in an action's text as a mnemonic mark and a tab as the start of the
  // shortcut column, so error texts need treatment before they are shown. Line breaks and tabs
  // each become one blank, which is why "\r\n" leaves two between "column" and "end".
  const Case cases[] = {
      {"Download failed: https://hub/x?a=1&b=2", "Download failed: https://hub/x?a=1&b=2"},
      {"R&D && more", "R&D && more"},
      {"first line\nsecond\tcolumn\r\nend", "first line second column  end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    setModelState(ModelState::error(c.error));
    EXPECT_EQ(modelLine(), "Model: Error \u2014 " + c.error) << "the model keeps the text";
    const QAction* line = delegate->menu()->actions().at(8);
    // iconText() is the text as displayed, without mnemonic marks.
    EXPECT_EQ(line->iconText().toStdString(), "Model: Error \u2014 " + c.shown);
  }
}

// Qt takes the check mark off a checked item as it is chosen; the menu puts it back, since
// the value is still the stored one.
TEST_F(AppDelegateTest, ChoosingTheCheckedItemKeepsItChecked) {
  launch(true);
  for (const char* title : {"Base (~150 MB, fastest)", "Live (as you speak)", "F5"}) {
    SCOPED_TRACE(title);
    QAction* current = findAction(delegate->menu(), QString::fromUtf8(title));
    ASSERT_NE(current, nullptr);
    ASSERT_TRUE(current->isChecked());
    // trigger() does what a click does, so Qt first switches the check mark of this checkable
    // action off; the delegate has to restore it even though the choice itself changes nothing.
    current->trigger();
    EXPECT_TRUE(current->isChecked());
  }
}

TEST_F(AppDelegateTest, QtMenuShowsALongErrorShortenedWithTheWholeTextAsToolTip) {
  launch(true);
  // The path has no blank in it, so it cannot be wrapped like other text. Row 8 ends after
  // "empty:", and row 9 holds the path cut to kMenuWordCharacters, while both rows carry the full
  // text as tool tip.
  const std::string error = "Model folder is empty: /home/" + std::string(300, 'x') + "/models";
  setModelState(ModelState::error(error));
  const QAction* line = delegate->menu()->actions().at(8);
  EXPECT_EQ(line->toolTip().toStdString(), "Model: Error \u2014 " + error);
  EXPECT_EQ(line->text().toStdString(), "Model: Error \u2014 Model folder is empty:");
  const QAction* folder = delegate->menu()->actions().at(9);
  EXPECT_EQ(folder->toolTip().toStdString(), "Model: Error \u2014 " + error);
  EXPECT_EQ(folder->text().size(), static_cast<qsizetype>(kMenuWordCharacters));
  EXPECT_TRUE(delegate->menu()->toolTipsVisible());

  // Back to a line that fits: no tool tip is left over from the long one.
  setModelState(ModelState::ready());
  // QAction falls back to its text when no tool tip is set, so the two being equal means that the
  // long one was cleared.
  EXPECT_EQ(delegate->menu()->actions().at(8)->toolTip(),
            delegate->menu()->actions().at(8)->text());
}

// An error's text takes more lines than the state before it: the lines are added to the menu
// in place, so a menu the user has open stays the same menu (and open), and go again after.
TEST_F(AppDelegateTest, ErrorLinesComeAndGoInTheSameMenu) {
  launch(true);
  setModelState(ModelState::loading());
  QMenu* const menu = delegate->menu();
  // Counted in the loading state, whose model text fits on one line, and compared again when the
  // model is ready, so every extra error line must be gone by then.
  const qsizetype usual = menu->actions().size();
  setModelState(ModelState::error(
      "The model hub https://modelhub.co cannot be reached: its host is unknown; this machine "
      "may be offline."));
  EXPECT_EQ(delegate->menu(), menu);
  ASSERT_GT(menu->actions().size(), usual);
  EXPECT_EQ(menu->actions().at(9)->text().toStdString(), delegate->menuModel().at(9).title);
  EXPECT_FALSE(menu->actions().at(9)->isEnabled());
  setModelState(ModelState::ready());
  EXPECT_EQ(delegate->menu(), menu);
  EXPECT_EQ(menu->actions().size(), usual);
  // The update item is back at row 10, so the lines were taken out where they had been put in and
  // not merely from the end.
  EXPECT_EQ(menu->actions().at(10)->text(), QStringLiteral("Check for Updates..."));
}

TEST_F(AppDelegateTest, TriggeringQtActionsRunsTheMenuActions) {
  launch(true);
  log.clear();
  QAction* small = findAction(delegate->menu(), QStringLiteral("Small (~500 MB)"));
  ASSERT_NE(small, nullptr);
  small->trigger();
  EXPECT_EQ(prefs.get().model(), Preferences::ModelChoice::small);

  QAction* update = findAction(delegate->menu(), QStringLiteral("Check for Updates..."));
  ASSERT_NE(update, nullptr);
  update->trigger();
  ASSERT_FALSE(log.empty());
  // rfind with position 0 matches only at the start, so this asks for the app's prefix and leaves
  // open what the update item goes on to say.
  EXPECT_EQ(log.back().rfind("[Quillo] ", 0), 0u);

  findAction(delegate->menu(), QStringLiteral("Quit Quillo"))->trigger();
  EXPECT_EQ(log.back(), "terminate");
  QCoreApplication::processEvents();  // let replaced menus go
}

TEST_F(AppDelegateTest, ControlQQuitsWhileTheMenuOrASubmenuIsOpen) {
  launch(true);
  QMenu* menu = delegate->menu();
  QMenu* submenu = menu->actions().at(2)->menu();  // Model
  ASSERT_NE(submenu, nullptr);

  log.clear();
  // The key goes to a menu that has not been opened yet, so the quits further down are due to the
  // menu being open and not to the key alone.
  QTest::keyClick(menu, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(log.empty()) << "a closed menu hears no keys";

  menu->popup(QPoint(10, 10));
  ASSERT_TRUE(menu->isVisible());
  QTest::keyClick(menu, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "terminate"}));

  // terminate only writes to the log here, so the menu goes on working after the first quit and
  // the submenu can be tried as well.
  log.clear();
  submenu->popup(QPoint(200, 10));
  QTest::keyClick(submenu, Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "terminate"}));
  // Popups left open would reach into later tests, which share the same QApplication.
  submenu->hide();
  menu->hide();
}

TEST_F(AppDelegateTest, APlainClickOnTheTrayIconOpensTheMenu) {
  launch(true);
  QMenu* menu = delegate->menu();
  ASSERT_NE(menu, nullptr);
  // Other clicks are the tray's own business: the right click opens the menu by itself.
  for (auto reason :
       {QSystemTrayIcon::Context, QSystemTrayIcon::DoubleClick, QSystemTrayIcon::MiddleClick}) {
    delegate->trayActivated(reason);
    // A menu is opened from the event loop and not inside trayActivated, so the events have to run
    // before the check; without this, a menu wrongly queued to open would go unnoticed.
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu->isVisible());
  }
  delegate->trayActivated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(menu->isVisible()) << "not from inside the click itself";
  QCoreApplication::processEvents();
  EXPECT_TRUE(menu->isVisible());
  menu->hide();
}

// A model load ending, or access arriving, while the user has the menu (and a submenu) open:
// the open menu stays open and shows the new state.
TEST_F(AppDelegateTest, AnOpenMenuStaysOpenAndShowsTheNewState) {
  launch(false);
  // A QPointer becomes null when its object is deleted, so a replaced menu fails the checks below
  // instead of leaving a dangling pointer.
  QPointer<QMenu> menu = delegate->menu();
  QPointer<QMenu> submenu = menu->actions().at(2)->menu();  // Model
  menu->popup(QPoint(10, 10));
  submenu->popup(QPoint(200, 10));
  ASSERT_TRUE(menu->isVisible());

  // Two changes reach the open menu, first the access found by a tick and then the model becoming
  // ready, and each rewrites the status line.
  permission->granted = true;
  timers->fire(kPoll);
  setModelState(ModelState::ready());
  QCoreApplication::processEvents();  // where a replaced menu would be deleted

  ASSERT_FALSE(menu.isNull());
  EXPECT_EQ(delegate->menu(), menu.data());
  EXPECT_TRUE(menu->isVisible());
  ASSERT_FALSE(submenu.isNull());
  EXPECT_TRUE(submenu->isVisible());
  EXPECT_EQ(menu->actions().at(0)->text(), QStringLiteral("Ready (F5 to dictate)"));
  EXPECT_EQ(menu->actions().at(8)->text(),
            QString::fromUtf8("Model: Base (~150 MB, fastest) \u2014 Ready"));
  submenu->hide();
  menu->hide();
}

// Choices the settings file cannot take: the menu keeps its check mark on the stored value,
// says why, and acts on nothing that was not saved (no model load, no new shortcut).
TEST_F(AppDelegateTest, AChoiceThatCannotBeSavedKeepsTheStoredValueChecked) {
  ASSERT_TRUE(prefs.blockWrites());
  launch(true);
  // Runs the launch load now, so the count at the end tells whether the refused model choice
  // queued another.
  loads->drain();
  log.clear();

  QAction* small = findAction(delegate->menu(), QStringLiteral("Small (~500 MB)"));
  QAction* optionSpace = findAction(delegate->menu(), QString::fromUtf8("\u2325 Space"));
  QAction* autoSubmit = findAction(delegate->menu(), QStringLiteral("Auto-submit in Terminal"));
  ASSERT_TRUE(small && optionSpace && autoSubmit);
  small->trigger();  // Qt checks a checkable item as it is chosen
  optionSpace->trigger();
  autoSubmit->trigger();

  EXPECT_FALSE(small->isChecked());
  EXPECT_FALSE(optionSpace->isChecked());
  EXPECT_FALSE(autoSubmit->isChecked());
  EXPECT_EQ(checkedIn(2), "Base (~150 MB, fastest)");
  EXPECT_EQ(checkedIn(5), "F5");
  const std::string failed = "[Quillo] Could not save the setting \"";
  // Model and shortcut each abort the recording and then report the failed save, which makes four
  // lines; auto-submit aborts nothing and adds only its report, the fifth.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0], "stopRecordingIfActive");
  EXPECT_EQ(log[1].rfind(failed + "model\"", 0), 0u) << log[1];
  EXPECT_EQ(log[2], "stopRecordingIfActive");
  EXPECT_EQ(log[3].rfind(failed + "shortcut\"", 0), 0u) << log[3];
  EXPECT_EQ(log[4].rfind(failed + "autoSubmit\"", 0), 0u) << log[4];
  loads->drain();
  EXPECT_EQ(service->switches.size(), 1u) << "only the launch load";
}

TEST_F(AppDelegateTest, AShortcutStoredByAnotherProgramIsStartedAnewAndShown) {
  launch(true);
  log.clear();
  prefs.writeExternally(QStringLiteral("shortcut"), QStringLiteral("optionSpace"));
  delegate->settingsChanged();
  // An outside change restarts the shortcut without "stopRecordingIfActive", which a choice of
  // another shortcut in the menu logs first.
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "resetDoubleTap", "start"}));
  EXPECT_EQ(checkedIn(5), "\u2325 Space");

  // Other settings only show in the menu; an unchanged shortcut is left alone.
  log.clear();
  prefs.writeExternally(QStringLiteral("language"), QStringLiteral("de"));
  delegate->settingsChanged();
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(checkedIn(4), "Deutsch");
}

// Another program's choice of model is loaded, as a choice in the menu is; the menu's own
// choice, seen again when its save reaches the watcher, is not loaded twice.
TEST_F(AppDelegateTest, AModelStoredByAnotherProgramIsLoaded) {
  launch(true);
  loads->drain();
  setModelState(ModelState::ready());
  log.clear();
  prefs.writeExternally(QStringLiteral("model"), QStringLiteral("small"));
  delegate->settingsChanged();
  // An outside change of model does abort a recording, just as a choice in the menu does.
  EXPECT_EQ(log, std::vector<std::string>{"stopRecordingIfActive"});
  loads->drain();
  EXPECT_EQ(service->switches, (std::vector<std::string>{"base", "small"}));
  EXPECT_EQ(checkedIn(2), "Small (~500 MB)");

  delegate->selectModel(QVariant(QStringLiteral("large-v3_turbo")));
  // Stands for the watcher noticing the delegate's own save. The model read back is the one
  // already asked for, so neither this call nor the next may queue another load.
  delegate->settingsChanged();
  delegate->settingsChanged();  // an unrelated change
  loads->drain();
  EXPECT_EQ(service->switches, (std::vector<std::string>{"base", "small", "large-v3_turbo"}));
}

TEST_F(AppDelegateTest, NoShortcutStartsForAnOutsideChangeBeforeAccessIsGranted) {
  launch(false);
  log.clear();
  prefs.writeExternally(QStringLiteral("shortcut"), QStringLiteral("optionSpace"));
  delegate->settingsChanged();
  EXPECT_TRUE(log.empty());
  permission->granted = true;
  timers->fire(kPoll);
  // The outside change came before access and was not acted on, so the one start in the log is the
  // one made by the tick that found access.
  EXPECT_EQ(std::count(log.begin(), log.end(), "start"), 1);
}

TEST_F(AppDelegateTest, TheSettingsFileIsWatchedWhileTheAppRuns) {
  launch(true);
  log.clear();
  prefs.writeExternally(QStringLiteral("shortcut"), QStringLiteral("doubleRightCmd"));
  constexpr int kWatchTimeoutMs = 10000;
  QElapsedTimer waited;
  waited.start();
  // settingsChanged is not called here; the change has to arrive through Qt's events, so they run
  // in turns of up to 10 ms until "start" appears or ten seconds have passed. "start" is the last
  // of the three entries, so the list is complete by then, and after a timeout the comparison
  // below fails and shows what did arrive.
  while (std::count(log.begin(), log.end(), "start") == 0 && waited.elapsed() < kWatchTimeoutMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"stop", "resetDoubleTap", "start"}));
}

}  // namespace
}  // namespace quillo

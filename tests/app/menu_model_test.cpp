/*
 * Checks how a plain MenuInputs value becomes the texts and the item list of the menu, with no
 * window or model involved. The tests start from inputs that are ready to dictate, change the
 * fields at issue and compare what statusLineText, modelStatusText, elideMiddle or buildMenuModel
 * returns. Items are looked up by position: the status line at 0, the submenus at 2 to 6 and the
 * model status line at 8. The layout test pins those positions, so a new or moved top-level item
 * means changing the indices in the other tests as well.
 */
#include "app/menu_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/graphemes.h"

namespace quillo {
namespace {

using Kind = MenuItem::Kind;

// Only the two fields that would block dictation are set. The rest keep their defaults, and the
// layout test relies on these being the F5 shortcut and the base model.
MenuInputs readyInputs() {
  MenuInputs in;
  in.accessibilityGranted = true;
  in.modelState = ModelState::ready();
  return in;
}

// The rows give two or more conditions at once to fix which is told. Missing extensions beat
// missing access, a shortcut that does not work beats the model's state, and a model that is not
// ready beats processing, waiting and a recording error. Once the model is ready, a waiting start
// beats the error of an earlier press.
TEST(MenuModelTest, StatusLineFirstMatchWins) {
  struct Case {
    bool granted;
    std::string missingExtensions;
    ShortcutState shortcutState;
    ModelState model;
    bool recording;
    Preferences::ShortcutChoice shortcut;
    std::string expected;
    // What this text does depends on the recording flag: while recording, any text gives
    // "Microphone stopped" and is not itself shown; otherwise it is shown after "Recording error:
    // ". The defaults let rows that need none of these last fields leave them out.
    std::string recordingError = {};  // of a press that could not start recording
    bool processing = false;          // the final transcription runs
    bool waiting = false;             // a press's start waits for the sound server
  };
  using S = Preferences::ShortcutChoice;
  constexpr ShortcutState kWorks = ShortcutState::registered;
  // The status line does not repeat the error's own text, so "boom" is absent here; the model
  // status line further down carries it.
  const std::string failedModel = "Model failed to load \u2014 the reason is below";
  const Case cases[] = {
      {false, "", kWorks, ModelState::ready(), true, S::f5, "Waiting for Accessibility access..."},
      {false, "", kWorks, ModelState::notLoaded(), false, S::f5,
       "Waiting for Accessibility access..."},
      {false, "XTest extension", kWorks, ModelState::ready(), false, S::f5,
       "The X server has no XTest extension"},
      {false, "XTest and XInput2 extensions", ShortcutState::keysTaken, ModelState::error("boom"),
       false, S::f5, "The X server has no XTest and XInput2 extensions"},
      {true, "", kWorks, ModelState::notLoaded(), false, S::f5, "Loading model..."},
      {true, "", kWorks, ModelState::loading(), true, S::f5, "Loading model..."},
      {true, "", kWorks, ModelState::error("boom"), false, S::f5, failedModel},
      {true, "", kWorks, ModelState::ready(), true, S::f5, "Recording... (F5 to stop)"},
      {true, "", kWorks, ModelState::ready(), false, S::f5, "Ready (F5 to dictate)"},
      {true, "", kWorks, ModelState::ready(), false, S::doubleRightCmd,
       "Ready (Right \u2318 \u00d7 2 to dictate)"},
      {true, "", kWorks, ModelState::ready(), true, S::ctrlShiftSpace,
       "Recording... (\u2303\u21e7 Space to stop)"},
      // A shortcut that does not work is told before the model: it is what the user can mend.
      {true, "", ShortcutState::keysTaken, ModelState::ready(), false, S::optionSpace,
       "Shortcut \u2325 Space is taken by another program"},
      {true, "", ShortcutState::keysTaken, ModelState::error("boom"), false, S::optionSpace,
       "Shortcut \u2325 Space is taken by another program"},
      {true, "", ShortcutState::keysMissing, ModelState::loading(), false, S::doubleRightCmd,
       "Shortcut Right \u2318 \u00d7 2 has no key on this keyboard"},
      {true, "", ShortcutState::failed, ModelState::ready(), false, S::f5,
       "Shortcut F5 could not be registered"},
      // A recording that could not start is told until one starts.
      {true, "", kWorks, ModelState::ready(), false, S::f5, "Recording error: formatCreationFailed",
       "formatCreationFailed"},
      {true, "", kWorks, ModelState::error("boom"), false, S::f5, failedModel, "x"},
      // The dictation's own states, each told while it lasts.
      {true, "", kWorks, ModelState::ready(), false, S::f5, "Processing...", "", true},
      {true, "", kWorks, ModelState::loading(), false, S::f5, "Loading model...", "", true},
      {true, "", ShortcutState::keysTaken, ModelState::ready(), false, S::optionSpace,
       "Shortcut \u2325 Space is taken by another program", "x"},
      // The microphone stopped mid-recording: told as the indicator tells it, until the stop.
      {true, "", kWorks, ModelState::ready(), true, S::f5, "Microphone stopped (F5 to stop)",
       "The sound server went away"},
      // A start waiting for the sound server, and how to give it up.
      {true, "", kWorks, ModelState::ready(), false, S::f5,
       "Waiting for sound server... (F5 to give up)", "", false, true},
      {true, "", kWorks, ModelState::ready(), false, S::f5,
       "Waiting for sound server... (F5 to give up)", "The sound server did not answer", false,
       true},
      {true, "", kWorks, ModelState::loading(), false, S::f5, "Loading model...", "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    MenuInputs in;
    in.accessibilityGranted = c.granted;
    in.missingExtensions = c.missingExtensions;
    in.shortcutState = c.shortcutState;
    in.modelState = c.model;
    in.isRecording = c.recording;
    in.shortcut = c.shortcut;
    in.recordingError = c.recordingError;
    in.isProcessing = c.processing;
    in.isWaitingForMicrophone = c.waiting;
    EXPECT_EQ(statusLineText(in), c.expected);
  }
}

// The chosen model is named only once it is ready. The loading row passes the small model and its
// title still does not appear.
TEST(MenuModelTest, ModelStatusLineForEachState) {
  using M = Preferences::ModelChoice;
  EXPECT_EQ(modelStatusText(ModelState::notLoaded(), M::base), "Model: Not loaded");
  EXPECT_EQ(modelStatusText(ModelState::loading(), M::small), "Model: Loading...");
  EXPECT_EQ(modelStatusText(ModelState::ready(), M::base),
            "Model: Base (~150 MB, fastest) \u2014 Ready");
  EXPECT_EQ(modelStatusText(ModelState::ready(), M::largeTurbo),
            "Model: Large v3 Turbo (~3 GB, best) \u2014 Ready");
  EXPECT_EQ(modelStatusText(ModelState::error("The model folder is empty."), M::base),
            "Model: Error \u2014 The model folder is empty.");
  // An empty reason leaves the prefix as it is, with its dash and trailing space.
  EXPECT_EQ(modelStatusText(ModelState::error(""), M::base), "Model: Error \u2014 ");
}

// This is the full top-level list for a model that is ready. A failed load can add lines after
// index 8, which moves only the items below it.
TEST(MenuModelTest, LayoutHasTheTitlesOrderSeparatorsAndTags) {
  const std::vector<MenuItem> menu = buildMenuModel(readyInputs());
  struct Row {
    Kind kind;
    const char* title;
    MenuAction action;
    bool enabled;
    int tag;
  };
  const Row rows[] = {
      {Kind::item, "Ready (F5 to dictate)", MenuAction::none, false, kStatusLineTag},
      {Kind::separator, "", MenuAction::none, false, 0},
      {Kind::submenu, "Model", MenuAction::none, true, 0},
      {Kind::submenu, "Mode", MenuAction::none, true, 0},
      {Kind::submenu, "Language", MenuAction::none, true, 0},
      {Kind::submenu, "Shortcut", MenuAction::none, true, 0},
      {Kind::submenu, "Settings", MenuAction::none, true, 0},
      {Kind::separator, "", MenuAction::none, false, 0},
      {Kind::item, "Model: Base (~150 MB, fastest) \u2014 Ready", MenuAction::none, false,
       kModelStatusLineTag},
      {Kind::separator, "", MenuAction::none, false, 0},
      {Kind::item, "Check for Updates...", MenuAction::checkForUpdates, true, 0},
      {Kind::separator, "", MenuAction::none, false, 0},
      {Kind::item, "Quit Quillo", MenuAction::quitApp, true, 0},
  };
  // The sizes must match before the loop, since it runs over the menu's size and would otherwise
  // read past the end of the rows.
  ASSERT_EQ(menu.size(), std::size(rows));
  for (std::size_t i = 0; i < menu.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(menu[i].kind, rows[i].kind);
    EXPECT_EQ(menu[i].title, rows[i].title);
    EXPECT_EQ(menu[i].action, rows[i].action);
    EXPECT_EQ(menu[i].enabled, rows[i].enabled);
    EXPECT_EQ(menu[i].tag, rows[i].tag);
    // Check marks belong to the items inside submenus; no top-level item has one.
    EXPECT_FALSE(menu[i].checked);
  }
  EXPECT_EQ(menu.back().keyEquivalent, "q");
  // The bound stops before the last item, Quit, which alone has a key. Writing it as i + 1 < size
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < menu.size(); ++i) EXPECT_EQ(menu[i].keyEquivalent, "");
}

// The checked titles of a submenu, in order, and that each item carries its raw value.
std::vector<std::string> checkedTitles(const MenuItem& parent) {
  // Every checked title is collected, not just the first, so a comparison with a one-element list
  // fails both when nothing is checked and when two items are.
  std::vector<std::string> out;
  for (const MenuItem& item : parent.submenu) {
    if (item.checked) out.push_back(item.title);
  }
  return out;
}

// The four choices differ from the values an empty preferences store gives, so a menu that ignored
// its inputs and checked those would fail here.
TEST(MenuModelTest, ChoiceSubmenusListEveryCaseAndCheckTheCurrentOne) {
  MenuInputs in = readyInputs();
  in.model = Preferences::ModelChoice::largeTurbo;
  in.mode = Preferences::TranscriptionMode::batch;
  in.language = Preferences::LanguageChoice::uk;
  in.shortcut = Preferences::ShortcutChoice::optionShiftS;
  const std::vector<MenuItem> menu = buildMenuModel(in);

  // The size is asserted before any item is read by index, and the same holds for the other
  // submenus below. The references point into the menu vector, which therefore has to stay alive
  // and unchanged while they are used.
  const MenuItem& model = menu[2];
  ASSERT_EQ(model.submenu.size(), 3u);
  EXPECT_EQ(model.submenu[0].title, "Base (~150 MB, fastest)");
  EXPECT_EQ(model.submenu[2].representedObject, "large-v3_turbo");
  EXPECT_EQ(checkedTitles(model), std::vector<std::string>{"Large v3 Turbo (~3 GB, best)"});
  // All items of the submenu share one action, so the raw value in representedObject is what tells
  // which model was picked.
  for (const MenuItem& item : model.submenu) {
    EXPECT_EQ(item.action, MenuAction::selectModel);
    EXPECT_TRUE(item.enabled);
  }

  const MenuItem& mode = menu[3];
  ASSERT_EQ(mode.submenu.size(), 2u);
  EXPECT_EQ(checkedTitles(mode), std::vector<std::string>{"After recording"});
  EXPECT_EQ(mode.submenu[0].action, MenuAction::selectMode);

  const MenuItem& language = menu[4];
  ASSERT_EQ(language.submenu.size(), 17u);
  EXPECT_EQ(language.submenu[0].title, "Auto-detect \u2192 English");
  EXPECT_EQ(language.submenu[0].representedObject, "auto");
  EXPECT_EQ(checkedTitles(language), std::vector<std::string>{"Українська"});
  // Index 16 is the last of the 17 languages; together with the first item it shows both ends of
  // the list in place.
  EXPECT_EQ(language.submenu[16].action, MenuAction::selectLanguage);

  const MenuItem& shortcut = menu[5];
  ASSERT_EQ(shortcut.submenu.size(), 7u);
  EXPECT_EQ(checkedTitles(shortcut), std::vector<std::string>{"\u2325\u21e7 S"});
  EXPECT_EQ(shortcut.submenu[6].representedObject, "f5");
  EXPECT_EQ(shortcut.submenu[6].action, MenuAction::selectShortcut);
}

TEST(MenuModelTest, SettingsSubmenuFollowsAutoSubmit) {
  // Both values are tried so that a mark that is always on or always off cannot pass.
  for (bool on : {false, true}) {
    MenuInputs in = readyInputs();
    in.autoSubmit = on;
    const std::vector<MenuItem> menu = buildMenuModel(in);
    const MenuItem& settings = menu[6];
    ASSERT_EQ(settings.submenu.size(), 1u);
    EXPECT_EQ(settings.submenu[0].title, "Auto-submit in Terminal");
    EXPECT_EQ(settings.submenu[0].action, MenuAction::toggleAutoSubmit);
    EXPECT_EQ(settings.submenu[0].checked, on);
  }
}

// The whole message fits on one line here, so it stays at index 8 unshortened. The next test
// covers a message that does not fit.
TEST(MenuModelTest, FailedLoadShowsErrorLineAndFailedStatus) {
  MenuInputs in = readyInputs();
  in.modelState = ModelState::error("Model file not found at /x");
  const std::vector<MenuItem> menu = buildMenuModel(in);
  EXPECT_EQ(menu[0].title, "Model failed to load \u2014 the reason is below");
  EXPECT_EQ(menu[8].title, "Model: Error \u2014 Model file not found at /x");
  EXPECT_EQ(menu[8].toolTip, "") << "a line that fits needs none";
  EXPECT_FALSE(menu[8].enabled);
}

// An error naming a long folder would make the menu as wide as the screen and still cut the
// folder off: the line keeps its start and the folder's end, and its whole text is the tool tip.
TEST(MenuModelTest, ALongErrorLineKeepsItsEndsAndCarriesTheWholeTextAsToolTip) {
  // The path has no spaces, so it counts as a single word that wrapping cannot break. The 200
  // extra letters push it far past the word limit, which forces the middle to be cut.
  const std::string folder =
      "/home/someone/" + std::string(200, 'x') + "/Documents/modelhub/models/oravix_vevader-base";
  MenuInputs in = readyInputs();
  in.modelState = ModelState::error("Model folder is empty: " + folder);
  const std::vector<MenuItem> menu = buildMenuModel(in);
  const std::string whole = "Model: Error \u2014 Model folder is empty: " + folder;
  EXPECT_EQ(menu[8].toolTip, whole);
  // The break falls before the folder because even its shortened form does not fit behind the
  // text, so the folder gets the line at index 9 to itself.
  EXPECT_EQ(menu[8].title, "Model: Error \u2014 Model folder is empty:");
  EXPECT_EQ(menu[9].toolTip, whole);
  EXPECT_EQ(base::graphemeCount(menu[9].title), kMenuWordCharacters);
  // Of the 40 characters allowed, one goes to the ellipsis and 39 are left: 19 for the start and
  // 20 for the end, just enough for "/oravix_vevader-base". Cutting by bytes with substr works
  // here because the path is plain ASCII.
  EXPECT_EQ(menu[9].title, folder.substr(0, 19) + "\u2026" + folder.substr(folder.size() - 20));
  // Both lines of the error carry the whole text, and no other item may have a tool tip.
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (i != 8 && i != 9) {
      EXPECT_EQ(menu[i].toolTip, "") << i;
    }
  }
}

TEST(MenuModelTest, ElidingTheMiddleCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // One place goes to the ellipsis and the rest is split in half, with the odd character going to
  // the end. For a limit of 12 that leaves 11: "/home" with 5 and "models" with 6. A limit of 1
  // has room for the ellipsis alone and 0 for nothing. The waving hands make a text of 5
  // characters; a limit of 4 keeps one at the start and two at the end.
  const Case cases[] = {
      {"/home/me/Documents/models", 12, "/home\u2026models"},
      {"/home/me/Documents/models", 25, "/home/me/Documents/models"},  // fits exactly
      {"/home/me/Documents/models", 24, "/home/me/Do\u2026ments/models"},
      {"abc", 1, "\u2026"},
      {"abc", 0, ""},
      {"", 3, ""},
      // An accented letter (e + combining acute) and a waving hand with a skin tone are one
      // character each, never split.
      {"e\u0301e\u0301e\u0301e\u0301e\u0301", 3, "e\u0301\u2026e\u0301"},
      {"\U0001F44B\U0001F3FDabc\U0001F44B\U0001F3FD", 4,
       "\U0001F44B\U0001F3FD\u2026c\U0001F44B\U0001F3FD"},
      {"\u0434\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b", 5,
       "\u0434\u043e\u2026\u0442\u044b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.max));
    EXPECT_EQ(elideMiddle(c.text, c.max), c.expected);
  }
}

}  // namespace
}  // namespace quillo

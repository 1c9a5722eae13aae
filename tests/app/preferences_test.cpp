/*
 * Checks that settings survive in an INI file that other programs may edit at any time, and that
 * bad content there is reported without being changed. Most tests take a fresh temporary store,
 * reach it through the Preferences getters and setters, and use readExternally and writeExternally
 * to play the other program. A value is judged when it is read: an unrecognised one yields the
 * default and sends a line to the callback given at construction. The getters are therefore also
 * what triggers the messages, so a test has to read after it writes and before it looks at the
 * lines.
 */
#include "app/preferences.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.h"

namespace quillo {
namespace {

using testing::TempPreferences;
using Model = Preferences::ModelChoice;
using Mode = Preferences::TranscriptionMode;
using Language = Preferences::LanguageChoice;
using Shortcut = Preferences::ShortcutChoice;

// The defaults matter beyond a first start, as they are also what an unrecognised stored value
// falls back to.
TEST(PreferencesTest, EmptyStoreReadsDefaults) {
  TempPreferences store;
  Preferences& p = store.get();
  EXPECT_EQ(p.model(), Model::base);
  EXPECT_EQ(p.mode(), Mode::live);
  EXPECT_EQ(p.language(), Language::automatic);
  EXPECT_EQ(p.shortcut(), Shortcut::f5);
  EXPECT_FALSE(p.autoSubmit());
  // Nothing is registered: reading writes nothing.
  EXPECT_FALSE(store.readExternally("model").isValid());
}

TEST(PreferencesTest, UnrecognisedStoredValuesReadAsDefaultAndStayStored) {
  struct Case {
    const char* key;
    QVariant stored;
  };
  // Most rows are near misses: another letter case, a leading space, a shortened name, or a word
  // that is part of a real value. The last two store a number and a list, which must fall back
  // just as wrong text does.
  const Case cases[] = {
      {"model", "Base"},      {"model", "large-v3"}, {"model", ""},
      {"mode", "LIVE"},       {"mode", "Batch"},     {"language", "english"},
      {"language", "EN"},     {"language", " en"},   {"shortcut", "F5"},
      {"shortcut", "option"}, {"model", 42},         {"mode", QStringList{"live", "batch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
    TempPreferences store;
    // Start from a non-default value so a fallback is visible.
    store.get().setModel(Model::small);
    // All four choices are set although a row damages only one of them, which keeps the setup the
    // same for every key. The damaging write has to follow the setters, or they would overwrite
    // it.
    store.get().setMode(Mode::batch);
    store.get().setLanguage(Language::de);
    store.get().setShortcut(Shortcut::optionSpace);
    store.writeExternally(c.key, c.stored);

    Preferences& p = store.get();
    // Only the getter that belongs to the row's key is checked.
    const std::string key = c.key;
    if (key == "model") {
      EXPECT_EQ(p.model(), Model::base);
    }
    if (key == "mode") {
      EXPECT_EQ(p.mode(), Mode::live);
    }
    if (key == "language") {
      EXPECT_EQ(p.language(), Language::automatic);
    }
    if (key == "shortcut") {
      EXPECT_EQ(p.shortcut(), Shortcut::f5);
    }
    // The fallback happens in the reading alone. Writing the default back would destroy what the
    // user typed and could still correct.
    EXPECT_EQ(store.readExternally(c.key), c.stored) << "the stored value must stay";
  }
}

// A value the app does not know is not dropped without a word: one line names the key, the
// value ignored and the value used, however often the setting is read (every key event reads
// the shortcut); a new wrong value is told again, a recognised or absent one is not told.
TEST(PreferencesTest, AnUnrecognisedValueIsToldOnceWithTheValueUsedInstead) {
  struct Case {
    const char* key;
    QVariant stored;
    const char* line;
  };
  // The rows also fix how odd values are printed: a number as its digits, a list joined with a
  // comma and a space, and a line break or tab as one space each, so "en\nde\t" becomes "en de ".
  // The value used is given as its raw value, not its menu title.
  const Case cases[] = {
      {"model", "Small", R"([Quillo] Unrecognised setting model="Small" ignored; using "base")"},
      {"mode", "Batch", R"([Quillo] Unrecognised setting mode="Batch" ignored; using "live")"},
      {"language", "english",
       R"([Quillo] Unrecognised setting language="english" ignored; using "auto")"},
      {"shortcut", "F5", R"([Quillo] Unrecognised setting shortcut="F5" ignored; using "f5")"},
      {"autoSubmit", "maybe",
       R"([Quillo] Unrecognised setting autoSubmit="maybe" ignored; using "false")"},
      {"model", 42, R"([Quillo] Unrecognised setting model="42" ignored; using "base")"},
      {"mode", QStringList{"live", "batch"},
       R"([Quillo] Unrecognised setting mode="live, batch" ignored; using "live")"},
      // A line break in the value does not break the line.
      {"language", "en\nde\t",
       R"([Quillo] Unrecognised setting language="en de " ignored; using "auto")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The callback keeps a reference to this vector, so the vector is declared before the store
    // and outlives it.
    std::vector<std::string> lines;
    TempPreferences store([&](std::string_view line) { lines.emplace_back(line); });
    Preferences& p = store.get();
    // The results are dropped on purpose; the reads are made for the messages they may cause.
    const auto readAll = [&] {
      p.model();
      p.mode();
      p.language();
      p.shortcut();
      p.autoSubmit();
    };
    readAll();
    EXPECT_TRUE(lines.empty()) << "absent values are not told";
    store.writeExternally(c.key, c.stored);
    // Three rounds of five getters make 15 reads after the write, and exactly one line may come of
    // them.
    for (int i = 0; i < 3; ++i) readAll();
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
}

TEST(PreferencesTest, AValueToldAboutIsToldAgainOnlyAfterItChanged) {
  std::vector<std::string> lines;
  TempPreferences store([&](std::string_view line) { lines.emplace_back(line); });
  Preferences& p = store.get();
  // Hands over the lines gathered so far and leaves the vector empty, so each check sees only what
  // was said since the one before.
  const auto told = [&] { return std::exchange(lines, {}); };
  const std::string small = R"([Quillo] Unrecognised setting model="Small" ignored; using "base")";

  store.writeExternally("model", "Small");
  p.model();
  EXPECT_EQ(told(), std::vector<std::string>{small});
  store.writeExternally("model", "Smal");
  p.model();
  // The second read of the same wrong value must add nothing to the expected single line.
  p.model();
  EXPECT_EQ(told(), std::vector<std::string>{
                        R"([Quillo] Unrecognised setting model="Smal" ignored; using "base")"});
  store.writeExternally("model", "small");
  // This read lies between two wrong values and must stay silent. The "Small" written next is told
  // again, although the very same line was given at the start of the test.
  EXPECT_EQ(p.model(), Model::small);
  EXPECT_TRUE(told().empty()) << "a recognised value is not told";
  store.writeExternally("model", "Small");
  p.model();
  EXPECT_EQ(told(), std::vector<std::string>{small}) << "the same mistake made again";
  // Recognised values of every kind say nothing.
  store.writeExternally("autoSubmit", "yes");
  // "batch" is an exact raw value, and "yes" is among the texts taken as true for autoSubmit, so
  // neither read below has anything to report.
  store.writeExternally("mode", "batch");
  p.autoSubmit();
  p.mode();
  EXPECT_TRUE(told().empty());
}

// A key the app does not know (a misspelt one, one in another section) is told as values
// are: once per key and value, again once it changed or came back; the keys it knows say
// nothing.
TEST(PreferencesTest, AnUnknownKeyIsToldOnceAndAgainAfterItChanged) {
  std::vector<std::string> lines;
  TempPreferences store([&](std::string_view line) { lines.emplace_back(line); });
  Preferences& p = store.get();
  const auto told = [&] { return std::exchange(lines, {}); };
  // Takes the key and its quoted value as they should be printed and puts the fixed wording around
  // them.
  const auto unknown = [](std::string_view setting) {
    return "[Quillo] Unknown setting " + std::string(setting) +
           " ignored; the settings are model, mode, language, shortcut and autoSubmit";
  };
  // Reads every setting three times, so that a message repeated per read or per getter would show
  // up as extra lines.
  const auto readAll = [&] {
    for (int i = 0; i < 3; ++i) {
      p.model();
      p.mode();
      p.language();
      p.shortcut();
      p.autoSubmit();
    }
  };

  store.writeExternally("model", "small");
  store.writeExternally("autoSubmit", "true");
  readAll();
  EXPECT_TRUE(told().empty()) << "known keys say nothing";

  store.writeExternally("modle", "small");
  EXPECT_EQ(p.model(), Model::small);
  readAll();
  // The single read of the model and the 15 reads of readAll have all met the misspelt key by now,
  // yet it is named once.
  EXPECT_EQ(told(), std::vector<std::string>{unknown(R"(modle="small")")});

  // Four kinds of unknown key: one whose value changed since it was told, one that differs from a
  // known key in its capital letter only, a known name inside a section, and one with a very long
  // value.
  store.writeExternally("modle", "large-v3_turbo");
  store.writeExternally("Shortcut", "f5");
  store.writeExternally("Other/mode", "batch");
  store.writeExternally("notes", std::string(100, 'n').c_str());
  readAll();
  // The lines come in the order of the keys, capitals before small letters, and not in the order
  // of writing. The value of 100 letters is cut to 64 and its full length is given behind it.
  EXPECT_EQ(told(), (std::vector<std::string>{
                        unknown(R"(Other/mode="batch")"),
                        unknown(R"(Shortcut="f5")"),
                        unknown(R"(modle="large-v3_turbo")"),
                        unknown("notes=\"" + std::string(64, 'n') + "\u2026 (100 characters)\""),
                    }));

  // Gone, then back: told again.
  {
    // A second QSettings on the same file plays the other program. It lives in its own block
    // because its destructor writes the pending removal out before the reads that follow.
    QSettings other(store.path(), QSettings::IniFormat);
    other.remove(QStringLiteral("modle"));
  }
  // These reads see the file without the key. A key that vanishes is not told, and the unknown
  // keys that are still there stay silent too.
  readAll();
  EXPECT_TRUE(told().empty());
  // Key and value are the same as before the removal, and it is told all the same because it was
  // absent in between.
  store.writeExternally("modle", "large-v3_turbo");
  readAll();
  EXPECT_EQ(told(), std::vector<std::string>{unknown(R"(modle="large-v3_turbo")")});

  // A file full of them: the first ten are named, the rest counted.
  for (int i = 0; i < 25; ++i) store.writeExternally(QStringLiteral("extra%1").arg(i + 10), i);
  // The 25 keys run from extra10 to extra34 with values 0 to 24. Starting at 10 gives every number
  // two digits, so the order by name is also the order by number.
  readAll();
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i)
    expected.push_back(
        unknown("extra" + std::to_string(i + 10) + "=\"" + std::to_string(i) + "\""));
  // 25 new keys less the 10 named leave 15. The unknown keys told earlier are still in the file
  // and are not counted again.
  expected.push_back("[Quillo] 15 more unknown settings ignored");
  EXPECT_EQ(told(), expected);
  EXPECT_EQ(p.model(), Model::small);
}

// Each value is read back twice: through the getter, and from the store as text. The second check
// catches a setter and getter that agree with each other on a wrong spelling.
TEST(PreferencesTest, EveryChoiceRoundTripsAsItsRawValue) {
  TempPreferences store;
  Preferences& p = store.get();
  for (Model c : allCases<Model>()) {
    p.setModel(c);
    EXPECT_EQ(p.model(), c);
    EXPECT_EQ(store.readExternally("model").toString().toStdString(), rawValue(c));
  }
  for (Mode c : allCases<Mode>()) {
    p.setMode(c);
    EXPECT_EQ(p.mode(), c);
    EXPECT_EQ(store.readExternally("mode").toString().toStdString(), rawValue(c));
  }
  for (Language c : allCases<Language>()) {
    p.setLanguage(c);
    EXPECT_EQ(p.language(), c);
    EXPECT_EQ(store.readExternally("language").toString().toStdString(), rawValue(c));
  }
  for (Shortcut c : allCases<Shortcut>()) {
    p.setShortcut(c);
    EXPECT_EQ(p.shortcut(), c);
    EXPECT_EQ(store.readExternally("shortcut").toString().toStdString(), rawValue(c));
  }
  p.setAutoSubmit(true);
  EXPECT_TRUE(p.autoSubmit());
  // The stored value is checked as well, and then the setting is switched off again, since false
  // is also the default and would prove little if it were tried first.
  EXPECT_TRUE(store.readExternally("autoSubmit").toBool());
  p.setAutoSubmit(false);
  EXPECT_FALSE(p.autoSubmit());
}

TEST(PreferencesTest, ChangesMadeByAnotherProgramAreSeenAtTheNextRead) {
  TempPreferences store;
  Preferences& p = store.get();
  // This first read gives the object a chance to remember the default; the reads below must still
  // find the new values.
  EXPECT_EQ(p.language(), Language::automatic);
  store.writeExternally("language", "ja");
  EXPECT_EQ(p.language(), Language::ja);
  // Here a real boolean is stored; the forms written as text have a test of their own.
  store.writeExternally("autoSubmit", true);
  EXPECT_TRUE(p.autoSubmit());
  store.writeExternally("shortcut", "doubleRightOption");
  EXPECT_EQ(p.shortcut(), Shortcut::doubleRightOption);
}

// A configuration folder that cannot be made (a file stands where it should be; this also
// holds for root, whom permissions do not stop): no write reaches the store, each says why,
// and reads keep showing what is stored. Once the folder can be made, writes work again.
TEST(PreferencesTest, AWriteTheStoreCannotTakeChangesNothingAndSaysWhy) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString blocker = dir.filePath(QStringLiteral("quillo"));
  // Opening for writing creates an empty file under the name that the store's path needs for its
  // folder.
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  const QString storePath = blocker + QStringLiteral("/quillo.conf");
  std::vector<std::string> lines;
  // The settings object is built by hand because the path must be the blocked one, and Preferences
  // takes ownership of it.
  Preferences p(std::make_unique<QSettings>(storePath, QSettings::IniFormat),
                [&](std::string_view line) { lines.emplace_back(line); });

  EXPECT_FALSE(p.setShortcut(Shortcut::optionSpace));
  EXPECT_FALSE(p.setModel(Model::small));
  EXPECT_FALSE(p.setMode(Mode::batch));
  EXPECT_FALSE(p.setLanguage(Language::de));
  EXPECT_FALSE(p.setAutoSubmit(true));
  // A refused write must not linger in memory either: the getters still give the defaults and not
  // the values just passed to the setters.
  EXPECT_EQ(p.shortcut(), Shortcut::f5);
  EXPECT_EQ(p.model(), Model::base);
  EXPECT_EQ(p.mode(), Mode::live);
  EXPECT_EQ(p.language(), Language::automatic);
  EXPECT_FALSE(p.autoSubmit());
  // Five failed writes make five lines, and the reads in between add none. The assertion also
  // guards the access to index 4 below.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[Quillo] Could not save the setting \"shortcut\" to " +
                          storePath.toStdString() + ": the file or its folder cannot be written");
  // Searching backwards from position 0 can match only at the very start, so this tests the
  // beginning of the line.
  EXPECT_EQ(lines[4].rfind("[Quillo] Could not save the setting \"autoSubmit\"", 0), 0u);

  // The same Preferences object goes on being used, so an earlier failure must not block later
  // writes. Nothing stands at the folder's path after the removal, and the write has to create the
  // folder itself.
  ASSERT_TRUE(QFile::remove(blocker));
  lines.clear();
  EXPECT_TRUE(p.setShortcut(Shortcut::optionSpace));
  EXPECT_EQ(p.shortcut(), Shortcut::optionSpace);
  EXPECT_TRUE(lines.empty());
  // A separate settings object opened on the path confirms that the value was really stored and is
  // not just held by the one under test.
  EXPECT_EQ(QSettings(storePath, QSettings::IniFormat).value("shortcut").toString(),
            QStringLiteral("optionSpace"));
}

TEST(PreferencesTest, AutoSubmitReadsTextWrittenByOtherPrograms) {
  // Text needs more than QVariant::toBool, which takes "no" and "maybe" as true because they are
  // neither empty, "0" nor "false". Letter case does not matter, and a number other than zero
  // counts as true.
  const std::pair<QVariant, bool> cases[] = {
      {"true", true},   {"TRUE", true}, {"yes", true}, {"1", true}, {"2", true},
      {"false", false}, {"0", false},   {"no", false}, {"", false}, {"maybe", false},
  };
  for (const auto& [stored, expected] : cases) {
    SCOPED_TRACE(stored.toString().toStdString());
    TempPreferences store;
    store.writeExternally("autoSubmit", stored);
    EXPECT_EQ(store.get().autoSubmit(), expected);
  }
}

// The raw values are what users' files contain, so changing one here would make settings already
// saved read as the default. The titles can change without touching stored data, but the menu
// tests repeat several of them.
TEST(PreferencesTest, ChoiceTablesHaveExactRawValuesAndTitles) {
  const std::vector<std::pair<std::string_view, std::string_view>> models = {
      {"base", "Base (~150 MB, fastest)"},
      {"small", "Small (~500 MB)"},
      {"large-v3_turbo", "Large v3 Turbo (~3 GB, best)"},
  };
  // The tables are compared by index, so the order of the cases is fixed too, and a different size
  // must stop the test before an index runs past the end.
  ASSERT_EQ(allCases<Model>().size(), models.size());
  for (std::size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(rawValue(allCases<Model>()[i]), models[i].first);
    EXPECT_EQ(title(allCases<Model>()[i]), models[i].second);
  }

  ASSERT_EQ(allCases<Mode>().size(), 2u);
  EXPECT_EQ(rawValue(Mode::live), "live");
  EXPECT_EQ(title(Mode::live), "Live (as you speak)");
  EXPECT_EQ(rawValue(Mode::batch), "batch");
  EXPECT_EQ(title(Mode::batch), "After recording");

  const std::vector<std::pair<std::string_view, std::string_view>> languages = {
      {"auto", "Auto-detect \u2192 English"},
      {"en", "English"},
      {"ru", "Русский"},
      {"es", "Español"},
      {"fr", "Français"},
      {"de", "Deutsch"},
      {"it", "Italiano"},
      {"pt", "Português"},
      {"zh", "中文"},
      {"ja", "日本語"},
      {"ko", "한국어"},
      {"ar", "العربية"},
      {"hi", "हिन्दी"},
      {"tr", "Türkçe"},
      {"uk", "Українська"},
      {"pl", "Polski"},
      {"nl", "Nederlands"},
  };
  // Adding a language means adding a row at the same place here; the menu test also expects 17 of
  // them.
  ASSERT_EQ(allCases<Language>().size(), languages.size());
  for (std::size_t i = 0; i < languages.size(); ++i) {
    EXPECT_EQ(rawValue(allCases<Language>()[i]), languages[i].first);
    EXPECT_EQ(title(allCases<Language>()[i]), languages[i].second);
  }

  const std::vector<std::pair<std::string_view, std::string_view>> shortcuts = {
      {"optionSpace", "\u2325 Space"},
      {"doubleRightCmd", "Right \u2318 \u00d7 2"},
      {"ctrlShiftSpace", "\u2303\u21e7 Space"},
      {"doubleRightOption", "Right \u2325 \u00d7 2"},
      {"ctrlOptionSpace", "\u2303\u2325 Space"},
      {"optionShiftS", "\u2325\u21e7 S"},
      {"f5", "F5"},
  };
  ASSERT_EQ(allCases<Shortcut>().size(), shortcuts.size());
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    EXPECT_EQ(rawValue(allCases<Shortcut>()[i]), shortcuts[i].first);
    EXPECT_EQ(title(allCases<Shortcut>()[i]), shortcuts[i].second);
  }
}

TEST(PreferencesTest, ParsingARawValueIsExactAndCaseSensitive) {
  EXPECT_EQ(choiceFromRawValue<Model>("large-v3_turbo"), Model::largeTurbo);
  EXPECT_EQ(choiceFromRawValue<Language>("auto"), Language::automatic);
  EXPECT_EQ(choiceFromRawValue<Shortcut>("f5"), Shortcut::f5);
  // Each text is wrong for all four types, including the one it resembles: "F5" is the title where
  // "f5" is the raw value, "largeTurbo" is the name used in the code, and "auto " ends in a space.
  // Nothing is trimmed or folded to lower case, and the empty text matches no case.
  for (std::string_view bad : {"Base", "LIVE", "english", "F5", "", "auto ", "largeTurbo"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(choiceFromRawValue<Model>(bad));
    EXPECT_FALSE(choiceFromRawValue<Mode>(bad));
    EXPECT_FALSE(choiceFromRawValue<Language>(bad));
    EXPECT_FALSE(choiceFromRawValue<Shortcut>(bad));
  }
}

}  // namespace
}  // namespace quillo

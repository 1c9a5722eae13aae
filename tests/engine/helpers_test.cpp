/*
 * Pins the text, rounding, path, glob and process-information helpers with small tables of inputs
 * and expected results. No fixture or mutable state is shared, so the tests can run in any order.
 * The table-driven loops stream the input text after the check, because their rows share one
 * source line and a failure would otherwise not say which row broke. Some expectations depend on
 * the machine: the path test builds its values from the home and current directories, and the
 * process tests need a Linux kernel.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/process_info.h"
#include "engine/core/text_helpers.h"
#include "platform/paths.h"

namespace engine {
namespace {

// The count is an upper limit: "abc..." with 2 keeps one dot, with 5 it stops after the three that
// exist, and zero or a negative count removes nothing. Matching works on whole characters under
// canonical equivalence. A byte-wise suffix comparison would remove nothing from the last row,
// where the text holds the precomposed letter and the argument holds letter plus mark.
TEST(TextHelpers, TrimmingFromEnd) {
  struct Case {
    const char* text;
    const char* character;
    std::int64_t count;
    const char* expected;
  };
  const Case cases[] = {
      {"abc...", ".", 2, "abc."},
      {"abc...", ".", 5, "abc"},
      {"...", ".", 5, ""},
      {"abc..", ".", 0, "abc.."},
      {"abc..", ".", -1, "abc.."},
      {"", ".", 3, ""},
      {"cafe\u0301\u0301", "e\u0301", 1, "cafe\u0301\u0301"},  // last character is e + two marks
      {"ab\u00e9\u00e9", "e\u0301", 5, "ab"},                  // canonically equal characters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmingFromEnd(c.text, c.character, c.count), c.expected) << c.text;
  }
}

TEST(TextHelpers, TrimmingSpecialTokenCharacters) {
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|en|>"), "en");
  // Stripping works on single characters from both ends and stops at the first other one, so the
  // same characters between "a" and "b" survive.
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|a<|>b|>"), "a<|>b");
  EXPECT_EQ(trimmingSpecialTokenCharacters("<||>"), "");
  EXPECT_EQ(trimmingSpecialTokenCharacters("plain"), "plain");
}

TEST(TextHelpers, Normalized) {
  EXPECT_EQ(normalized("Hello, World - Again!"), "hello world again");
  // A hyphen becomes a space, but an em dash is dropped without one, which joins the words on
  // either side. Runs of white space then shrink to one space, and the ends are trimmed.
  EXPECT_EQ(normalized("  Ünïcode—dash «quoted»  \n"), "ünïcodedash quoted");
  EXPECT_EQ(normalized("state-of-the-art"), "state of the art");
  EXPECT_EQ(normalized(""), "");
}

TEST(TextHelpers, MatchingGlobKeepsOrder) {
  std::vector<std::string> names = {"b.mlmodelc", "config.json", "a.mlmodelc", "x/y.mlmodelc"};
  // The star also crosses a slash, so "x/y.mlmodelc" matches. Results keep the input order and are
  // not sorted.
  EXPECT_EQ(matching(names, "*.mlmodelc"),
            (std::vector<std::string>{"b.mlmodelc", "a.mlmodelc", "x/y.mlmodelc"}));
  EXPECT_EQ(matching(names, "config.json"), std::vector<std::string>{"config.json"});
  // An unclosed bracket is a malformed pattern; it gives an empty result instead of an exception.
  EXPECT_TRUE(matching(names, "[").empty());
}

TEST(TextHelpers, Rounded) {
  // Ties go away from zero: 2.5 becomes 3 and -0.25 becomes -0.3, where rounding to even would
  // give 2 and -0.2. Negative digits round left of the decimal point, so -2 turns 1234.5 into
  // 1200.
  EXPECT_EQ(rounded(3.14159f, 2), 3.14f);
  EXPECT_EQ(rounded(2.5f, 0), 3.0f);
  EXPECT_EQ(rounded(-0.25f, 1), -0.3f);
  EXPECT_EQ(rounded(1234.5f, -2), 1200.0f);
}

TEST(TextHelpers, ResolveAbsolutePath) {
  std::string home = platform::homeDirectory().string();
  EXPECT_EQ(resolveAbsolutePath("~/Models"), home + "/Models");
  EXPECT_EQ(resolveAbsolutePath("/abs/path"), "/abs/path");
  std::string current = std::filesystem::current_path().string();
  // The root directory already ends with a slash, so adding another would break the expected value
  // there.
  if (!current.ends_with("/")) current += "/";
  EXPECT_EQ(resolveAbsolutePath("Models"), current + "Models");
  // Relative input is only prefixed; dot segments stay as written.
  EXPECT_EQ(resolveAbsolutePath("./a/../b"), current + "./a/../b");
}

TEST(TextHelpers, ContainsComparesStartOnly) {
  TranscriptionSegment a;
  a.start = 1.5f;
  a.text = "one";
  // Copies keep the other fields equal, so each expectation below turns on the one field that
  // changes.
  TranscriptionSegment b = a;
  b.text = "two";
  TranscriptionSegment c = a;
  c.start = 2;
  EXPECT_TRUE(contains({a}, b));
  EXPECT_FALSE(contains({a}, c));
  EXPECT_FALSE(contains({}, a));
}

TEST(TextHelpers, ToOptionalArraysKeepsOrderAndLength) {
  auto result = std::make_shared<TranscriptionResult>("x", std::vector<TranscriptionSegment>{},
                                                      "en", TranscriptionTimings{});
  // One success, one failure and one empty success. The failure must become an empty optional in
  // its own slot, while the empty success stays an engaged optional holding an empty list, so
  // callers can tell the two apart.
  std::vector<base::TaskResult<TranscriptionResults>> outcomes;
  outcomes.emplace_back(TranscriptionResults{result});
  outcomes.emplace_back(std::make_exception_ptr(std::runtime_error("bad")));
  outcomes.emplace_back(TranscriptionResults{});
  auto values = toOptionalArrays(outcomes);
  ASSERT_EQ(values.size(), 3u);
  ASSERT_TRUE(values[0].has_value());
  EXPECT_EQ((*values[0])[0]->text(), "x");
  EXPECT_FALSE(values[1].has_value());
  ASSERT_TRUE(values[2].has_value());
  EXPECT_TRUE(values[2]->empty());
}

TEST(TextHelpers, DominantLanguageByScript) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // Han text without kana or Cantonese markers counts as "zh". Latin and Cyrillic text gives no
  // answer, and a single Han character in a long English sentence is not enough to decide.
  const Case cases[] = {
      {"こんにちは世界", "ja"}, {"日本語のテキストです。", "ja"},
      {"你好，世界", "zh"},     {"我哋喺度食緊飯", "yue"},
      {"佢嘅書", "yue"},        {"嘅のです", "ja"},  // kana decides before Cantonese markers
      {"สวัสดีครับ", "th"},        {"ສະບາຍດີ", "lo"},
      {"မင်္ဂလာပါ", "my"},        {"Hello world", std::nullopt},
      {"Привет", std::nullopt}, {"123 !?", std::nullopt},
      {"", std::nullopt},       {"A long English sentence with one 字", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dominantLanguage(c.text), c.expected) << c.text;
}

TEST(ProcessInfo, TextStopsAtTheFirstZeroAndNeverReadsPastTheBuffer) {
  const char withZero[] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(internal::textUpToFirstZero(withZero, sizeof withZero), "ab");
  const char noZero[] = {'x', 'y', 'z'};  // no terminator: stop at the buffer's end
  EXPECT_EQ(internal::textUpToFirstZero(noZero, sizeof noZero), "xyz");
  EXPECT_EQ(internal::textUpToFirstZero(nullptr, 0), "");
  // The byte 0xff cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  const char invalid[] = {'a', static_cast<char>(0xff), '\0'};
  EXPECT_EQ(internal::textUpToFirstZero(invalid, sizeof invalid), "a\xEF\xBF\xBD");
}

TEST(ProcessInfo, KernelParametersAndCpuFields) {
  EXPECT_EQ(ProcessInfo::stringFromSysctl("kernel.ostype"), "Linux");
  EXPECT_EQ(ProcessInfo::stringFromSysctl("no.such.parameter"), "");
  // A name that climbs out with ".." is answered like an unknown parameter, with empty text and
  // not a file's content.
  EXPECT_EQ(ProcessInfo::stringFromSysctl("../../etc/passwd"), "");
  // The key contains a space and is followed by a tab, so the lookup has to split at the colon and
  // trim, not split at white space.
  EXPECT_EQ(internal::cpuInfoField("vendor_id\t: GenuineIntel\ncpu family\t: 6\n", "cpu family"),
            "6");
  EXPECT_EQ(internal::cpuInfoField("a: 1\n", "missing"), "");
  EXPECT_EQ(ProcessInfo::hwModel(), ProcessInfo::hwModel());  // cached, never throws
  EXPECT_NE(ProcessInfo::threads(), "0");
}

}  // namespace
}  // namespace engine

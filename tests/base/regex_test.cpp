#include "base/regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Regex, GroupThatDidNotTakePartHasNoRange) {
  const Regex re(R"((\d+)(x)?(y*))");
  const std::string subject = "a12b";
  const auto m = re.firstMatch(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range, (TextRange{1, 3}));
  ASSERT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->group(subject, 1), "12");
  EXPECT_EQ(m->groups[2], std::nullopt);       // did not take part
  EXPECT_EQ(m->groups[3], (TextRange{3, 3}));  // took part, matched nothing
  EXPECT_EQ(m->group(subject, 3), "");
  EXPECT_EQ(m->group(subject, 2), std::nullopt);
  EXPECT_EQ(m->group(subject, 9), std::nullopt);
  EXPECT_EQ(re.captureGroupCount(), 3u);
}

TEST(Regex, OffsetsAreUtf8Bytes) {
  const Regex re("b+");
  const std::string subject =
      "\xC3\xA9\xF0\x9F\x91\x8B"
      "bb";  // é 👋 bb
  const auto m = re.firstMatch(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range, (TextRange{6, 8}));
}

TEST(Regex, AllMatchesWithGroups) {
  const Regex re(R"((\w)(\d)?)");
  const std::string subject = "a1 b c3";
  const auto all = re.matches(subject);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].group(subject, 2), "1");
  EXPECT_EQ(all[1].groups[2], std::nullopt);
  EXPECT_EQ(all[2].range, (TextRange{5, 7}));
}

TEST(Regex, EmptyMatchesAdvance) {
  const Regex re("x*");
  EXPECT_EQ(re.matches("ab").size(), 3u);
  EXPECT_EQ(re.replaceAll("ab", "-"), "-a-b-");
}

TEST(Regex, RangeLimitsWhereMatchesStartAndEnd) {
  const Regex re(R"(\d+)");
  const std::string subject = "12 345 6789";
  auto m = re.firstMatch(subject, TextRange{4, 9});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range, (TextRange{4, 6}));  // starts inside, not at the earlier "12"
  m = re.firstMatch(subject, TextRange{7, 9});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->range, (TextRange{7, 9}));  // may not run past the range's end
  EXPECT_FALSE(re.firstMatch(subject, TextRange{2, 3}));
  EXPECT_FALSE(re.firstMatch(subject, TextRange{50, 60}));  // past the end: no match, no crash
  EXPECT_FALSE(re.firstMatch(subject, TextRange{5, 2}));
  EXPECT_EQ(re.matches(subject, TextRange{0, 6}).size(), 2u);
  // The range's start anchors ^, as with a sub-string.
  EXPECT_TRUE(Regex("^3").firstMatch(subject, TextRange{3, 6}));
}

TEST(Regex, ReplacementTemplates) {
  const Regex re(R"((\d)(x)?)");
  struct Case {
    const char* tmpl;
    const char* result;
  };
  const Case cases[] = {
      {"<$1>", "a<1>b<2>"}, {"[$2]", "a[x]b[]"},  // a non-participating group inserts nothing
      {"$0$0", "a1x1xb22"}, {"\\$1", "a$1b$1"},
      {"\\\\", "a\\b\\"},   {"$12", "a12b22"},  // only two groups: "$1" then "2"
      {"$9", "a$9b$9"},                         // names no group: literal
      {"$", "a$b$"},        {"cost $ 5", "acost $ 5bcost $ 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(re.replaceAll("a1xb2", c.tmpl), c.result) << c.tmpl;
}

TEST(Regex, EscapedPatternMatchesOnlyItself) {
  const std::string literals[] = {"a.b*c", "(x|y)?[z]{2}", "\\d$^", "cost: $5 + 10%",
                                  "a b#c", "tab\there",    "-/&~"};
  for (const auto& literal : literals) {
    for (bool comments : {false, true}) {
      RegexOptions options;
      options.allowCommentsAndWhitespace = comments;
      const Regex re(Regex::escapedPattern(literal), options);
      const std::string subject = "<<" + literal + ">>";
      const auto m = re.firstMatch(subject);
      ASSERT_TRUE(m) << literal;
      EXPECT_EQ(m->range, (TextRange{2, 2 + literal.size()})) << literal;
    }
  }
  EXPECT_FALSE(Regex(Regex::escapedPattern("a.c")).isMatch("abc"));
}

TEST(Regex, EscapedTemplateInsertsItselfLiterally) {
  const Regex re("x");
  EXPECT_EQ(re.replaceAll("axb", Regex::escapedTemplate("$1\\n")), "a$1\\nb");
}

TEST(Regex, OptionsChangeMatching) {
  RegexOptions ci;
  ci.caseInsensitive = true;
  EXPECT_TRUE(Regex("HELLO", ci).isMatch("say hello"));
  EXPECT_FALSE(Regex("HELLO").isMatch("say hello"));
  RegexOptions lines;
  lines.anchorsMatchLines = true;
  EXPECT_EQ(Regex("^b", lines).matches("a\nb").size(), 1u);
  EXPECT_EQ(Regex("^b").matches("a\nb").size(), 0u);
  RegexOptions dotAll;
  dotAll.dotMatchesLineSeparators = true;
  EXPECT_TRUE(Regex("a.b", dotAll).isMatch("a\nb"));
  EXPECT_FALSE(Regex("a.b").isMatch("a\nb"));
}

TEST(Regex, UnicodePropertiesFromTheByteLevelSplitPattern) {
  const Regex re(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  const std::string subject = "I'm caf\xC3\xA9 42!!  x";
  std::string joined;
  std::vector<std::string> pieces;
  for (const auto& m : re.matches(subject)) {
    pieces.emplace_back(subject.substr(m.range.begin, m.range.size()));
    joined += pieces.back();
  }
  EXPECT_EQ(joined, subject);
  EXPECT_EQ(pieces, (std::vector<std::string>{"I", "'m", " caf\xC3\xA9", " 42", "!!", " ", " x"}));
}

TEST(Regex, InvalidPatternIsAClearError) {
  for (const char* bad : {"(", "[a-", "a{2,1}", "*", "\\", "(?<name"}) {
    try {
      Regex re(bad);
      ADD_FAILURE() << "compiled: " << bad;
    } catch (const RegexError& e) {
      EXPECT_NE(std::string(e.what()).find("invalid regular expression"), std::string::npos);
    }
  }
  EXPECT_THROW(Regex("a\xFF("), RegexError);
}

TEST(Regex, IllFormedSubjectDoesNotCrash) {
  const Regex re(".");
  const std::string subject =
      "a\xFF\xE2\x82"
      "b";
  const auto all = re.matches(subject);
  ASSERT_FALSE(all.empty());
  for (const auto& m : all) EXPECT_LE(m.range.end, subject.size());
  EXPECT_EQ(all.back().range.end, subject.size());
}

TEST(Regex, SharedBetweenThreads) {
  const Regex re(R"((\w+)@(\w+))");
  std::atomic<int> wrong{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const auto all = re.matches("a@b c@d e@f");
        if (all.size() != 3 || all[2].range != TextRange{8, 11}) ++wrong;
      }
    });
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Regex, CopiesAndMovesStayUsable) {
  Regex a("b");
  Regex b = a;
  Regex c = std::move(a);
  EXPECT_TRUE(b.isMatch("abc"));
  EXPECT_TRUE(c.isMatch("abc"));
  EXPECT_EQ(c.pattern(), "b");
  a = c;  // a moved-from regex can be assigned again
  EXPECT_TRUE(a.isMatch("b"));
}

TEST(Regex, RunawayMatchesTimeOut) {
  // Nested quantifiers backtrack exponentially; the second pattern never returns without a
  // limit. Both fail with a time-out that names the pattern.
  const std::pair<const char*, std::string> cases[] = {{"(a+)+b", std::string(28, 'a')},
                                                       {"(a*)*?c|x", "x"}};
  for (const auto& [pattern, subject] : cases) {
    const Regex re(pattern);
    try {
      const auto match = re.firstMatch(subject);
      // Finishing is fine too, as long as the answer is right.
      if (std::string_view(pattern) == "(a*)*?c|x") {
        ASSERT_TRUE(match);
        EXPECT_EQ(match->range, (TextRange{0, 1}));
      } else {
        ADD_FAILURE() << pattern << " finished";
      }
    } catch (const RegexTimeoutError& error) {
      EXPECT_EQ(error.what(),
                "regular expression '" + std::string(pattern) + "' took too long to match");
    }
  }
}

// Each match of "(a+)+b|x" over a run of fifteen "a" and an "x" backtracks well below the
// per-match limit, but a pass over many such runs adds up: the pass's budget stops it.
TEST(RegexBudget, BoundsAWholePassNotJustEachMatch) {
  const Regex re("(a+)+b|x");
  std::string hostile;
  for (int i = 0; i < 150; ++i) hostile.append(15, 'a').push_back('x');
  const std::string expected = "regular expression '(a+)+b|x' took too long over the whole text";
  const auto expectSpent = [&](const auto& pass) {
    try {
      pass();
      ADD_FAILURE() << "the pass finished";
    } catch (const RegexTimeoutError& error) {
      EXPECT_EQ(error.what(), expected);
    }
  };
  expectSpent([&] { re.matches(hostile); });
  expectSpent([&] { re.replaceAll(hostile, "y"); });
  expectSpent([&] {
    RegexSearch search(re, hostile);
    for (auto m = search.find(0); m; m = search.find(m->range.end)) {
    }
  });
  // A few such runs fit in the budget.
  EXPECT_EQ(re.matches(hostile.substr(0, 16 * 5)).size(), 5u);

  // A real split pattern over a large text stays far inside its budget.
  const Regex split(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  std::string text;
  std::size_t repeats = 0;
  for (; text.size() < 2'000'000; ++repeats) text += "Hello world, it's 42 nice   days!\n";
  EXPECT_EQ(split.matches(text).size(), repeats * 11);
}

// Matching "()" a thousand times over is quick for the engine, but every match hands back a
// thousand group ranges: reading them spends the pass's budget, so a pass over 8 KB (eight
// million ranges) is refused as it goes, whichever call makes it.
TEST(RegexBudget, ReadingGroupsSpendsIt) {
  std::string groups;
  for (int i = 0; i < 1000; ++i) groups += "()";
  const Regex re(groups);
  const std::string text(8192, 'a');
  EXPECT_THROW(re.replaceAll(text, "$1"), RegexTimeoutError);
  EXPECT_THROW(re.forEachMatch(text, [](RegexMatch&&) {}), RegexTimeoutError);
  // A short text fits: an empty match before every "a" and one at the end.
  std::string expected = "-";
  for (int i = 0; i < 100; ++i) expected += "a-";
  EXPECT_EQ(re.replaceAll(text.substr(0, 100), "-"), expected);
}

// One open budget is shared by every call on its thread, and one opened inside it changes
// nothing; without it each call has a budget of its own.
TEST(RegexBudget, AnOpenBudgetIsSharedByTheCallsOfItsThread) {
  const Regex re("(a+)+b|x");
  std::string runs;
  for (int i = 0; i < 20; ++i) runs.append(15, 'a').push_back('x');  // a few hundred units
  for (int call = 0; call < 8; ++call) EXPECT_EQ(re.matches(runs).size(), 20u);
  {
    const RegexBudget budget(runs.size());
    const RegexBudget inner(100'000'000);
    EXPECT_THROW(
        {
          for (int call = 0; call < 8; ++call) re.matches(runs);
        },
        RegexTimeoutError);
    // Spent is spent, for every later call inside the budget that does real work.
    EXPECT_THROW(re.matches(runs), RegexTimeoutError);
  }
  EXPECT_EQ(re.matches(runs).size(), 20u);
  EXPECT_EQ(RegexBudget::unitsFor(0), kRegexPassBaseUnits);
  EXPECT_EQ(RegexBudget::unitsFor(kRegexBytesPerUnit * 3), kRegexPassBaseUnits + 3);
}

// The pass's time is the matching thread's CPU time: a thread that sleeps (or waits for a
// busy machine) keeps its budget, one that works spends it.
TEST(RegexBudget, TimeIsTheThreadsCpuTimeNotTheWallClock) {
  const Regex re("x");
  const std::string text(64, 'x');  // enough finds that the clock is read
  constexpr std::chrono::milliseconds kCpuTime{50};
  const internal::FixedRegexBudget budget(1'000'000, kCpuTime);
  EXPECT_EQ(re.matches(text).size(), text.size());  // the pass's time starts
  std::this_thread::sleep_for(kCpuTime * 4);
  EXPECT_EQ(re.matches(text).size(), text.size());

  const auto start = ThreadCpuClock::now();
  volatile std::uint64_t sink = 0;
  while (ThreadCpuClock::now() - start <= kCpuTime) sink = sink + 1;
  try {
    re.matches(text);
    ADD_FAILURE() << "the pass finished after its CPU time was spent";
  } catch (const RegexTimeoutError& error) {
    EXPECT_EQ(error.what(),
              std::string("regular expression 'x' took too long over the whole text"));
  }
}

TEST(RegexSearch, RestartsAnywhere) {
  const Regex re("b*");
  const std::string text = "abba";
  RegexSearch search(re, text);
  EXPECT_EQ(search.find(0)->range, (TextRange{0, 0}));
  EXPECT_EQ(search.find(1)->range, (TextRange{1, 3}));
  EXPECT_EQ(search.find(4)->range, (TextRange{4, 4}));
  EXPECT_EQ(search.find(5), std::nullopt);
  EXPECT_EQ(search.find(0)->range, (TextRange{0, 0}));
}

}  // namespace
}  // namespace base

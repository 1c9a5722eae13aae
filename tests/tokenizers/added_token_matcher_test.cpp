#include "tokenizers/added_token_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf.h"
#include "tokenizers/string_split.h"
#include "tokenizers/work_counters.h"

namespace tokenizers {
namespace {

using Strings = std::vector<std::string>;

TEST(AddedTokenMatcher, LongestContentFirstByCharactersStable) {
  const auto matcher =
      AddedTokenMatcher::make({{"<a>"}, {"<ab>", true, false}, {"[x]"}, {"", false, false}});
  ASSERT_TRUE(matcher);
  EXPECT_EQ(matcher->pattern(), R"(\s*(\<ab\>)|(\<a\>)|(\[x\]))");
  EXPECT_EQ(matcher->sections("<ab>"), Strings{"<ab>"});
  EXPECT_EQ(matcher->sections("q  <ab>[x]<a>"), (Strings{"q", "<ab>", "[x]", "<a>"}));
  EXPECT_EQ(matcher->sections(""), Strings{""});
  EXPECT_EQ(matcher->sections("plain"), Strings{"plain"});
  EXPECT_EQ(AddedTokenMatcher::make({{""}}), std::nullopt);
}

TEST(AddedTokenMatcher, RegexWhitespaceIsTheWhiteSpaceProperty) {
  const base::Regex whitespace(R"(^\s$)");
  for (char32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    base::appendUtf8(text, c);
    ASSERT_EQ(whitespace.isMatch(text), base::isWhitespace(c)) << static_cast<std::uint32_t>(c);
  }
}

// Random token sets and texts over a small alphabet: the trie scan gives the regular
// expression's sections and match ranges.
TEST(AddedTokenMatcher, ScanMatchesRegularExpression) {
  std::mt19937 random(1612);
  const std::vector<std::string> alphabet = {"a",  "b",  "<",      ">",      " ",
                                             "\t", "\n", "\u00e9", "\u3000", "|"};
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  const auto randomText = [&](std::size_t maxLength) {
    std::uniform_int_distribution<std::size_t> length(0, maxLength);
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += alphabet[letter(random)];
    return text;
  };
  // Long runs of mixed white space between short stretches of text, so lstrip tokens are
  // sought far into a run and plain tokens that start with white space cut it up.
  const std::vector<std::string> whitespace = {" ", "\t", "\n", "\u3000"};
  std::uniform_int_distribution<std::size_t> space(0, whitespace.size() - 1);
  const auto textWithRuns = [&] {
    std::uniform_int_distribution<int> runs(1, 3);
    std::uniform_int_distribution<std::size_t> runLength(50, 300);
    std::string text;
    for (int n = runs(random); n > 0; --n) {
      for (std::size_t k = runLength(random); k > 0; --k) text += whitespace[space(random)];
      text += randomText(6);
    }
    return text;
  };
  std::bernoulli_distribution flag(0.3);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<AddedTokenEntry> entries;
    std::uniform_int_distribution<int> count(1, 6);
    for (int n = count(random); n > 0; --n)
      entries.push_back({randomText(4), flag(random), flag(random)});
    const auto matcher = AddedTokenMatcher::make(entries);
    if (!matcher) continue;
    const base::Regex regex(matcher->pattern());
    // The expression itself is quadratic in a run's length, so long runs are rarer.
    const int samples = trial % 4 == 0 ? 21 : 20;
    for (int sample = 0; sample < samples; ++sample) {
      const std::string text = sample < 20 ? randomText(40) : textWithRuns();
      const std::vector<base::RegexMatch> expected = regex.matches(text);
      const auto found = matcher->matches(text);
      ASSERT_EQ(found.size(), expected.size()) << matcher->pattern() << " on [" << text << "]";
      for (std::size_t i = 0; i < found.size(); ++i) {
        ASSERT_EQ(found[i].range, expected[i].range) << matcher->pattern() << " [" << text << "]";
      }
      ASSERT_EQ(matcher->sections(text), split(text, regex))
          << matcher->pattern() << " on [" << text << "]";
    }
  }
}

// An lstrip token after a long run of spaces, and a plain token made of white space that
// cuts the run into many matches: each position of the run is searched a bounded number of
// times, so the trie walks grow linearly with the run (searching the rest of the run anew
// from every match would make them grow as its square).
TEST(AddedTokenMatcher, LongWhitespaceRunBeforeAnLstripToken) {
  const auto matcher = AddedTokenMatcher::make({{"<s>", true, false}, {"    x"}, {"    "}});
  ASSERT_TRUE(matcher);
  const auto walksFor = [&](std::size_t run) {
    std::string text = "a";
    text.append(run, ' ').append("<s>b");
    const base::internal::WorkCount counted;
    const auto found = matcher->matches(text);
    // Every four spaces are the plain token; the lstrip token takes the two spaces left over.
    EXPECT_EQ(found.size(), run / 4 + 1);
    EXPECT_EQ(found.front().range, (base::TextRange{1, 5}));
    EXPECT_EQ(found.back().range, (base::TextRange{run - 1, run + 4}));
    EXPECT_EQ(found.back().content, (base::TextRange{run + 1, run + 4}));
    return counted[internal::kTrieWalks];
  };
  // Runs of 4k + 2 spaces, the second four times the first.
  constexpr std::size_t kRun = 2002;
  const std::size_t small = walksFor(kRun);
  const std::size_t large = walksFor(4 * kRun - 6);
  EXPECT_LE(small, 3 * kRun);
  EXPECT_LE(large, 4 * small);
}

}  // namespace
}  // namespace tokenizers

// forceescape, safe, striptags, format, wordwrap.

#include "templates/filter_test_support.h"

namespace templates::testing {
namespace {

// Null is passed as a value of its own here, and safe must hand it back as none instead of turning
// it into text.
const Value kNull = Value::null();

// The ampersand goes first because the other replacements write ampersands themselves: done later,
// "<" would become "&lt;" and then "&amp;lt;". Text that is already escaped is escaped again.
TEST(MarkupFilters, ForceescapeEscapesFiveCharactersAmpersandFirst) {
  // The last row shows the kind check coming before binding: a number gives '' even with an
  // unknown keyword.
  expectCases({
      {"forceescape", {Value("a < b & c")}, {}, "'a &lt; b &amp; c'"},
      {"forceescape", {Value("\"x\" 'y' >")}, {}, "'&#34;x&#34; &#39;y&#39; &gt;'"},
      {"forceescape", {Value("&amp;")}, {}, "'&amp;amp;'"},
      {"forceescape", {Value(5)}, {}, "''"},
      {"forceescape", {Value(5)}, keywords({{"x", 1}}), "''"},
  });
  EXPECT_EQ(show(Filters::forceescape({}, {}, nullptr)), "''");
}

TEST(MarkupFilters, SafeReturnsItsValue) {
  expectCases({
      {"safe", {Value(5)}, {}, "5"},
      {"safe", {kNull}, {}, "none"},
      {"safe", {Value("<b>")}, {}, "'<b>'"},
  });
  EXPECT_EQ(show(Filters::safe({}, {}, nullptr)), "''");
  // Returning the value as it is does not skip binding, so an unknown keyword still fails for a
  // number.
  EXPECT_EQ(failure("safe", {Value(5)}, keywords({{"x", 1}})),
            "Unexpected keyword argument 'x' for filter.");
}

// A tag runs from "<" to the next ">" with at least one character between, line breaks included.
// In "a<<b>c" it starts at the first "<", so "<<b>" goes and "ac" is left. White space is
// collapsed and trimmed as well, Unicode spaces included, while entities are left alone.
TEST(MarkupFilters, StriptagsRemovesTagsAndCollapsesWhiteSpace) {
  expectCases({
      {"striptags", {Value("<p>Hello</p>\n\n  <b>World</b> ")}, {}, "'Hello World'"},
      {"striptags", {Value("a<b")}, {}, "'a<b'"},
      {"striptags", {Value("<>")}, {}, "'<>'"},
      {"striptags", {Value("x &amp; y")}, {}, "'x &amp; y'"},
      {"striptags", {Value("<a\nhref='x'>link</a>")}, {}, "'link'"},
      {"striptags", {Value("a<<b>c")}, {}, "'ac'"},
      {"striptags", {Value("\u3000a\u2028b\u00A0")}, {}, "'a b'"},
      {"striptags", {Value(7)}, {}, "''"},
  });
}

// Arguments fill each %s from left to right. A %s without an argument stays in the text, and
// surplus arguments are dropped.
TEST(MarkupFilters, FormatSubstitutesPercentS) {
  // "%%" and "%d" are plain text that uses up no argument, so in "100%% %d %s" the 1 lands on the
  // %s.
  expectCases({
      {"format", {Value("%s and %s"), Value("a"), Value("b")}, {}, "'a and b'"},
      {"format", {Value("%s and %s"), Value("a")}, {}, "'a and %s'"},
      {"format", {Value("100%% %d %s"), Value(1)}, {}, "'100%% %d 1'"},
      {"format", {Value("50%"), Value(1)}, {}, "'50%'"},
      {"format", {Value("%s")}, {}, "'%s'"},
      {"format", {Value(5), Value("x")}, {}, "5"},
      {"format", {Value("%s"), list({1, "a"})}, {}, "'[1, 'a']'"},
      {"format", {Value("%s%s"), Value("a"), Value("b"), Value("c")}, {}, "'ab'"},
      // Nothing is bound without format arguments, so the keyword goes unnoticed.
      {"format", {Value("%s")}, keywords({{"x", 1}}), "'%s'"},
  });
  EXPECT_EQ(show(Filters::format({}, {}, nullptr)), "''");
  // With one format argument present the keywords are bound, and the same stray keyword is now an
  // error.
  EXPECT_EQ(failure("format", {Value("%s"), Value(1)}, keywords({{"x", 1}})),
            "Unexpected keyword argument 'x' for filter.");
}

// A word joins the line while the line, one space and the word fit the width. At width 10 "The
// quick" takes 9, and " brown" would make it 15, so a new line starts.
TEST(MarkupFilters, WordwrapWrapsGreedily) {
  // Hyphens are break points unless switched off: at width 6 the pieces are "well-", "known-" and
  // "fact", otherwise the word is cut every 6 characters. Blank lines disappear. The accented row
  // is 7 characters but 12 code points, so it stays on one line only when characters are counted.
  expectCases({
      {"wordwrap", {Value("The quick brown fox"), Value(10)}, {}, "'The quick\nbrown fox'"},
      {"wordwrap", {Value("abcdefghij"), Value(4)}, {}, "'abcd\nefgh\nij'"},
      {"wordwrap",
       {Value("abcdefghij"), Value(4)},
       keywords({{"break_long_words", false}}),
       "'abcdefghij'"},
      {"wordwrap", {Value("well-known-fact"), Value(6)}, {}, "'well-\nknown-\nfact'"},
      {"wordwrap",
       {Value("well-known-fact"), Value(6)},
       keywords({{"break_on_hyphens", false}}),
       "'well-k\nnown-f\nact'"},
      {"wordwrap", {Value("a\n\nb")}, {}, "'a\nb'"},
      {"wordwrap", {Value("a\r\nb")}, {}, "'a\nb'"},
      {"wordwrap", {Value("   ")}, {}, "''"},
      {"wordwrap",
       {Value("aa bb cc"), Value(5)},
       keywords({{"wrapstring", "<br>"}}),
       "'aa bb<br>cc'"},
      {"wordwrap", {Value("aa bb"), Value("7")}, {}, "'aa bb'"},
      {"wordwrap",
       {Value("e\u0301e\u0301e\u0301e\u0301e\u0301 x"), Value(7)},
       {},
       "'e\u0301e\u0301e\u0301e\u0301e\u0301 x'"},
      // A trailing hyphen leaves an empty piece, which adds one space when it fits.
      {"wordwrap", {Value("ab-"), Value(2)}, {}, "'ab\n- '"},
      {"wordwrap", {Value("xy abc-"), Value(3)}, {}, "'xy\nabc\n- '"},
      {"wordwrap", {Value(3)}, {}, "''"},
  });
}

// A width below 1 cannot cut pieces shorter than a character: the pieces are single
// characters and the wrap ends.
TEST(MarkupFilters, WordwrapBelowWidthOneCutsSingleCharacters) {
  // With break_long_words off, a width of 0 still leaves words whole, one per line.
  expectCases({
      {"wordwrap", {Value("abc de"), Value(0)}, {}, "'a\nb\nc\nd\ne'"},
      {"wordwrap", {Value("ab"), Value(-5)}, {}, "'a\nb'"},
      {"wordwrap", {Value("ab cd"), Value(0)}, keywords({{"break_long_words", false}}), "'ab\ncd'"},
  });
}

}  // namespace
}  // namespace templates::testing

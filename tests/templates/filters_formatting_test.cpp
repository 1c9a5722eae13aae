// filesizeformat, xmlattr, string, trim, escape/e, tojson, abs, capitalize, center, float,
// int, list.

#include <cmath>
#include <limits>

#include "templates/filter_test_support.h"

namespace templates::testing {
namespace {

// Default construction gives the undefined value, which is distinct from the null below. In this
// file xmlattr drops entries holding either, string turns both into empty text, and tojson writes
// undefined as null.
const Value kUndefined;
const Value kNull = Value::null();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FormattingFilters, FilesizeformatWritesUnits) {
  // A row holds the filter name, the positional arguments with the filtered value first, the
  // keywords, and the text show() must give. That text has single quotes around strings, which
  // tells the string '5' from the number 5.
  expectCases({
      {"filesizeformat", {Value(0)}, {}, "'0 Bytes'"},
      {"filesizeformat", {Value(1)}, {}, "'1 Bytes'"},
      {"filesizeformat", {Value(999)}, {}, "'999 Bytes'"},
      {"filesizeformat", {Value(0.5)}, {}, "'0 Bytes'"},
      {"filesizeformat", {Value(-5.7)}, {}, "'-5 Bytes'"},
      {"filesizeformat", {Value(1000)}, {}, "'1.0 kB'"},
      {"filesizeformat", {Value(1500)}, {}, "'1.5 kB'"},
      {"filesizeformat", {Value(999999)}, {}, "'1000.0 kB'"},
      {"filesizeformat", {Value(1e27)}, {}, "'1000.0 YB'"},
      {"filesizeformat", {Value(1023), true}, {}, "'1023 Bytes'"},
      {"filesizeformat", {Value(1024), true}, {}, "'1.0 KiB'"},
      {"filesizeformat", {Value(1048576)}, keywords({{"binary", true}}), "'1.0 MiB'"},
      {"filesizeformat", {Value("100")}, {}, "''"},
      // Sizes with no such text form.
      {"filesizeformat", {Value(kInfinity)}, {}, "''"},
      {"filesizeformat", {Value(kNaN)}, {}, "''"},
      {"filesizeformat", {Value(-1e30)}, {}, "''"},
  });
  // The direct call goes in with no arguments at all, not even a value to filter, and with a null
  // environment.
  EXPECT_EQ(show(Filters::filesizeformat({}, {}, nullptr)), "''");
  // Text alone would give '', so the error shows that keywords are bound before the kind of the
  // value is looked at.
  EXPECT_EQ(failure("filesizeformat", {Value("x")}, keywords({{"y", 1}})),
            "Unexpected keyword argument 'y' for filter.");
}

// Null and undefined entries are dropped before their keys are checked: "a b" with null gives
// empty text, while "a b" with 1 fails. The leading space appears when something was written and
// the second argument is not false.
TEST(FormattingFilters, XmlattrWritesEscapedAttributes) {
  const Value entries = object({{"a", 1}, {"b", kNull}, {"c", "x<y"}});
  // Double quotes become &quot; and apostrophes stay as they are, unlike in escape, which writes
  // &#34; and &#39;. In the last row a value that is not an object returns before binding, so the
  // unknown keyword is not reported.
  expectCases({
      {"xmlattr", {entries}, {}, "' a=\"1\" c=\"x&lt;y\"'"},
      {"xmlattr", {entries, false}, {}, "'a=\"1\" c=\"x&lt;y\"'"},
      {"xmlattr", {object({})}, {}, "''"},
      {"xmlattr", {object({{"q", "\"it's\" & more"}})}, {}, "' q=\"&quot;it's&quot; &amp; more\"'"},
      {"xmlattr", {object({{"a b", kNull}, {"u", kUndefined}})}, {}, "''"},
      {"xmlattr", {Value("x")}, keywords({{"nope", 1}}), "''"},
  });
  EXPECT_EQ(failure("xmlattr", {object({{"a b", 1}})}),
            "Invalid character in XML attribute key: 'a b'");
  // Keys are checked in insertion order and the first bad one ends the filter: "ok" passes, then
  // "x=" is reported before "y/" is reached.
  EXPECT_EQ(failure("xmlattr", {object({{"ok", 1}, {"x=", 2}, {"y/", 3}})}),
            "Invalid character in XML attribute key: 'x='");
}

TEST(FormattingFilters, StringTrimAndCapitalize) {
  // The trim argument is a set of characters, not a prefix: with "xy", "xxhixy" loses two
  // characters at each end. An empty set falls back to white space, which includes U+3000 and
  // U+2028. Capitalize lowers the rest of the text and uses the full mapping for the first
  // character, so one ß becomes two letters.
  expectCases({
      {"string", {kNull}, {}, "''"},
      {"string", {kUndefined}, {}, "''"},
      {"string", {list({"a", "b"})}, {}, "'['a', 'b']'"},
      {"string", {Value(2.0)}, {}, "'2.0'"},
      {"trim", {Value("xxhixy"), Value("xy")}, {}, "'hi'"},
      {"trim", {Value(" \t hi \n")}, keywords({{"chars", ""}}), "'hi'"},
      {"trim", {Value("\u3000hi\u2028")}, {}, "'hi'"},
      {"trim", {Value("ééaé"), Value("é")}, {}, "'a'"},
      {"trim", {Value(5)}, {}, "''"},
      {"capitalize", {Value("hELLO wORLD")}, {}, "'Hello world'"},
      {"capitalize", {Value("ßa")}, {}, "'SSa'"},
      {"capitalize", {Value("")}, {}, "''"},
      {"capitalize", {Value(1)}, {}, "''"},
  });
}

// Both names bind their arguments first and then escape as forceescape does. A number without
// keywords gives '', but the same number with a stray keyword fails, where forceescape would still
// give ''.
TEST(FormattingFilters, EscapeIsForceescapeAfterBinding) {
  expectCases({
      {"escape", {Value("<'\">&")}, {}, "'&lt;&#39;&#34;&gt;&amp;'"},
      {"e", {Value(3)}, {}, "''"},
  });
  EXPECT_EQ(show(Filters::escape({}, {}, nullptr)), "''");
  const ValueDictionary stray = keywords({{"x", 1}});
  for (const char* name : {"escape", "e"}) {
    EXPECT_EQ(failure(name, {Value(3)}, stray), "Unexpected keyword argument 'x' for filter.");
  }
  // The stray keyword is reported even when there is no value, so the shortcut to empty text comes
  // after binding.
  EXPECT_THROW(Filters::escape({}, stray, nullptr), TemplateError);
}

TEST(FormattingFilters, TojsonKeepsInsertionOrderAndEscapesNonAscii) {
  const Value nested =
      object({{"b", list({1, 2.5, true, kNull})}, {"a", object({})}, {"c", list({})}});
  // Entries keep insertion order (b, a, c). The row with indent 4 expects two spaces per level,
  // and empty containers stay on one line; indent 0 keeps the compact form. U+1F600 lies above
  // U+FFFF, so its escape is a surrogate pair: 0xF600 remains after subtracting 0x10000, giving
  // d83d and de00. One NaN inside a list turns the whole result into null, not into [null].
  expectCases({
      {"tojson", {nested}, {}, R"('{"b":[1,2.5,true,null],"a":{},"c":[]}')"},
      {"tojson",
       {nested, Value(4)},
       {},
       "'{\n  \"b\": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n  \"a\": {},\n  \"c\": "
       "[]\n}'"},
      {"tojson", {nested}, keywords({{"indent", 0}}), R"('{"b":[1,2.5,true,null],"a":{},"c":[]}')"},
      {"tojson", {Value("é\U0001F600")}, {}, R"('"\u00e9\ud83d\ude00"')"},
      {"tojson", {Value("é")}, keywords({{"ensure_ascii", false}}), "'\"é\"'"},
      {"tojson", {Value("q\"\\\n\t\x01/")}, {}, R"('"q\"\\\n\t\u0001/"')"},
      {"tojson", {kUndefined}, {}, "'null'"},
      {"tojson", {Value(2.0)}, {}, "'2.0'"},
      {"tojson", {Value(-7)}, {}, "'-7'"},
      // Values JSON cannot hold make the whole encoding fail.
      {"tojson", {list({Value(kNaN)})}, {}, "'null'"},
      {"tojson", {Value(kInfinity)}, {}, "'null'"},
      {"tojson", {applyFilter("attr", {Value("s"), Value("upper")})}, {}, "'null'"},
      {"tojson", {Value(std::string("\xff"))}, {}, "'null'"},
  });
  EXPECT_EQ(show(Filters::tojson({}, {}, nullptr)), "'null'");
}

// An integer stays an integer and a double stays a double; -0.0 loses its sign.
TEST(FormattingFilters, AbsKeepsTheKind) {
  expectCases({
      {"abs", {Value(-3)}, {}, "3"},
      {"abs", {Value(-0.0)}, {}, "0.0"},
      {"abs", {Value(-2.5)}, {}, "2.5"},
  });
  EXPECT_EQ(show(Filters::abs({}, {}, nullptr)), "0");
  // Numeric text is refused rather than parsed, unlike in the float and int filters.
  EXPECT_EQ(failure("abs", {Value("3")}), "abs filter requires number or integer");
  // The smallest int64 has no positive counterpart.
  EXPECT_EQ(failure("abs", {Value(std::numeric_limits<std::int64_t>::min())}),
            "Integer overflow in abs(-9223372036854775808)");
}

TEST(FormattingFilters, CenterPadsWithTheExtraSpaceOnTheRight) {
  // Half the padding, rounded down, goes to the left: width 6 for "abc" leaves 3 spaces, 1 before
  // and 2 after. Width counts whole characters, so e with a combining accent takes one place and
  // width 3 puts a space on both sides.
  expectCases({
      {"center", {Value("abc"), Value(6)}, {}, "' abc  '"},
      {"center", {Value("abc"), Value(3)}, {}, "'abc'"},
      {"center", {Value("abc"), Value(-4)}, {}, "'abc'"},
      {"center", {Value("abc"), Value(4)}, {}, "'abc '"},
      {"center", {Value("e\u0301"), Value(3)}, {}, "' e\u0301 '"},
      {"center", {Value(5)}, {}, "5"},
  });
  // The number 5 above came back unchanged without a width, so the argument is demanded only once
  // the value is known to be text.
  EXPECT_EQ(failure("center", {Value("abc")}), "Missing required argument 'width' for filter.");
  EXPECT_EQ(failure("center", {Value("abc"), Value("9")}),
            "center filter requires width parameter");
  // The huge width must end in the size limit error before any padding of that size is built.
  EXPECT_EQ(failure("center", {Value("abc"), Value(std::numeric_limits<std::int64_t>::max())}),
            kSizeLimitMessage);
}

TEST(FormattingFilters, FloatParsesTheWholeTextInTheCLocale) {
  // White space around the number makes the parse fail, where int accepts " 42 ". Hexadecimal
  // floats are read: -0x1p4 is -1 * 2^4 = -16. The default is returned as given, so the integer 1
  // is shown as 1 and not 1.0.
  expectCases({
      {"float", {Value(3)}, {}, "3.0"},
      {"float", {Value("1e3")}, {}, "1000.0"},
      {"float", {Value("-0x1p4")}, {}, "-16.0"},
      {"float", {Value("INF")}, {}, "inf"},
      {"float", {Value(" 1.5")}, {}, "0.0"},
      {"float", {Value("1.5 ")}, {}, "0.0"},
      {"float", {Value("1,5")}, {}, "0.0"},
      {"float", {Value("")}, {}, "0.0"},
      {"float", {Value("abc")}, keywords({{"default", "x"}}), "'x'"},
      {"float", {true}, {}, "0.0"},
      {"float", {kNull, Value(1)}, {}, "1"},
  });
  EXPECT_EQ(show(Filters::float_({}, {}, nullptr)), "0.0");
}

// A prefix overrides the base argument: "0x1F" with base 2 is still 31. Digits that do not fit the
// base are tried again as decimal, so "9" in base 8 gives 9 and "12" in base 2 gives 12. Text that
// fails both ways gives the default, as does a value out of range.
TEST(FormattingFilters, IntFollowsPrefixAndDecimalRetryRules) {
  // As a double this value rounds up to 2^63, one past the largest int64, so the last row expects
  // the default.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The sign belongs after the prefix: "0x-1F" is -31, while "-0x1F" is not seen as prefixed and
  // gives the default. Doubles are cut toward zero, but the text "12.5" is not an integer and
  // gives 0.
  expectCases({
      {"int", {Value(7)}, {}, "7"},
      {"int", {Value(-7.9)}, {}, "-7"},
      {"int", {Value(" 42 ")}, {}, "42"},
      {"int", {Value("12.5")}, {}, "0"},
      {"int", {Value("0b101")}, {}, "5"},
      {"int", {Value("0O17")}, {}, "15"},
      {"int", {Value("0x1F")}, keywords({{"base", 2}}), "31"},
      {"int", {Value("0x-1F")}, {}, "-31"},
      {"int", {Value("-0x1F")}, {}, "0"},
      {"int", {Value("0b")}, {}, "0"},
      {"int", {Value("0b2")}, keywords({{"default", -1}}), "-1"},
      {"int", {Value("ff")}, keywords({{"base", 16}}), "255"},
      {"int", {Value("FF"), Value(0), Value(16)}, {}, "255"},
      {"int", {Value("9")}, keywords({{"base", 8}}), "9"},
      {"int", {Value("12")}, keywords({{"base", 2}}), "12"},
      {"int", {Value("z")}, keywords({{"base", 36}}), "35"},
      {"int", {Value("1_000")}, {}, "0"},
      {"int", {Value("+5")}, {}, "5"},
      {"int", {Value("99999999999999999999")}, {}, "0"},
      {"int", {Value("-9223372036854775808")}, {}, "-9223372036854775808"},
      {"int", {true}, {}, "0"},
      {"int", {kNull}, keywords({{"default", "d"}}), "'d'"},
      // Doubles without an int64 counterpart give the default.
      {"int", {Value(kNaN)}, {}, "0"},
      {"int", {Value(kInfinity)}, keywords({{"default", -1}}), "-1"},
      {"int", {Value(1e19)}, {}, "0"},
      {"int", {Value(static_cast<double>(kMax))}, {}, "0"},
  });
  EXPECT_EQ(show(Filters::int_({}, {}, nullptr)), "0");
}

TEST(FormattingFilters, ListTakesValuesCharactersOrElements) {
  // An object gives its values without the keys, and text is split into whole characters, keeping
  // an accent with its letter. A number has nothing to list and gives an empty array, not an
  // error.
  expectCases({
      {"list", {object({{"a", 1}, {"b", "x"}})}, {}, "[1, 'x']"},
      {"list", {Value("ae\u0301")}, {}, "['a', 'e\u0301']"},
      {"list", {Value("")}, {}, "[]"},
      {"list", {list({1})}, {}, "[1]"},
      {"list", {Value(5)}, {}, "[]"},
  });
  EXPECT_EQ(show(Filters::list({}, {}, nullptr)), "[]");
}

}  // namespace
}  // namespace templates::testing

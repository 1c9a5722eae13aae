// max, min, round, title, wordcount, replace, urlencode, batch, sum, truncate, unique, indent,
// items, pprint, urlize.

#include <limits>
#include <string>

#include "templates/filter_test_support.h"

namespace templates::testing {
namespace {

// Checks filters that reduce, regroup or rewrite a value, mainly through tables of rows. A row
// goes to expectCases, which finds the filter by name, calls it and compares the text from show(),
// so the kind of the result counts too: 3.0 is not 3. Calls that must fail go through failure(),
// which hands back the message. A few checks call the Filters functions directly with no arguments
// and a null environment, to pin what an absent operand gives.
const Value kUndefined;
const Value kNull = Value::null();

// Text compares without regard to case by default, so "A" and "a" tie and the earlier one is
// returned: min of b, A, a is 'A', but min of b, a, A is 'a'. With case sensitivity on, 'A' is
// smaller wherever it stands.
TEST(AggregateFilters, MaxAndMinKeepTheFirstOfEquals) {
  // The second entry has both the largest age and the smallest n, so max by age and min by n
  // return the same object. The whole object comes back, not the attribute.
  const Value people = list({object({{"n", "b"}, {"age", 3}}), object({{"n", "a"}, {"age", 9}})});
  expectCases({
      {"max", {list({3, 1.5, 7})}, {}, "7"},
      {"min", {list({3, 1.5, 7})}, {}, "1.5"},
      {"max", {list({"b", "A", "a"})}, {}, "'b'"},
      {"min", {list({"b", "A", "a"})}, {}, "'A'"},
      {"min", {list({"b", "a", "A"})}, {}, "'a'"},
      {"min", {list({"b", "a", "A"}), true}, {}, "'A'"},
      {"max", {list({"b", "A", "a"})}, keywords({{"case_sensitive", true}}), "'b'"},
      {"max", {list({kNull, 3})}, {}, "none"},
      {"max", {list({})}, {}, "undefined"},
      {"max", {list({kNull})}, {}, "none"},
      {"max", {Value("abc")}, keywords({{"nope", 1}}), "undefined"},
      {"max", {people}, keywords({{"attribute", "age"}}), "{'n': 'a', 'age': 9}"},
      {"min", {people}, keywords({{"attribute", "n"}}), "{'n': 'a', 'age': 9}"},
  });
  // The second object has no age, so its attribute is undefined, which prints as nothing in the
  // message. The order in the message shows how each filter compares: max puts the value kept so
  // far first, min the new candidate.
  const Value partial = list({object({{"age", 3}}), object({})});
  EXPECT_EQ(failure("max", {partial}, keywords({{"attribute", "age"}})),
            "Cannot compare values of different types (3 and )");
  EXPECT_EQ(failure("min", {partial}, keywords({{"attribute", "age"}})),
            "Cannot compare values of different types ( and 3)");
}

// Halves go away from zero: 2.5 gives 3.0 and -2.5 gives -3.0. A negative precision rounds to the
// left of the point, so 1234 with -2 gives 1200.0. Method names match exactly; an unknown one such
// as "Ceil" leaves 2.1 unrounded. Text is handed back as it is.
TEST(AggregateFilters, RoundAlwaysGivesADouble) {
  expectCases({
      {"round", {Value(2.5)}, {}, "3.0"},
      {"round", {Value(-2.5)}, {}, "-3.0"},
      {"round", {Value(7)}, {}, "7.0"},
      {"round", {Value(0.125), Value(2)}, {}, "0.13"},
      {"round", {Value(1234), Value(-2)}, {}, "1200.0"},
      {"round", {Value(2.1)}, keywords({{"method", "ceil"}}), "3.0"},
      {"round", {Value(2.9)}, keywords({{"method", "floor"}}), "2.0"},
      {"round", {Value(2.1)}, keywords({{"method", "up"}}), "2.1"},
      {"round", {Value(2.1)}, keywords({{"method", "Ceil"}}), "2.1"},
      {"round", {Value("x")}, {}, "'x'"},
  });
  EXPECT_EQ(show(Filters::round({}, {}, nullptr)), "0.0");
}

// Words are split at white space alone, including U+3000, U+2028 and U+00A0, so "a-b, c!" counts
// as 2. title keeps the white space it finds and lowers the letters after the first of each word.
// An operand that is not text gives '' or 0 instead of an error.
TEST(AggregateFilters, TitleAndWordcount) {
  expectCases({
      {"title", {Value("hello wORLD")}, {}, "'Hello World'"},
      {"title", {Value("a\tb\nc")}, {}, "'A\tB\nC'"},
      {"title", {Value(4)}, {}, "''"},
      {"wordcount", {Value("")}, {}, "0"},
      {"wordcount", {Value("one\t\ntwo")}, {}, "2"},
      {"wordcount", {Value("a-b, c!")}, {}, "2"},
      {"wordcount", {Value("\u3000x\u2028y\u00A0z ")}, {}, "3"},
      {"wordcount", {Value(4)}, {}, "0"},
  });
  EXPECT_EQ(show(Filters::wordcount({}, {}, nullptr)), "0");
}

// The search goes on behind each match and does not look at inserted text, so replacing a by ba
// twice in "aa" gives "baba". An empty needle matches before each character and at the end: "abc"
// takes four dashes, and a count of 2 stops after "-a-b". A count of zero or less changes nothing.
TEST(AggregateFilters, ReplaceScansForward) {
  expectCases({
      {"replace", {Value("aaa"), Value("a"), Value("b")}, {}, "'bbb'"},
      {"replace", {Value("aaa"), Value("a"), Value("b"), Value(2)}, {}, "'bba'"},
      {"replace", {Value("aaa"), Value("a"), Value("b"), Value(0)}, {}, "'aaa'"},
      {"replace", {Value("aaa"), Value("a"), Value("b"), Value(-1)}, {}, "'aaa'"},
      {"replace", {Value("aa"), Value("a"), Value("ba"), Value(2)}, {}, "'baba'"},
      {"replace", {Value("abc"), Value(""), Value("-")}, {}, "'-a-b-c-'"},
      {"replace", {Value("abc"), Value(""), Value("-"), Value(2)}, {}, "'-a-bc'"},
      {"replace", {Value("ab"), Value(""), Value("-"), Value(9)}, {}, "'-a-b-'"},
      {"replace", {Value("aaaa"), Value("aa"), Value("x")}, {}, "'xx'"},
      // Canonically equivalent spellings match; parts of a character do not.
      {"replace", {Value("caf\u00E9"), Value("e\u0301"), Value("E")}, {}, "'cafE'"},
      {"replace", {Value("cafe\u0301"), Value("e"), Value("E")}, {}, "'cafe\u0301'"},
      {"replace", {Value("a\r\nb"), Value("\n"), Value("N")}, {}, "'a\r\nb'"},
      {"replace", {Value(5), Value("a")}, {}, "5"},
  });
  EXPECT_EQ(show(Filters::replace({}, {}, nullptr)), "''");
  // The missing argument is an error only because the operand is text; the last row above passes 5
  // without a replacement and gets 5 back.
  EXPECT_EQ(failure("replace", {Value("aaa"), Value("a")}),
            "Missing required argument 'new' for filter.");
  EXPECT_EQ(failure("replace", {Value("aaa"), Value(1), Value("b")}),
            "replace() requires 'old' and 'new' string arguments.");
}

// A needle matches its canonical equivalents in ASCII text as in any other text: U+037E GREEK
// QUESTION MARK is ";" and U+212A KELVIN SIGN is "K", on the one-byte road (unlimited, one byte
// for one), the block search (a count, a longer needle) and a long text; a needle whose
// composed form is not ASCII occurs in no ASCII text.
TEST(AggregateFilters, ReplaceMatchesCanonicalEquivalentsInAsciiText) {
  // The text is 207 bytes long: the semicolons stand at 101 and 103, beyond the first 64-byte
  // block, and the K is the very last byte, in a short final block.
  const std::string longText = std::string(100, 'x') + "a;b;c" + std::string(100, 'y') + "OK";
  struct Case {
    std::string text, old, replacement;
    Value count;
    std::string expected;
  };
  // A null count sets no limit. A count of 1 replaces only the first semicolon, and 5 is more than
  // the single K available, so the search must stop at the end of the text.
  const Case cases[] = {
      {"a;b;c", "\u037E", ",", kNull, "a,b,c"},
      {"a;b;c", "\u037E", ", ", kNull, "a, b, c"},
      {"a;b;c", "\u037E", ",", Value(1), "a,b;c"},
      {"OK", "\u212A", "k", kNull, "Ok"},
      {"1 K, 2 K", "\u212A,", "!", kNull, "1 ! 2 K"},
      {longText, "\u037E", "", kNull, std::string(100, 'x') + "abc" + std::string(100, 'y') + "OK"},
      {longText, "\u212A", "k", Value(5),
       std::string(100, 'x') + "a;b;c" + std::string(100, 'y') + "Ok"},
      {"cafe", "e\u0301", "E", kNull, "cafe"},
      {"cafe", "\u00E9", "E", kNull, "cafe"},
  };
  // The results are compared as std::string, byte by byte, so the spelling of the characters that
  // were not replaced counts as well.
  for (const Case& c : cases) {
    EXPECT_EQ(applyFilter("replace", {Value(c.text), Value(c.old), Value(c.replacement), c.count})
                  .asString(),
              c.expected)
        << c.old << " in " << c.text;
  }
  // The same needles in text that is not ASCII.
  EXPECT_EQ(
      applyFilter("replace", {Value("\u00E9;\u212A"), Value("\u037E"), Value(",")}).asString(),
      "\u00E9,\u212A");
  EXPECT_EQ(applyFilter("replace", {Value("\u00E9;K"), Value("\u212A"), Value("k")}).asString(),
            "\u00E9;k");
}

// ASCII text is searched in 64-byte blocks and copied in fixed moves: occurrences that
// straddle a block, gaps longer than a move, the short last block and CR LF must all come
// out as a plain forward scan gives them.
TEST(AggregateFilters, ReplaceInLongAsciiTextMatchesAForwardScan) {
  // The reference result: copy the gap before each match, add the replacement, go on behind the
  // match. The needle must not be empty, since std::string::find would then match at the same
  // place again and again. It knows nothing of CR LF, so it serves only where no pair can be
  // split.
  const auto forwardScan = [](const std::string& text, const std::string& old,
                              const std::string& replacement, std::int64_t limit) {
    std::string out;
    std::size_t at = 0;
    for (std::int64_t done = 0; done < limit; ++done) {
      const std::size_t found = text.find(old, at);
      if (found == std::string::npos) break;
      out += text.substr(at, found - at) + replacement;
      at = found + old.size();
    }
    return out + text.substr(at);
  };
  std::string text;
  // Seven steps add 21 x's and 7 times "ab", 35 bytes in all. As 35 and 64 share no factor, the
  // matches drift through every offset of a 64-byte block over the 3500 bytes.
  for (int i = 0; i < 700; ++i) text += std::string(static_cast<std::size_t>(i % 7), 'x') + "ab";
  text += std::string(300, 'y') + "ab";  // a gap longer than one copy
  const std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string old, replacement;
    std::int64_t limit;
  };
  // The rows cover replacements that are longer, shorter and empty, runs of adjacent matches (y,
  // xx), limits that stop before the matches run out in the full text (100 and 3), and a needle
  // that never occurs (q).
  const Case cases[] = {{"a", "A", kNoLimit},   {"a", "[a]", kNoLimit}, {"ab", "", kNoLimit},
                        {"xab", "-", kNoLimit}, {"abx", "<>", 100},     {"b", "bb", 3},
                        {"y", "", kNoLimit},    {"xx", "x", kNoLimit},  {"q", "Q", kNoLimit}};
  for (const Case& c : cases) {
    // The scan needs a number, so the largest integer stands for "no limit" there and becomes a
    // null count for the filter.
    const Value count = c.limit == kNoLimit ? Value::null() : Value(c.limit);
    // 63, 64 and 65 bytes lie just below, at and just above one block.
    for (const std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{64},
                                   std::size_t{65}, std::size_t{200}, text.size()}) {
      // Pieces are taken from the end, so each one ends in "b": the 200-byte piece is 198 y's and
      // "ab", with its only "ab" in the short last block.
      const std::string piece = text.substr(text.size() - size);
      EXPECT_EQ(applyFilter("replace", {Value(piece), Value(c.old), Value(c.replacement), count})
                    .asString(),
                forwardScan(piece, c.old, c.replacement, c.limit))
          << c.old << " -> " << c.replacement << " in " << size << " bytes";
    }
  }
  // Line feeds and carriage returns that form CR LF are one character and never match alone.
  std::string lines;
  // Each repeat holds one CR LF pair, one lone line feed and one lone carriage return, so a wrong
  // match inside the pair would show at once.
  for (int i = 0; i < 40; ++i) lines += "a\r\nb\nc\rd";
  std::string expectedLf;
  std::string expectedCr;
  for (int i = 0; i < 40; ++i) {
    expectedLf += "a\r\nb c\rd";
    expectedCr += "a\r\nb\nc d";
  }
  EXPECT_EQ(applyFilter("replace", {Value(lines), Value("\n"), Value(" ")}).asString(), expectedLf);
  EXPECT_EQ(applyFilter("replace", {Value(lines), Value("\r"), Value(" ")}).asString(), expectedCr);
  // The plain scan is a valid reference here because the needle is the whole pair and cannot split
  // one.
  EXPECT_EQ(applyFilter("replace", {Value(lines), Value("\r\n"), Value("|")}).asString(),
            forwardScan(lines, "\r\n", "|", kNoLimit));
}

// In an object, keys and values are encoded in full, so "&" and "=" inside them become %26 and %3D
// and cannot be taken for the separators. Plain text keeps &, =, / and ?, and only the space and é
// change. The byte FF is not valid UTF-8 and gives empty text.
TEST(AggregateFilters, UrlencodeBuildsQueries) {
  expectCases({
      {"urlencode", {object({{"a", 1}, {"b", "x y"}})}, {}, "'a=1&b=x%20y'"},
      {"urlencode", {object({{"k&=", "v+#é"}})}, {}, "'k%26%3D=v%2B%23%C3%A9'"},
      {"urlencode", {object({})}, {}, "''"},
      {"urlencode", {Value("a b&c=d/é?")}, {}, "'a%20b&c=d/%C3%A9?'"},
      {"urlencode", {Value(3)}, {}, "''"},
      {"urlencode", {Value(std::string("\xff"))}, {}, "''"},
  });
}

// Three items in twos leave one gap, filled with none or with the given value; four items leave
// nothing to fill. Text with a size of 0 gives an empty list, so the operand's kind is looked at
// before the size.
TEST(AggregateFilters, BatchFillsOnlyTheLastBatch) {
  expectCases({
      {"batch", {list({1, 2, 3, 4}), Value(2)}, {}, "[[1, 2], [3, 4]]"},
      {"batch", {list({1, 2, 3}), Value(2)}, {}, "[[1, 2], [3, none]]"},
      {"batch", {list({1, 2, 3}), Value(2), Value(0)}, {}, "[[1, 2], [3, 0]]"},
      {"batch", {list({}), Value(2)}, {}, "[]"},
      {"batch", {Value("ab"), Value(0)}, {}, "[]"},
  });
  EXPECT_EQ(failure("batch", {list({1}), Value(0)}),
            "batch filter requires positive integer batchSize parameter");
  // A double is refused even when its value is whole.
  EXPECT_EQ(failure("batch", {list({1}), Value(2.0)}),
            "batch filter requires positive integer batchSize parameter");
  EXPECT_EQ(failure("batch", {list({1})}), "Missing required argument 'batchSize' for filter.");
  // Filling up the only batch would take 2^63 - 2 more entries, so the size limit has to stop the
  // call before the padding is built.
  EXPECT_EQ(failure("batch", {list({1}), Value(std::numeric_limits<std::int64_t>::max())}),
            kSizeLimitMessage);
}

// The second argument is the attribute and the third the start value, so 10 needs a null before
// it, and a lone 5 is not added: 1 and 2 still give 3. An integer plus text joins them, as in
// '1a'.
TEST(AggregateFilters, SumAddsWithTheValueAddition) {
  const Value priced = list({object({{"p", 2}}), object({{"p", 3}})});
  expectCases({
      {"sum", {list({1, 2.5})}, {}, "3.5"},
      {"sum", {list({Value("a"), Value("b")})}, keywords({{"start", ""}}), "'ab'"},
      {"sum", {list({1, "a"})}, {}, "'1a'"},
      {"sum", {list({}), kNull, Value(10)}, {}, "10"},
      {"sum", {Value("abc")}, {}, "0"},
      {"sum", {priced, Value("p")}, {}, "5"},
      {"sum", {list({1, 2}), Value(5)}, {}, "3"},
  });
  // A boolean does not count as a number in this addition.
  EXPECT_EQ(failure("sum", {list({1, true})}), "Cannot add values of different types (1 and true)");
}

TEST(AggregateFilters, TruncateCutsAtTheLastWhiteSpace) {
  std::string words;
  while (words.size() < 300) words += "word ";
  words.resize(300);
  const std::string truncated = applyFilter("truncate", {Value(words)}).asString();
  // The prefix ends before the space at index 254, behind the 51st "word"; the space is dropped
  // and the dots come on top of the length. Likewise "hello world" cut at 8 is "hello wo", which
  // goes back to "hello" unless words may be split. Without white space in the prefix, as in
  // "helloworld", the cut stays where it is.
  EXPECT_EQ(truncated, words.substr(0, 254) + "...");
  const std::string almost(258, 'x');
  expectCases({
      {"truncate", {Value(almost)}, {}, "'" + almost + "'"},
      {"truncate", {Value("hello world"), Value(8)}, keywords({{"leeway", 0}}), "'hello...'"},
      {"truncate",
       {Value("hello world"), Value(8), true},
       keywords({{"leeway", 0}}),
       "'hello wo...'"},
      {"truncate", {Value("hello world"), Value(8), false, Value("!"), Value(0)}, {}, "'hello!'"},
      {"truncate", {Value("helloworld"), Value(5), false, Value(""), Value(0)}, {}, "'hello'"},
      {"truncate", {Value("héllo wörld"), Value(8), false, Value("…"), Value(0)}, {}, "'héllo…'"},
      // A negative length takes no characters.
      {"truncate", {Value("hello"), Value(-3)}, keywords({{"leeway", 0}}), "'...'"},
      {"truncate", {Value(5)}, {}, "''"},
  });
}

// Equality here tells kinds apart, so 1, 1.0 and true all stay, while two spellings of é are one
// and the first is kept. Attribute 0 compares the lists by their first items 1, 1 and 2. Attribute
// 1.5 finds nothing on a number, so all three items share undefined and only the first is left.
TEST(AggregateFilters, UniqueKeepsFirstOccurrences) {
  expectCases({
      {"unique", {list({"a", "A", "b"})}, {}, "['a', 'b']"},
      {"unique", {list({"a", "A", "b"}), true}, {}, "['a', 'A', 'b']"},
      {"unique", {list({1, 1.0, true})}, {}, "[1, 1.0, true]"},
      {"unique", {list({"e\u0301", "\u00E9"})}, {}, "['e\u0301']"},
      {"unique",
       {list({list({1, 2}), list({1, 3}), list({2, 4})})},
       keywords({{"attribute", 0}}),
       "[[1, 2], [2, 4]]"},
      {"unique", {list({1, 2, 3})}, keywords({{"attribute", 1.5}}), "[1]"},
      {"unique", {Value("aa")}, {}, "[]"},
  });
}

// A line starts only after a line feed outside a CR LF pair; carriage returns and U+2028 do not
// count. Blank lines and the first line stay as they are unless asked for, and nothing is added
// after a final line feed. The width may be text used as the prefix; 2.5 falls back to four
// spaces.
TEST(AggregateFilters, IndentSplitsAtLineFeedsOnly) {
  expectCases({
      {"indent", {Value("a\nb\n")}, {}, "'a\n    b\n'"},
      {"indent", {Value("a\nb")}, keywords({{"first", true}}), "'    a\n    b'"},
      {"indent", {Value("a\n\nb")}, {}, "'a\n\n    b'"},
      {"indent", {Value("a\n\nb")}, keywords({{"blank", true}}), "'a\n    \n    b'"},
      {"indent", {Value("a\nb"), Value("> ")}, {}, "'a\n> b'"},
      {"indent", {Value("a\nb"), Value(2.5)}, {}, "'a\n    b'"},
      {"indent", {Value("a\r\nb\rc\u2028d\ne")}, {}, "'a\r\nb\rc\u2028d\n    e'"},
      // A negative width indents by nothing.
      {"indent", {Value("a\nb"), Value(-3)}, {}, "'a\nb'"},
      {"indent", {Value(1)}, {}, "''"},
  });
}

// pprint writes text inside containers without escaping it and null as nothing, so its output need
// not parse as JSON. Empty containers stay on one line.
TEST(AggregateFilters, ItemsAndPprint) {
  expectCases({
      {"items", {object({{"a", 1}, {"b", list({})}})}, {}, "[['a', 1], ['b', []]]"},
      {"items", {object({})}, {}, "[]"},
      {"items", {list({1})}, {}, "[]"},
      {"pprint", {list({})}, {}, "'[]'"},
      {"pprint", {object({{"a", list({1})}})}, {}, "'{\n  \"a\": [\n    1\n  ]\n}'"},
      {"pprint",
       {list({"x\"y", kNull, true, object({})})},
       {},
       "'[\n  \"x\"y\",\n  ,\n  true,\n  {}\n]'"},
      {"pprint", {Value(2.0)}, {}, "'2.0'"},
  });
  EXPECT_EQ(show(Filters::pprint({}, {}, nullptr)), "''");
}

// Brackets and the closing full stop stay outside the link. A scheme matches in any case, and ftp
// counts only when listed in extra_schemes, where the entry 3 is passed over. trim_url_limit
// shortens the visible text alone: with 10 the href keeps the full address, and with -2 only the
// dots are shown.
TEST(AggregateFilters, UrlizeLinksAddresses) {
  expectCases({
      {"urlize",
       {Value("see www.example.com now")},
       {},
       "'see <a href=\"https://www.example.com\">www.example.com</a> now'"},
      {"urlize",
       {Value("go to www.example.com.")},
       {},
       "'go to <a href=\"https://www.example.com\">www.example.com</a>.'"},
      {"urlize",
       {Value("(http://a.b/c?x=1&y=2)")},
       {},
       "'(<a href=\"http://a.b/c?x=1&amp;y=2\">http://a.b/c?x=1&amp;y=2</a>)'"},
      {"urlize",
       {Value("mail me@example.com")},
       {},
       "'mail <a href=\"mailto:me@example.com\">me@example.com</a>'"},
      {"urlize", {Value("ftp:x and HTTP:y")}, {}, "'ftp:x and <a href=\"HTTP:y\">HTTP:y</a>'"},
      {"urlize",
       {Value("ftp:x")},
       keywords({{"extra_schemes", list({"FTP", 3})}}),
       "'<a href=\"ftp:x\">ftp:x</a>'"},
      {"urlize",
       {Value("http://example.com/long")},
       keywords({{"trim_url_limit", 10}}),
       "'<a href=\"http://example.com/long\">http://exa...</a>'"},
      {"urlize",
       {Value("http://x.y")},
       keywords({{"trim_url_limit", -2}}),
       "'<a href=\"http://x.y\">...</a>'"},
      {"urlize",
       {Value("www.a.b")},
       keywords({{"nofollow", true}, {"target", "_blank"}, {"rel", "x\"y"}}),
       "'<a href=\"https://www.a.b\" rel=\"nofollow\" target=\"_blank\" "
       "rel=\"x&#34;y\">www.a.b</a>'"},
      {"urlize", {Value("a < b\t( ) ...")}, {}, "'a < b\t( ) ...'"},
      {"urlize", {Value(3)}, {}, "''"},
  });
}

}  // namespace
}  // namespace templates::testing

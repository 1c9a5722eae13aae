// Dotted member access and the methods of strings and objects.

#include <gtest/gtest.h>

#include "render_helpers.h"
#include "templates/limits.h"
#include "templates/property_members.h"

namespace templates {
namespace {

using namespace testing_render;

// Stripping trims Unicode whitespace, such as U+3000 and U+00A0, as well as spaces, tabs and
// newlines. A positional argument to strip() has no effect, so 'xxaxx'.strip('x') keeps its text,
// while the keyword chars is refused with an error. title() also lowers the rest of each word,
// giving "Hello" for 'hELLO'.
TEST(PropertyMembersTest, CaseAndWhitespaceMethods) {
  expectRenders({
      {"{{ 'Hello World'.upper() }}", "HELLO WORLD"},
      {"{{ 'Straße'.upper() }}", "STRASSE"},
      {"{{ 'ABC'.lower() }}", "abc"},
      {"{{ 'hello big world'.title() }}", "Hello Big World"},
      {"{{ 'hELLO'.title() }}", "Hello"},
      {"{{ 'a\tb\nc'.title() }}", "A\tB\nC"},
      {"[{{ '  a b  '.strip() }}]", "[a b]"},
      {"[{{ '  a b  '.lstrip() }}]", "[a b  ]"},
      {"[{{ '  a b  '.rstrip() }}]", "[  a b]"},
      {"[{{ '\t\n \n'.strip() }}]", "[]"},
      {"[{{ '\u3000x\u00a0'.strip() }}]", "[x]"},
      {"{{ 'xxaxx'.strip('x') }}", "xxaxx"},
  });
  expectFailures(
      {{"{{ 'a'.strip(chars='x') }}", "Unexpected keyword argument 'chars' for filter."}});
}

// Without a separator, only spaces split and empty pieces are dropped; a tab stays inside its
// piece and maxsplit is ignored. With a separator, empty pieces are kept, and the second argument
// limits the number of cuts: 1 turns 'a,b,c' into 'a' and 'b,c', 0 cuts nothing, and -1 sets no
// limit. A newline does not match inside "\r\n", which counts as one character.
TEST(PropertyMembersTest, Split) {
  expectRenders({
      {"{{ ' a  b '.split() }}", "['a', 'b']"},
      {"{{ 'a\tb'.split() }}", "['a\tb']"},
      {"{{ 'a b c'.split(maxsplit=1) }}", "['a', 'b', 'c']"},
      {"{{ ''.split() }}", "[]"},
      {"{{ 'a,b,,c'.split(',') }}", "['a', 'b', '', 'c']"},
      {"{{ ',a,'.split(',') }}", "['', 'a', '']"},
      {"{{ 'a,b,c'.split(',', 1) }}", "['a', 'b,c']"},
      {"{{ 'a,b'.split(',', 0) }}", "['a,b']"},
      {"{{ 'a,b'.split(',', -1) }}", "['a', 'b']"},
      {"{{ 'abc'.split('') }}", "['abc']"},
      {"{{ ''.split(',') }}", "['']"},
      {"{{ 'a\r\nb'.split('\n') }}", "['a\r\nb']"},
      {"{{ 'x<think>y</think>z'.split('</think>')[-1] }}", "z"},
  });
}

// Without a count, replacement is one pass that skips what it inserted: 'aa' with 'a' to 'ba'
// gives "baba". With a count of 2 the search restarts each time, so 'aa' becomes "baa" and then
// "bbaa". An empty old text matches before each character and at the end. Matching goes by whole
// characters under canonical equivalence, so a plain 'e' is not found inside 'e' plus U+0301.
TEST(PropertyMembersTest, Replace) {
  expectRenders({
      {"{{ 'aaa'.replace('a', 'b') }}", "bbb"},
      {"{{ 'aaa'.replace('a', 'b', 2) }}", "bba"},
      {"{{ 'aa'.replace('a', 'ba', 2) }}", "bbaa"},
      {"{{ 'aa'.replace('a', 'ba') }}", "baba"},
      {"{{ 'abab'.replace('ab', 'b', 5) }}", "bb"},
      {"{{ 'aab'.replace('ab', 'b', 5) }}", "b"},
      {"{{ 'abc'.replace('', '-') }}", "-a-b-c-"},
      {"{{ 'abc'.replace('', '-', 2) }}", "-a-bc"},
      {"{{ 'ab'.replace('', '-', 5) }}", "-a-b-"},
      {"{{ 'abc'.replace('', '-', 0) }}", "abc"},
      {"{{ ''.replace('', '-') }}", "-"},
      {"{{ 'abc'.replace('x', 'y', 3) }}", "abc"},
      {"{{ 'caf\u00e9'.replace('e\u0301', 'E') }}", "cafE"},
      {"{{ 'cafe\u0301'.replace('e', 'E', 1) }}", "cafe\u0301"},
  });
  expectFailures({
      {"{{ 'abc'.replace(1, 'x') }}", "replace() requires 'old' and 'new' string arguments"},
      {"{{ 'abc'.replace('a') }}", "Missing required argument 'new' for filter."},
  });
}

// Each limited replacement searches again from the start, so a replacement containing what
// it replaces grows the text once per count; a huge count must stop at the size limit in
// linear time instead of running without end.
TEST(PropertyMembersTest, ReplaceWithAHugeCountStopsAtTheSizeLimit) {
  // Each round puts one more b in front of the first a, so 1000 rounds leave 1000 b's followed by
  // the two original a's.
  EXPECT_EQ(PropertyMembers::replace("aa", "a", "ba", 1000), std::string(1000, 'b') + "aa");
  // The count is the largest signed 64-bit integer and each round adds one byte, so the size limit
  // is reached long before the count runs out.
  EXPECT_EQ(runtimeError("{{ 'a'.replace('a', 'aa', 9223372036854775807) }}"),
            "Result larger than the limit of 67108864 bytes");
}

TEST(PropertyMembersTest, AffixesAndObjectMethods) {
  // The key "keys" in e has the same name as a method, and n has the text key "1", which the
  // template looks up with the integer 1.
  const auto scope = context({{"d", Value::fromPairs({{"a", Value(1)}, {"b", Value(2)}})},
                              {"e", Value::fromPairs({{"keys", Value(5)}})},
                              {"n", Value::fromPairs({{"1", Value("x")}})}});
  // With a dot, a method wins over a key of the same name: e.keys is callable, and the stored 5 is
  // reached only through e['keys']. A missing key or an unknown member reads as undefined and
  // renders as empty text.
  expectRenders(
      {
          {"{{ 'abc'.startswith('ab') }} {{ 'abc'.endswith('') }} {{ 'abc'.endswith('b') }}",
           "true true false"},
          {"{{ 'e\u0301x'.startswith('\u00e9') }} {{ 'e\u0301'.startswith('e') }}", "true false"},
          {"{{ d.items() }}", "[['a', 1], ['b', 2]]"},
          {"{{ d.keys() }}", "['a', 'b']"},
          {"{{ d.values() }}", "[1, 2]"},
          {"[{{ d.get('c') }}]", "[]"},
          {"{{ d.get('c', 0) }} {{ d.get('a', 0) }} {{ d.get(key='b') }}", "0 1 2"},
          {"{{ d.a }}[{{ d.c }}]", "1[]"},
          {"{{ n.get(1) }}", "x"},
          {"{{ e.keys is callable }} {{ e.keys() }} {{ e['keys'] }}", "true ['keys'] 5"},
          {"{{ (5).upper is undefined }} {{ [1].items is undefined }} {{ none.get is undefined }}",
           "true true true"},
          {"{{ 'abc'.nothing is undefined }}", "true"},
      },
      scope);
  // Reading an unknown member gives undefined without an error, so 'abc'.nothing() fails only at
  // the call.
  expectFailures(
      {
          {"{{ 'abc'.startswith(['a']) }}", "startswith() requires a string prefix"},
          {"{{ 'abc'.endswith(1) }}", "endswith() requires a string suffix"},
          {"{{ d.keys(x=1) }}", "Unexpected keyword argument 'x' for filter."},
          {"{{ 'abc'.nothing() }}", "Cannot call non-function value"},
      },
      scope);
}

// A method taken as a value keeps the receiver it was read from: up still holds 'ab' after s is
// set to 'zz'.
TEST(PropertyMembersTest, MethodsWorkOnTheReceiverAsRead) {
  EXPECT_EQ(render("{% set s = 'ab' %}{% set up = s.upper %}{% set s = 'zz' %}{{ up() }}"), "AB");
}

}  // namespace
}  // namespace templates

// Statements and expressions as templates use them.

#include <gtest/gtest.h>

#include "render_helpers.h"
#include "templates/control_flow.h"

namespace templates {
namespace {

using namespace testing_render;

// Builds a function value that shows how a call reached it: positional arguments print as an
// array, then keyword arguments as a dictionary. f(1, k='v') gives "[1]{k: v}", and an empty side
// still prints as "[]" or "{}", so a misplaced argument is visible.
Value echo() {
  return Value(Function(
      [](std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
        return Value(Value(Values(args.begin(), args.end())).description() +
                     Value(kwargs).description());
      }));
}

// Undefined prints as empty text, so five failed lookups leave just "[]". Index -4 into 'abc' is
// -4 + 3 = -1, still before the start, and yields undefined rather than an error. A float index is
// not truncated: [1.0] finds nothing although [1] would. Text is indexed by user-perceived
// character, so 'e' keeps its combining accent.
TEST(InterpreterTest, MissingThingsAreUndefined) {
  expectRenders({
      {"[{{ missing }}{{ missing.attr }}{{ missing[0] }}{{ [1, 2][5] }}{{ 'abc'[-4] }}]", "[]"},
      {"{{ 'abc'[-1] }}{{ 'abc'[0] }}", "ca"},
      {"{{ {'a': 1}[1] is undefined }} {{ [1, 2].length is undefined }}", "true true"},
      {"{{ ('x' if false) is none }} {{ 1 if 0 else 2 }}", "true 2"},
      {"{{ [1, 2][-1] }} {{ [1, 2][1.0] is undefined }}", "2 true"},
      {"{{ 'e\u0301a'[0] }}", "e\u0301"},
      {"{{ {'b': 1, 'a': 2} }}", "{b: 1, a: 2}"},
  });
}

TEST(InterpreterTest, Calls) {
  // y holds an array, so the same name serves both as a valid *y argument and as the operand of a
  // misplaced unpacking below.
  const auto scope = context({{"f", echo()}, {"y", Value(Values{Value(1)})}});
  expectRenders(
      {
          {"{{ f(*[1, 2], 3) }}", "[1, 2, 3]{}"},
          {"{{ f(b=1, a=2) }}", "[]{b: 1, a: 2}"},
          {"{{ f(1, *y, k='v') }}", "[1, 1]{k: v}"},
      },
      scope);
  // Unpacking is legal only among call arguments, and only for arrays. The last row is the
  // exception in this table: reading an attribute of a method value is expected to raise nothing.
  expectFailures(
      {
          {"{{ f(*3) }}", "Cannot unpack non-array value"},
          {"{{ undefined_name() }}", "Cannot call non-function value"},
          {"{{ *y }}", "Unpacking operator can only be used in function calls"},
          {"{{ 'x'.upper.y }}", "<no error>"},
      },
      scope);
}

// A negative start below the text is not clamped before stepping. 'abcdef'[-9::2] starts at -9 + 6
// = -3 and visits -3, -1, 1, 3, 5, giving "bdf"; clamping to 0 would give "ace". A fractional
// bound acts as if it were left out, so [1.5:] returns the whole array.
TEST(InterpreterTest, Slices) {
  expectRenders({
      {"{{ 'abcdef'[::-2] }}", "fdb"},
      {"{{ 'abc'[-10:2] }}", "ab"},
      {"{{ 'abcdef'[-9::2] }}", "bdf"},
      {"{{ [1, 2, 3][1.5:] }}", "[1, 2, 3]"},
      {"{{ [1, 2, 3][::-1] }}", "[3, 2, 1]"},
      {"{{ [1, 2, 3][5:0:-1] }}", "[3, 2]"},
      {"{{ [1, 2, 3][1:] }} {{ [1, 2, 3][:-1] }}", "[2, 3] [1, 2]"},
      {"{{ 'héllo'[1:3] }}", "él"},
      {"{{ ''[::-1] }}[{{ [][-1:] }}]", "[[]]"},
  });
  // The step is checked before the operand's type: 5[::0] reports the zero step, although 5 cannot
  // be sliced either.
  expectFailures({
      {"{{ [1, 2, 3][::0] }}", "Slice step cannot be zero"},
      {"{{ 5[1:2] }}", "Slice requires array or string"},
      {"{{ 5[::0] }}", "Slice step cannot be zero"},
  });
}

// A slice whose start lies far outside the text jumps to the first position inside it
// instead of stepping through every position on the way.
TEST(InterpreterTest, FarOffSliceStartsJumpInRange) {
  // The jump has to keep the step's phase. For 'abc', -9223372036854775807 + 3 is even, so step 2
  // lands on 0 and 2 ("ac"); starting one higher makes it odd, so it lands on -1 and then 1 ("b").
  // Backwards, the odd start 9223372036854775807 with step -2 reaches 3 and 1 ("db").
  expectRenders({
      {"{{ 'abc'[-9223372036854775807:] }}", "abc"},
      {"{{ 'abc'[-9223372036854775807::2] }}", "ac"},
      {"{{ 'abc'[-9223372036854775806::2] }}", "b"},
      {"{{ 'abc'[9223372036854775807::-1] }}", "cba"},
      {"{{ 'abcd'[9223372036854775807:0:-2] }}", "db"},
      {"{{ [1, 2][:-9223372036854775807:-1] }}", "[2, 1]"},
      {"{{ 'abc'[9223372036854775807:] }}", ""},
  });
}

TEST(InterpreterTest, Assignment) {
  // The rows share this scope, yet one row's assignment must not show in the next: obj.x is set to
  // 1 in one row and the following row still prints x: 0.
  const auto scope = context({{"obj", Value::fromPairs({{"x", Value(0)}})}, {"n", Value(3)}});
  // Setting a member of a named object reaches that object even from inside a loop, but a.b.c = 1
  // leaves the nested dictionary at 0, and a member set on a number is ignored. A set block stores
  // its rendered text, and names set inside it stay visible afterwards.
  expectRenders(
      {
          {"{% set a, b = [1, 2] %}{{ a }}{{ b }}", "12"},
          {"{% set (a, (b, c)) = [1, [2, 3]] %}{{ a }}{{ b }}{{ c }}", "123"},
          {"{% set obj.x = 1 %}{{ obj.x }}", "1"},
          {"{% set obj['y'] = 2 %}{{ obj }}", "{x: 0, y: 2}"},
          {"{% for i in [1] %}{% set obj.x = 5 %}{% endfor %}{{ obj.x }}", "5"},
          {"{% set a = {'b': {'c': 0}} %}{% set a.b.c = 1 %}{{ a.b.c }}", "0"},
          {"{% set n.x = 1 %}{{ n }}", "3"},
          {"{% set t %}a{{ 1 + 1 }}{% endset %}{{ t }}", "a2"},
          {"{% set t %}{% set inner = 'i' %}{% endset %}{{ inner }}", "i"},
      },
      scope);
  // Tuple targets need an array of exactly matching length. A string is refused here, although a
  // for loop walks one character by character.
  expectFailures({
      {"{% set a, b = [1] %}", "Tuple assignment mismatch: 2 variables and 1 values."},
      {"{% set a, b = 'ab' %}", "Cannot unpack non-array value for tuple assignment."},
      {"{% set d = {} %}{% set d[1] = 2 %}", "Computed property key must be a string"},
      {"{% set 1 = 2 %}", "Invalid target for assignment: {\"integer\":{\"_0\":1}}"},
  });
}

TEST(InterpreterTest, ForLoops) {
  // The else body runs for an empty iterable, not when the filter rejects every item or when break
  // ends the loop. loop.index counts filtered items by their place in the source, hence "23". The
  // passes share one scope that ends with the loop: seen survives into the second pass but is gone
  // after endfor. An inner loop has its own loop variable, and the outer one returns afterwards,
  // which gives "11" and then "12".
  expectRenders({
      {"{% for x in [] %}a{% else %}b{% endfor %}", "b"},
      {"{% for x in [1] if false %}a{% else %}b{% endfor %}", ""},
      {"{% for x in [1, 2, 3] if x > 1 %}{{ loop.index }}{% endfor %}", "23"},
      {"{% for c in 'ab' %}{{ c }}{{ loop.revindex }}{% endfor %}", "a2b1"},
      {"{% for k in {'a': 1} %}{{ k }}{% endfor %}", "a"},
      {"{% for k, v in {'a': 1, 'b': 2} %}{{ k }}={{ v }};{% endfor %}", "a=1;b=2;"},
      {"{% for a, b in [[1], 2] %}{{ a }}{{ b is undefined }};{% endfor %}", "1true;1true;"},
      {"{% for a, b in 'x' %}{{ a }}{{ b is undefined }}{% endfor %}", "xtrue"},
      {"{% for x in [1, 2, 3] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% endfor %}", "1"},
      {"{% for x in [1, 2, 3] %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% endfor %}", "13"},
      {"{% for x in 'abc' %}{% if x == 'b' %}{% break %}{% endif %}{{ x }}{% endfor %}", "a"},
      {"{% for k in {'a': 1, 'b': 2, 'c': 3} %}{% if k == 'b' %}{% continue %}{% endif %}"
       "{{ k }}{% endfor %}",
       "ac"},
      {"{% for x in [1] %}{% break %}{% else %}e{% endfor %}", ""},
      {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}", "1"},
      {"{% for i in [1, 2] %}{% if i == 2 %}{{ seen }}{% endif %}{% set seen = i %}{% endfor %}"
       "[{{ seen }}]",
       "1[]"},
      {"{% for i in range(3) %}{{ loop.cycle('odd', 'even') }} {% endfor %}", "odd even odd "},
      {"{% for i in [1] %}[{{ loop.cycle() }}]{% endfor %}", "[]"},
      {"{% for i in [7, 8] %}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}"
       "{{ loop.revindex0 }};{% endfor %}",
       "0truefalse21;1falsetrue20;"},
      {"{% for x in [1, 2] %}{% for y in [3] %}{{ loop.index }}{% endfor %}{{ loop.index }}"
       "{% endfor %}",
       "1112"},
  });
  // An undefined iterable is an error and not an empty loop, so the else body is no way to handle
  // a missing variable.
  expectFailures({{"{% for x in missing %}{% endfor %}", "Cannot iterate over non-iterable value"},
                  {"{% for x in 5 %}{% endfor %}", "Cannot iterate over non-iterable value"}});
}

TEST(InterpreterTest, LoopControlOutsideALoopEndsTheRender) {
  for (const char* source :
       {"{% break %}", "{% macro m() %}{% continue %}{% endmacro %}{{ m() }}"}) {
    EXPECT_THROW(render(source), ControlFlow) << source;
  }
  // EXPECT_THROW does not expose the exception object, so a plain try block is used to look at the
  // signal's kind and message.
  try {
    render("a{% break %}");
  } catch (const ControlFlow& signal) {
    EXPECT_EQ(signal.kind(), ControlFlow::Kind::break_);
    EXPECT_STREQ(signal.what(), "'break' outside of a loop");
  }
  // A signal from a macro body called inside a loop controls that loop.
  EXPECT_EQ(render("{% macro stop() %}{% break %}{% endmacro %}"
                   "{% for i in [1, 2] %}{{ i }}{{ stop() }}{% endfor %}"),
            "1");
}

TEST(InterpreterTest, Macros) {
  // Defaults are evaluated in the calling scope, where parameter a does not exist yet: b=a is
  // empty until the caller sets a. Surplus positional arguments are dropped, unknown keywords
  // become variables of the body, and a keyword beats a positional value for the same name. In the
  // last row m(9) still runs its default, so the counter reaches 2 and the output is "1", "9",
  // "2".
  expectRenders({
      {"{% macro m(a, b=a) %}{{ a }}-{{ b }}{% endmacro %}{{ m(1) }}|{% set a = 'outer' %}"
       "{{ m(1) }}",
       "1-|1-outer"},
      {"{% macro m(a) %}{{ a }}{{ z }}{% endmacro %}{{ m(1, 2, 3) }}{{ m(z=5) }}", "15"},
      {"{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, a=2) }}", "2"},
      {"{% macro m() %}{{ x }}{% endmacro %}{% set x = 'caller scope' %}{{ m() }}", "caller scope"},
      {"{% macro greet(who='you') %}hi {{ who }}{% endmacro %}{{ greet }}|{{ greet() }}",
       "[Macro greet]|hi you"},
      // Defaults run on every call, in the calling scope.
      {"{% set ns = namespace(n=0) %}{% macro m(x=f()) %}{{ x }}{% endmacro %}"
       "{% macro f() %}{% set ns.n = ns.n + 1 %}{{ ns.n }}{% endmacro %}"
       "{{ m() }}{{ m(9) }}{{ ns.n }}",
       "192"},
  });
}

TEST(InterpreterTest, CallBlocks) {
  // caller() renders the block's body with its arguments bound by position, and a parameter
  // without an argument is undefined. The called macro may be written without parentheses, as in
  // the last row.
  expectRenders({
      {"{% macro m() %}[{{ caller() }}]{% endmacro %}{% call m() %}inner{% endcall %}", "[inner]"},
      {"{% macro m() %}<{{ caller(7) }}>{% endmacro %}{% call(x) m() %}{{ x }}{% endcall %}",
       "<7>"},
      {"{% macro m() %}{{ caller(1, 2) }}{% endmacro %}{% call(a, b, c) m() %}{{ a }}{{ b }}"
       "{{ c is undefined }}{% endcall %}",
       "12true"},
      {"{% macro m(a) %}{{ a }}:{{ caller() }}{% endmacro %}{% call m('x') %}body{% endcall %}",
       "x:body"},
      // caller reaches macros that the called macro calls in turn
      {"{% macro inner() %}({{ caller() }}){% endmacro %}{% macro outer() %}{{ inner() }}"
       "{% endmacro %}{% call outer() %}deep{% endcall %}",
       "(deep)"},
      {"{% macro m() %}{{ caller() }}{% endmacro %}{% set v = 'outer' %}"
       "{% call m %}{{ v }}{% endcall %}",
       "outer"},
  });
  // A native function can be the target too. The empty braces show that the block's body is not
  // handed over as a keyword argument.
  EXPECT_EQ(render("{% call f(1) %}x{% endcall %}", context({{"f", echo()}})), "[1]{}");
  expectFailures({
      {"{% call nothing() %}x{% endcall %}", "Cannot call non-function value"},
      {"{% macro m() %}{{ caller(1) }}{% endmacro %}{% call('x') m() %}{% endcall %}",
       "Caller parameter must be an identifier"},
  });
}

TEST(InterpreterTest, FilterAndGenerationBlocks) {
  const auto scope =
      context({{"wrap", Value(Function([](std::span<const Value> args, const ValueDictionary&,
                                          const EnvironmentPtr&) {
                  // Reads the first argument without a check, so wrap must get at least one. The
                  // filter block supplies it: the rendered body comes first, and arguments written
                  // in the template would follow after commas.
                  std::string text = "(" + args[0].asString();
                  for (std::size_t i = 1; i < args.size(); ++i) {
                    text += "," + args[i].description();
                  }
                  return Value(text + ")");
                }))}});
  expectRenders(
      {
          {"{% filter wrap %}ab{% endfilter %}", "(ab)"},
          {"{% generation %}x{% endgeneration %}", "x"},
      },
      scope);
}

}  // namespace
}  // namespace templates

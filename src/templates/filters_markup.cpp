// The markup and layout filters: forceescape, safe, striptags, format, wordwrap.
// None fails on the kind of its value: other kinds give "" or come back unchanged.

#include <string>

#include "templates/filters.h"
#include "templates/filters_binding.h"
#include "templates/filters_text.h"
#include "templates/limits.h"

namespace templates {

using internal::bindFilter;
using internal::bindNothing;
using internal::FilterArgs;

// A value that is not a string gives "" and not its description.
Value Filters::forceescape(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty() || !args[0].isString()) return Value("");
  bindNothing(args, kwargs);
  return Value(internal::forceEscape(args[0].asString()));
}

// Returns the value untouched and of the same kind; it adds no mark to it.
Value Filters::safe(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  bindNothing(args, kwargs);
  return args.empty() ? Value("") : args[0];
}

Value Filters::striptags(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty() || !args[0].isString()) return Value("");
  bindNothing(args, kwargs);
  return Value(internal::stripTags(args[0].asString()));
}

// Replaces each %s with the description of the next value. The pattern "%s is %s" with "a" and "b"
// gives "a is b". Values left over are ignored, and a %s left without a value stays in the text.
Value Filters::format(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return Value("");
  if (args.size() == 1 || !args[0].isString()) return args[0];
  bindNothing(args, kwargs);
  const std::string& pattern = args[0].asString();
  const FilterArgs values = args.subspan(1);
  std::string out;
  std::size_t used = 0;
  // Everything before this index is already in `out` or was a replaced %s. Ordinary text is
  // therefore appended in whole stretches, not by character.
  std::size_t copied = 0;
  // Stops one short of the end because a "%" needs a character after it, and stops early once the
  // values run out; the append after the loop brings in the rest.
  for (std::size_t i = 0; i + 1 < pattern.size() && used < values.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (pattern[i + 1] == 's') {
      out.append(pattern, copied, i - copied);
      values[used++].appendDescription(out);
      internal::requireSize(out.size());
      copied = i + 2;
    }
    // Skipping the second character keeps "%%s" literal: the first "%" takes the second with it,
    // so the "s" is seen alone and uses up no value.
    ++i;  // "%" and the character after it are copied as they are
  }
  out.append(pattern, copied, pattern.size() - copied);
  return Value(std::move(out));
}

Value Filters::wordwrap(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"width", "break_long_words", "wrapstring",
                                                     "break_on_hyphens"};
  constexpr std::int64_t kDefaultWidth = 79;
  if (args.empty() || !args[0].isString()) return Value("");
  const BoundArguments bound = bindFilter(args, kwargs, kParameters,
                                          {{"width", Value(kDefaultWidth)},
                                           {"break_long_words", true},
                                           {"wrapstring", Value::null()},
                                           {"break_on_hyphens", true}});
  // Passes the options on by name. An absent wrapstring means a line break, and the width falls
  // back through intOr with the same 79 that the binding uses.
  return Value(internal::wordWrap(
      args[0].asString(),
      {.width = internal::intOr(bound["width"], kDefaultWidth),
       .breakLongWords = bound["break_long_words"].isTruthy(),
       .wrapString = internal::optionalString(bound["wrapstring"]).value_or("\n"),
       .breakOnHyphens = bound["break_on_hyphens"].isTruthy()}));
}

namespace internal {

void addMarkupFilters(FilterTable& table) {
  table.add("forceescape", &Filters::forceescape);
  table.add("safe", &Filters::safe);
  table.add("striptags", &Filters::striptags);
  table.add("format", &Filters::format);
  table.add("wordwrap", &Filters::wordwrap);
}

}  // namespace internal

}  // namespace templates

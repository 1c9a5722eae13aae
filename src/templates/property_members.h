#pragma once
// PropertyMembers: what `x.name` means for each kind of value, and the methods of strings and
// objects that it yields.
//
//   string  upper lower title strip lstrip rstrip split replace startswith endswith
//           -> a function value bound to (a copy of) the string; any other name: undefined
//   object  items get keys values -> a function value bound to the object (so an entry named
//           "keys" cannot be read with the dotted form); any other name: the entry or undefined
//   other   undefined for every name
//
// Member access never fails; a method fails only when called, with resolveCallArguments'
// messages or its own ("replace() requires 'old' and 'new' string arguments", ...).
// Methods capture only immutable data and may be called from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/value.h"

namespace templates {

struct PropertyMembers {
  static Value evaluate(const Value& receiver, std::string_view name);
  static Value evaluateStringProperty(const Value& string, std::string_view name);
  static Value evaluateObjectProperty(const Value& object, std::string_view name);

  // The routine behind split(): no separator splits at U+0020 and drops empty pieces (the
  // limit is ignored); a separator splits at each character-aligned occurrence, at most
  // `limit` times when given, keeping empty pieces.
  static std::vector<std::string> split(std::string_view text,
                                        std::optional<std::string_view> separator,
                                        std::optional<std::int64_t> limit);

  // The routine behind replace(): `count` replacements at most when given. Each limited
  // replacement searches from the start of the string as changed so far, so text inserted
  // earlier can match again ('aa'.replace('a', 'ba', 2) == 'bbaa'); runs in time linear in
  // the result, which is bounded by maxValueBytes().
  static std::string replace(std::string_view text, std::string_view old, std::string_view with,
                             std::optional<std::int64_t> count);
};

}  // namespace templates

// The basic filters: upper, lower, length (count), join, default (d), first, last, random,
// reverse.

#include <algorithm>
#include <string>
#include <vector>

#include "base/graphemes.h"
#include "base/text.h"
#include "templates/charged_text.h"
#include "templates/filters.h"
#include "templates/filters_binding.h"
#include "templates/limits.h"
#include "templates/secure_random.h"
#include "templates/template_error.h"
#include "templates/text_search.h"

namespace templates {

using internal::bindFilter;
using internal::bindNothing;
using internal::FilterArgs;

namespace {

// Shared body of upper and lower: `map` does the conversion and `message` is the error text. The
// type check runs before bindNothing, so a missing or non-string value is reported with `message`
// before the other arguments are looked at.
Value caseMapped(FilterArgs args, const ValueDictionary& kwargs, const char* message,
                 std::string (*map)(std::string_view)) {
  if (args.empty() || !args[0].isString()) throw TemplateError::runtime(message);
  bindNothing(args, kwargs);
  return Value(map(args[0].asString()));
}

// The first or last character of a string, the first or last element of an array.
Value endElement(FilterArgs args, const ValueDictionary& kwargs, bool last, const char* message) {
  // With no input at all the result is a default-constructed Value, the same as for an empty
  // string or array below, and `kwargs` is not looked at.
  if (args.empty()) return Value();
  bindNothing(args, kwargs);
  const Value& value = args[0];
  if (value.isString()) {
    const std::string& text = value.asString();
    if (text.empty()) return Value();
    // The offset of character 1 is the byte where the first character ends, so a character of
    // several bytes is kept whole.
    if (!last) return Value(text.substr(0, base::graphemeOffset(text, 1)));
    // Declared before the list of boundaries, so it is destroyed after it.
    internal::HeldBytesCharge held;
    const std::vector<std::size_t> boundaries = internal::characterBoundaries(text, held);
    // The list ends with the size of the text, so the entry before that is where the last
    // character starts: "ab" gives 0, 1, 2 and the entry at 3 - 2 = 1 is offset 1. Text that is
    // not empty has at least two entries, so the subtraction cannot wrap.
    const std::size_t start = boundaries[boundaries.size() - 2];
    return Value(text.substr(start));
  }
  if (value.isArray()) {
    const Values& items = value.asArray();
    if (items.empty()) return Value();
    return last ? items.back() : items.front();
  }
  throw TemplateError::runtime(message);
}

}  // namespace

Value Filters::upper(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  return caseMapped(args, kwargs, "upper filter requires string", base::toUpper);
}

Value Filters::lower(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  return caseMapped(args, kwargs, "lower filter requires string", base::toLower);
}

Value Filters::length(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  bindNothing(args, kwargs);
  if (!args.empty()) {
    const Value& value = args[0];
    switch (value.kind()) {
      case Value::Kind::string:
        // Counts characters as a reader sees them, not bytes: "\r\n" is one.
        return Value(static_cast<std::int64_t>(base::graphemeCount(value.asString())));
      case Value::Kind::array:
        return Value(static_cast<std::int64_t>(value.asArray().size()));
      case Value::Kind::object:
        return Value(static_cast<std::int64_t>(value.asObject().count()));
      case Value::Kind::undefined:
        // An undefined value has length 0, whereas a call without any value falls through to the
        // error below.
        return Value(0);
      default:
        break;
    }
  }
  throw TemplateError::runtime("length filter requires string, array, or object");
}

Value Filters::join(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"separator", "attribute"};
  if (args.empty() || !args[0].isArray())
    throw TemplateError::runtime("join filter requires array");
  const BoundArguments bound = bindFilter(args, kwargs, kParameters,
                                          {{"separator", Value("")}, {"attribute", Value::null()}});
  const Value& separator = bound["separator"];
  if (!separator.isString()) throw TemplateError::runtime("join filter requires string separator");
  const Value& attribute = bound["attribute"];
  // Passing null for `attribute` is the same as leaving it out: the items themselves are joined.
  const bool byAttribute = !attribute.isNull();

  const Values& items = args[0].asArray();
  const std::string& glue = separator.asString();
  // The separators alone must fit: a long separator over many items fails before building.
  if (!items.empty()) internal::requireSize(items.size() - 1, glue.size());
  // Charged as it grows: the result never holds more than the budget allows.
  internal::ChargedText out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, which gives the size() - 1 separators
    // that were checked above.
    if (i > 0) out.append(glue);
    // The const reference keeps a temporary alive for the rest of the loop body, should the
    // expression produce one.
    const Value& text = byAttribute ? attributeValue(items[i], attribute) : items[i];
    if (text.isString()) {
      out.append(text.asString());
    } else {
      // Items that are not strings are joined by their description, written straight into the
      // growing text.
      out.appendBy([&text](std::string& piece) { text.appendDescription(piece); });
    }
  }
  return Value(out.release());
}

Value Filters::default_(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"default_value", "boolean"};
  const Value value = args.empty() ? Value() : args[0];
  // Only `boolean` is given a default here; `default_value` has none.
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"boolean", false}});
  // An undefined value is replaced whatever `boolean` says.
  if (value.isUndefined()) return bound["default_value"];
  // A truthy `boolean` extends the replacement to the value false and nothing else: 0 or null is
  // still returned unchanged.
  if (bound["boolean"].isTruthy() && value.isBoolean() && !value.asBool())
    return bound["default_value"];
  return value;
}

Value Filters::first(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  return endElement(args, kwargs, false, "first filter requires array or string");
}

Value Filters::last(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  return endElement(args, kwargs, true, "last filter requires array or string");
}

Value Filters::random(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return Value();
  bindNothing(args, kwargs);
  const Value& value = args[0];
  switch (value.kind()) {
    case Value::Kind::string: {
      const std::string& text = value.asString();
      const std::size_t count = base::graphemeCount(text);
      // An empty string has no index to draw, so it must return before the random call; the array
      // and object cases do the same.
      if (count == 0) return Value();
      const std::size_t chosen = internal::secureRandomBelow(count);
      // The end of the slice is exclusive: `chosen` 2 takes characters [2, 3), which is one
      // character.
      return Value(base::graphemeSlice(text, chosen, chosen + 1));
    }
    case Value::Kind::array: {
      const Values& items = value.asArray();
      if (items.empty()) return Value();
      return items[internal::secureRandomBelow(items.size())];
    }
    case Value::Kind::object: {
      const ValueDictionary& entries = value.asObject();
      if (entries.isEmpty()) return Value();
      // An object yields one of its keys, not the value stored under it.
      return Value(entries.keys()[internal::secureRandomBelow(entries.count())]);
    }
    default:
      // Other kinds give a default-constructed Value here, where first, last and reverse throw.
      return Value();
  }
}

Value Filters::reverse(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return Value();
  bindNothing(args, kwargs);
  const Value& value = args[0];
  if (value.isString()) {
    // Each character goes to its mirrored place: no list of characters is made.
    const std::string& text = value.asString();
    // Reversing only moves characters, so the result has exactly the size of the text and the loop
    // overwrites all the filler bytes.
    std::string reversed(text.size(), '\0');
    for (base::GraphemeIterator it(text); !it.done(); it.next()) {
      const std::string_view character = it.current();
      // A character that starts at offset o with n bytes lands o + n bytes before the end, with
      // its own bytes still in order. In "\r\nx" the two-byte character goes to index 3 - 2 = 1
      // and "x" to 3 - 3 = 0, giving "x\r\n".
      std::copy(character.begin(), character.end(),
                reversed.end() - static_cast<std::ptrdiff_t>(it.offset() + character.size()));
    }
    return Value(std::move(reversed));
  }
  if (value.isArray()) {
    const Values& items = value.asArray();
    // Builds a new array from the reverse iterators; the input array is left as it was.
    return Value(Values(items.rbegin(), items.rend()));
  }
  throw TemplateError::runtime("reverse filter requires array or string");
}

namespace internal {

// Makes the filters reachable by name. "count" and "d" are second names for the functions behind
// "length" and "default", so a change to either function shows under both names.
void addStringFilters(FilterTable& table) {
  table.add("upper", &Filters::upper);
  table.add("lower", &Filters::lower);
  table.add("length", &Filters::length);
  table.add("count", &Filters::length);
  table.add("join", &Filters::join);
  table.add("default", &Filters::default_);
  table.add("d", &Filters::default_);
  table.add("first", &Filters::first);
  table.add("last", &Filters::last);
  table.add("random", &Filters::random);
  table.add("reverse", &Filters::reverse);
}

}  // namespace internal

}  // namespace templates

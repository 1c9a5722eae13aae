// The aggregate and text filters: max, min, round, title, wordcount, replace, urlencode,
// batch, sum, truncate, unique, indent, items, pprint, urlize.

#include <cmath>
#include <string>
#include <unordered_set>

#include "base/text.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "templates/filters.h"
#include "templates/filters_binding.h"
#include "templates/filters_text.h"
#include "templates/limits.h"
#include "templates/property_members.h"
#include "templates/template_error.h"

namespace templates {

using internal::bindFilter;
using internal::bindNothing;
using internal::FilterArgs;

namespace {

// The key that max and min compare: the element's member named by a string attribute, else
// the element itself.
Value memberOrSelf(const Value& item, const Value& attribute) {
  // An integer attribute also takes the second branch, unlike in Filters::attributeValue, so the
  // whole element becomes the key.
  return attribute.isString() ? PropertyMembers::evaluate(item, attribute.asString()) : item;
}

// less(a, b) of max and min: strings in canonical order (folded unless case-sensitive), numbers
// by value (NaN is never less nor greater); other pairs fail only when keys come from a string
// attribute, and are simply not less otherwise.
bool extremeLess(const Value& a, const Value& b, bool caseSensitive, bool strict) {
  if (a.isString() && b.isString()) {
    if (caseSensitive) return base::canonicalCompare(a.asString(), b.asString()) < 0;
    // Both sides are folded only for the comparison; the caller still returns the original
    // element.
    return base::canonicalCompare(base::toLower(a.asString()), base::toLower(b.asString())) < 0;
  }
  if (a.isNumber() && b.isNumber()) {
    // Two integers are compared as integers because a double cannot hold every 64-bit value:
    // 9007199254740993 would turn into 9007199254740992 and the two would look equal.
    if (a.isInt() && b.isInt()) return a.asInt() < b.asInt();
    return a.asNumber() < b.asNumber();
  }
  if (strict) {
    throw TemplateError::runtime("Cannot compare values of different types (" + a.description() +
                                 " and " + b.description() + ")");
  }
  // Not less in either direction counts as a tie, so for max and min over [1, "a"] the element
  // seen first, 1, stays.
  return false;
}

// One pass over the array that remembers the index of the best element so far. The result is the
// element itself, not the key it was compared by. Input that is no array gives undefined before
// the arguments are bound, so a wrong argument goes unreported there.
Value extreme(FilterArgs args, const ValueDictionary& kwargs, bool wantMax) {
  static constexpr std::string_view kParameters[] = {"case_sensitive", "attribute"};
  if (args.empty() || !args[0].isArray()) return Value();
  const BoundArguments bound = bindFilter(
      args, kwargs, kParameters, {{"case_sensitive", false}, {"attribute", Value::null()}});
  const Values& items = args[0].asArray();
  if (items.empty()) return Value();
  const bool caseSensitive = bound["case_sensitive"].isTruthy();
  const Value& attribute = bound["attribute"];
  // Only keys read through a named member must be comparable; plain elements of mixed types are
  // tolerated.
  const bool strict = attribute.isString();
  std::size_t best = 0;
  // Starts at 1 because element 0 is the initial best. A single-element array is therefore
  // returned without reading its key or checking its type.
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Value bestKey = memberOrSelf(items[best], attribute);
    const Value candidateKey = memberOrSelf(items[i], attribute);
    // Swapping the operands turns max into min. Both tests are strict, so equal keys keep the
    // earlier element: for max over [3, 5, 5], 3 < 5 moves best to index 1, then 5 < 5 is false
    // and index 1 stays.
    const bool replace = wantMax ? extremeLess(bestKey, candidateKey, caseSensitive, strict)
                                 : extremeLess(candidateKey, bestKey, caseSensitive, strict);
    if (replace) best = i;
  }
  return items[best];
}

// pprint's layout: strings quoted, containers one item per line, two spaces per level.
void prettyPrint(const Value& value, std::size_t level, std::string& out) {
  constexpr std::size_t kMargin = 2;
  // The margin belongs to the line the container opens on: its closing bracket reuses it, and its
  // items add two more spaces. At level 1 the margin is 2 spaces and the items sit at 4.
  const std::string margin(level * kMargin, ' ');
  // Runs on entry for every nested value, so the output is measured again as the walk goes on, not
  // just once at the end.
  internal::requireSize(out.size());
  switch (value.kind()) {
    case Value::Kind::string:
      out.push_back('"');
      out += value.asString();
      out.push_back('"');
      return;
    case Value::Kind::array: {
      const Values& items = value.asArray();
      // Empty containers stay on one line; without this early return they would print as a
      // bracket, a blank line and a bracket.
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ",\n";
        out += margin;
        out += "  ";
        // The opening bracket of a nested container follows directly on the margin already
        // written, which is why the callee writes no margin of its own. [1, [2]] gives the lines
        // "[", "  1,", "  [", "    2", "  ]", "]".
        prettyPrint(items[i], level + 1, out);
      }
      out += "\n" + margin + "]";
      return;
    }
    case Value::Kind::object: {
      const ValueDictionary& entries = value.asObject();
      if (entries.isEmpty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (const auto [key, member] : entries) {
        if (!first) out += ",\n";
        first = false;
        out += margin;
        out += "  \"";
        out += key;
        out += "\": ";
        // The member starts on the same line as its key, but its own items and closing bracket are
        // laid out for level + 1, which lines the bracket up with the key.
        prettyPrint(member, level + 1, out);
      }
      out += "\n" + margin + "}";
      return;
    }
    default:
      value.appendDescription(out);
      return;
  }
}

}  // namespace

Value Filters::max(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  return extreme(args, kwargs, true);
}

Value Filters::min(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  return extreme(args, kwargs, false);
}

// Scales by a power of ten, rounds to a whole number and scales back. 1.25 with precision 1
// becomes 12.5, then 13, then 1.3. The result is a double even for integer input, while a value
// that is no number comes back unchanged.
Value Filters::round(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"precision", "method"};
  constexpr double kDecimalBase = 10.0;
  if (args.empty()) return Value(0.0);
  const BoundArguments bound =
      bindFilter(args, kwargs, kParameters, {{"precision", 0}, {"method", Value("common")}});
  if (!args[0].isNumber()) return args[0];
  const double x = args[0].asNumber();
  const double factor =
      std::pow(kDecimalBase, static_cast<double>(internal::intOr(bound["precision"], 0)));
  const std::string_view method = internal::optionalString(bound["method"]).value_or("common");
  // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
  if (method == "common") return Value(std::round(x * factor) / factor);
  if (method == "ceil") return Value(std::ceil(x * factor) / factor);
  if (method == "floor") return Value(std::floor(x * factor) / factor);
  // An unknown method name is no error: the number comes back unrounded, though as a double.
  return Value(x);
}

Value Filters::title(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr& env) {
  if (args.empty() || !args[0].isString()) return Value("");
  bindNothing(args, kwargs);
  // The same capitalised form as the string's title() method.
  const Value method = PropertyMembers::evaluateStringProperty(args[0], "title");
  // The looked-up property is a callable, invoked without arguments. This relies on strings having
  // a title member that is a function.
  return method.asFunction()({}, {}, env);
}

Value Filters::wordcount(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty() || !args[0].isString()) return Value(0);
  bindNothing(args, kwargs);
  return Value(internal::wordCount(args[0].asString()));
}

// Input that is no string passes through unchanged before binding, so its arguments are not
// checked. For strings, a count that is no integer reaches the helper as "not given", whereas a
// wrong old or new is an error.
Value Filters::replace(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"old", "new", "count"};
  if (args.empty()) return Value("");
  if (!args[0].isString()) return args[0];
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"count", Value::null()}});
  if (!bound["old"].isString() || !bound["new"].isString())
    throw TemplateError::runtime("replace() requires 'old' and 'new' string arguments.");
  return Value(internal::replace(args[0].asString(), bound["old"].asString(),
                                 bound["new"].asString(), internal::optionalInt(bound["count"])));
}

// A string is encoded as a whole; an object becomes key=value pairs joined by '&', in the
// dictionary's iteration order. Other kinds give an empty string, but only after binding has
// refused stray arguments.
Value Filters::urlencode(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return Value("");
  bindNothing(args, kwargs);
  const Value& value = args[0];
  if (value.isString()) {
    if (!base::isValidUtf8(value.asString())) return Value("");
    return Value(internal::percentEncodeQuery(value.asString(), false));
  }
  if (!value.isObject()) return Value("");
  std::string query;
  for (const auto [key, member] : value.asObject()) {
    const std::string text = member.description();
    // One key or value that is not valid UTF-8 empties the whole result, including pairs already
    // written.
    if (!base::isValidUtf8(key) || !base::isValidUtf8(text)) return Value("");
    const std::string name = internal::percentEncodeQuery(key, true);
    const std::string encoded = internal::percentEncodeQuery(text, true);
    // The 2 covers the '=' and a possible '&'. The check precedes the appends, so the query does
    // not grow past the limit first.
    internal::requireSizeSum(query.size(), name.size() + encoded.size() + 2);
    if (!query.empty()) query.push_back('&');
    query += name;
    query.push_back('=');
    query += encoded;
  }
  return Value(std::move(query));
}

// Cuts the array into consecutive groups of batchSize. With 7 items and size 3 there are (7 + 3 -
// 1) / 3 = 3 groups, the last holding item 7 and two fill values.
Value Filters::batch(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"batchSize", "fillWith"};
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"fillWith", Value::null()}});
  const Value& size = bound["batchSize"];
  // Zero must be refused here: it would divide by zero below and keep the loop from advancing.
  if (!size.isInt() || size.asInt() <= 0)
    throw TemplateError::runtime("batch filter requires positive integer batchSize parameter");
  const Values& items = args[0].asArray();
  if (items.empty()) return internal::emptyArray();
  const auto batchSize = static_cast<std::uint64_t>(size.asInt());
  // Only the last batch is padded, so a batch size beyond the size limit is refused before
  // anything is built.
  internal::requireSize(batchSize, sizeof(Value));
  const std::size_t batches = (items.size() + batchSize - 1) / batchSize;
  Values out;
  out.reserve(batches);
  for (std::size_t first = 0; first < items.size(); first += batchSize) {
    const std::size_t end = std::min<std::size_t>(first + batchSize, items.size());
    Values group(items.begin() + static_cast<std::ptrdiff_t>(first),
                 items.begin() + static_cast<std::ptrdiff_t>(end));
    // Changes only a short last group. Without fillWith the padding is null, so every group has
    // exactly batchSize elements.
    group.resize(batchSize, bound["fillWith"]);
    out.emplace_back(std::move(group));
  }
  return Value(std::move(out));
}

// Adds from left to right, beginning with start, through Value::add, which decides how kinds
// combine. An empty array therefore returns start itself, 0 by default.
Value Filters::sum(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"attribute", "start"};
  if (args.empty() || !args[0].isArray()) return Value(0);
  const BoundArguments bound =
      bindFilter(args, kwargs, kParameters, {{"attribute", Value::null()}, {"start", 0}});
  const Value& attribute = bound["attribute"];
  const Values& items = args[0].asArray();
  Value total = bound["start"];
  // Only a string names a member; any other attribute, an integer included, is ignored and the
  // items themselves are added.
  if (!attribute.isString()) {
    for (const Value& item : items) total = total.add(item);
    return total;
  }
  // All members are read before the first addition, so a failure while reading any of them comes
  // ahead of a failure while adding.
  Values addends;
  internal::reserveValues(addends, items.size());
  for (const Value& item : items)
    addends.push_back(PropertyMembers::evaluate(item, attribute.asString()));
  for (const Value& addend : addends) total = total.add(addend);
  return total;
}

Value Filters::truncate(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"length", "killwords", "end", "leeway"};
  constexpr std::int64_t kDefaultLength = 255;
  constexpr std::int64_t kDefaultLeeway = 5;
  if (args.empty() || !args[0].isString()) return Value("");
  const BoundArguments bound = bindFilter(args, kwargs, kParameters,
                                          {{"length", kDefaultLength},
                                           {"killwords", false},
                                           {"end", Value("...")},
                                           {"leeway", kDefaultLeeway}});
  // The defaults appear twice on purpose: binding supplies them for omitted arguments, and these
  // fallbacks cover arguments of the wrong kind, so length="x" also means 255.
  return Value(internal::truncate(
      args[0].asString(), internal::intOr(bound["length"], kDefaultLength),
      bound["killwords"].isTruthy(), internal::optionalString(bound["end"]).value_or("..."),
      internal::intOr(bound["leeway"], kDefaultLeeway)));
}

// Keeps the first item for each distinct key, in input order and original spelling. Ignoring case,
// ["a", "A", "b"] has the keys "a", "a", "b" and yields ["a", "b"].
Value Filters::unique(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"case_sensitive", "attribute"};
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound = bindFilter(
      args, kwargs, kParameters, {{"case_sensitive", false}, {"attribute", Value::null()}});
  const bool caseSensitive = bound["case_sensitive"].isTruthy();
  const Value& attribute = bound["attribute"];
  std::unordered_set<Value> seen;
  Values kept;
  for (const Value& item : args[0].asArray()) {
    // Only null means "compare the items themselves". Other attributes go through attributeValue,
    // so integers work here, unlike in max, min and sum.
    Value key = attribute.isNull() ? item : attributeValue(item, attribute);
    if (key.isString() && !caseSensitive) key = Value(base::toLower(key.asString()));
    // insert reports in second whether the key was new. The key may be moved away because the
    // untouched item is what gets kept.
    if (seen.insert(std::move(key)).second) kept.push_back(item);
  }
  return Value(std::move(kept));
}

Value Filters::indent(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"width", "first", "blank"};
  constexpr std::int64_t kDefaultWidth = 4;
  if (args.empty() || !args[0].isString()) return Value("");
  const BoundArguments bound = bindFilter(
      args, kwargs, kParameters, {{"width", kDefaultWidth}, {"first", false}, {"blank", false}});
  const Value& width = bound["width"];
  std::string indentation;
  // A string width is itself the prefix, used as given; a number counts spaces. Negative counts
  // become 0, which also keeps the unsigned cast below from producing a huge size.
  if (width.isString()) {
    indentation = width.asString();
  } else {
    const std::int64_t spaces = std::max<std::int64_t>(internal::intOr(width, kDefaultWidth), 0);
    internal::requireSize(static_cast<std::uint64_t>(spaces));
    indentation.assign(static_cast<std::size_t>(spaces), ' ');
  }
  return Value(internal::indent(args[0].asString(), indentation, bound["first"].isTruthy(),
                                bound["blank"].isTruthy()));
}

Value Filters::items(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return internal::emptyArray();
  // Binding comes before the kind check, so stray arguments are refused even when the value is no
  // object and the result is just an empty array.
  bindNothing(args, kwargs);
  if (!args[0].isObject()) return internal::emptyArray();
  Values pairs;
  pairs.reserve(args[0].asObject().size());
  // Each entry becomes a two-element array of key and value: {"a": 1} gives [["a", 1]].
  for (const auto [key, value] : args[0].asObject()) pairs.emplace_back(Values{Value(key), value});
  return Value(std::move(pairs));
}

Value Filters::pprint(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  if (args.empty()) return Value("");
  bindNothing(args, kwargs);
  std::string out;
  prettyPrint(args[0], 0, out);
  return Value(std::move(out));
}

// Translates the call's arguments into UrlizeOptions and leaves the link work to internal::urlize.
// A limit, target or rel of the wrong kind counts as not given.
Value Filters::urlize(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"trim_url_limit", "nofollow", "target", "rel",
                                                     "extra_schemes"};
  if (args.empty() || !args[0].isString()) return Value("");
  const BoundArguments bound = bindFilter(args, kwargs, kParameters,
                                          {{"trim_url_limit", Value::null()},
                                           {"nofollow", false},
                                           {"target", Value::null()},
                                           {"rel", Value::null()},
                                           {"extra_schemes", Value::null()}});
  internal::UrlizeOptions options{
      .trimUrlLimit = internal::optionalInt(bound["trim_url_limit"]),
      .nofollow = bound["nofollow"].isTruthy(),
      .target = internal::optionalString(bound["target"]),
      .rel = internal::optionalString(bound["rel"]),
      .extraSchemes = {},
  };
  if (bound["extra_schemes"].isArray()) {
    // Elements that are not strings are skipped silently, and the rest are lower-cased before
    // urlize sees them. If extra_schemes is no array, the list stays empty.
    for (const Value& scheme : bound["extra_schemes"].asArray())
      if (scheme.isString()) options.extraSchemes.push_back(base::toLower(scheme.asString()));
  }
  return Value(internal::urlize(args[0].asString(), options));
}

namespace internal {

// builtIn() runs this group last and add() replaces existing entries, so a name reused here would
// displace another group's filter.
void addAggregateFilters(FilterTable& table) {
  table.add("max", &Filters::max);
  table.add("min", &Filters::min);
  table.add("round", &Filters::round);
  table.add("title", &Filters::title);
  table.add("wordcount", &Filters::wordcount);
  table.add("replace", &Filters::replace);
  table.add("urlencode", &Filters::urlencode);
  table.add("batch", &Filters::batch);
  table.add("sum", &Filters::sum);
  table.add("truncate", &Filters::truncate);
  table.add("unique", &Filters::unique);
  table.add("indent", &Filters::indent);
  table.add("items", &Filters::items);
  table.add("pprint", &Filters::pprint);
  table.add("urlize", &Filters::urlize);
}

}  // namespace internal

}  // namespace templates

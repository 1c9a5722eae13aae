// The collection filters: sort, groupby, slice, map, select, reject, selectattr, rejectattr,
// attr, dictsort. Every ordering goes through the stable merge sort of filters_sort.h, which
// stays safe when comparisons are inconsistent (NaN keys).

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "templates/environment.h"
#include "templates/filters.h"
#include "templates/filters_binding.h"
#include "templates/filters_sort.h"
#include "templates/interpreter.h"
#include "templates/limits.h"
#include "templates/property_members.h"
#include "templates/template_error.h"

namespace templates {

using internal::bindFilter;
using internal::FilterArgs;

namespace {

// The values a sort pass compares, with the folded forms of the strings among them when
// the comparison ignores case. compare() fails for kinds that cannot be ordered.
class SortKeys {
 public:
  // `keys` must outlive the sort keys.
  SortKeys(const Values& keys, bool caseSensitive) : keys_(keys) {
    // Leaves folded_ empty, which compare() reads as the sign to compare the keys as they are.
    if (caseSensitive) return;
    // Each key gets its own folded copy, even where keys share one string: charged, as is
    // the list that holds them, before they are made.
    foldedCharge_.add(keys_.size() * sizeof(std::optional<std::string>));
    folded_.resize(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (!keys_[i].isString()) continue;
      foldedCharge_.add(keys_[i].asString().size());
      // Folding once here spares doing it again in each of the O(n log n) comparisons. Keys that
      // are not strings keep an empty slot, so positions in folded_ and keys_ match.
      folded_[i] = base::toLower(keys_[i].asString());
    }
  }
  // Takes positions in the key list, not values. Two strings use their folded forms, and their
  // combined length is counted as work first because long texts make a comparison costly. Any
  // other pair, or every pair when case matters, goes to Value::compare, whose error ends the
  // sort.
  int compare(std::size_t a, std::size_t b) const {
    if (!folded_.empty() && keys_[a].isString() && keys_[b].isString()) {
      internal::countWork(folded_[a]->size() + folded_[b]->size());
      return base::canonicalCompare(*folded_[a], *folded_[b]);
    }
    return keys_[a].compare(keys_[b]);
  }

 private:
  // Held by reference to avoid copying the keys, so a SortKeys must not be kept longer than the
  // list it was made from.
  const Values& keys_;
  // Declared before folded_ so that it is destroyed after it: the bytes stay charged until the
  // strings are gone.
  internal::HeldBytesCharge foldedCharge_;
  std::vector<std::optional<std::string>> folded_;
};

// `order` re-sorted stably by keys[order[i]].
std::vector<std::size_t> sortedBy(const std::vector<std::size_t>& order, const SortKeys& keys) {
  // The comparison sees positions in `order` and looks the items up through it. Since ties stay as
  // `order` had them, the outcome of an earlier pass survives among equal keys.
  const std::vector<std::size_t> permutation = internal::stableOrder(
      order.size(),
      [&](std::size_t a, std::size_t b) { return keys.compare(order[a], order[b]) < 0; });
  std::vector<std::size_t> result(order.size());
  // Turns positions in `order` back into item positions: order {2, 0, 1} with permutation {1, 2,
  // 0} gives {0, 1, 2}.
  for (std::size_t i = 0; i < order.size(); ++i) result[i] = order[permutation[i]];
  return result;
}

// "age, name" -> {"age", "name"}; pieces empty after trimming are dropped.
std::vector<std::string> sortAttributes(const Value& attribute) {
  std::vector<std::string> names;
  // No names, whether from a null attribute or from a string of commas and blanks, makes sort
  // compare the items themselves.
  if (!attribute.isString()) return names;
  std::string_view rest = attribute.asString();
  while (true) {
    const std::size_t comma = rest.find(',');
    // When no comma is left, substr(0, npos) takes the whole remainder, so the last piece is
    // handled before the loop ends.
    const std::string_view piece = base::trimWhitespaceAndNewlines(rest.substr(0, comma));
    if (!piece.empty()) names.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

// groupby's ordering never fails: strings by their canonical order, numbers by value, and any
// other pair by the canonical order of their text forms.
int groupCompare(const Value& a, const Value& b) {
  // Compares exactly what it is given; groupby folds the case beforehand when it is to be ignored.
  if (a.isString() && b.isString()) {
    internal::countWork(a.asString().size() + b.asString().size());
    return base::canonicalCompare(a.asString(), b.asString());
  }
  if (a.isNumber() && b.isNumber()) return a.compare(b);
  // Covers mixed pairs such as a number and a string, for which an error would otherwise end the
  // grouping.
  return base::canonicalCompare(a.description(), b.description());
}

// The items whose outcome equals `keepWhen`. The tested value is the item, or its member named
// `member`; a string test name applies that test to it followed by the call's positional
// arguments from `firstTestArgument` on, any other test name takes its truthiness.
Value keepWhere(FilterArgs args, const Value& testName, std::size_t firstTestArgument,
                const std::string* member, const EnvironmentPtr& env, bool keepWhen) {
  Values kept;
  // Slot 0 is reserved for the tested value and refilled for each item, so the extra arguments are
  // copied only once.
  Values testArgs(1);
  // For select("divisibleby", 3) the arguments are the list, the name and 3, so firstTestArgument
  // is 2 and testArgs becomes {slot, 3}. The size check also keeps the start iterator from passing
  // the end.
  if (testName.isString() && args.size() > firstTestArgument)
    testArgs.insert(testArgs.end(), args.begin() + static_cast<std::ptrdiff_t>(firstTestArgument),
                    args.end());
  // Callers must have checked that args[0] exists and is an array.
  for (const Value& item : args[0].asArray()) {
    testArgs[0] = member ? PropertyMembers::evaluate(item, *member) : item;
    const bool outcome = testName.isString()
                             ? Interpreter::evaluateTest(testName.asString(), testArgs, env)
                             : testArgs[0].isTruthy();
    // The item itself is kept, even when it was its member that was tested. Input order is
    // preserved.
    if (outcome == keepWhen) kept.push_back(item);
  }
  return Value(std::move(kept));
}

// Common part of select and reject, which differ only in keepWhen. Without a test name it keeps
// the truthy items, or for reject the falsy ones.
Value selectByTest(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr& env,
                   bool keepWhen) {
  static constexpr std::string_view kParameters[] = {"testname"};
  constexpr std::size_t kFirstTestArgument = 2;  // after the value and the test name
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"testname", Value::null()}});
  return keepWhere(args, bound["testname"], kFirstTestArgument, nullptr, env, keepWhen);
}

Value selectByAttribute(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr& env,
                        bool keepWhen, const char* message) {
  static constexpr std::string_view kParameters[] = {"attribute", "testname"};
  constexpr std::size_t kFirstTestArgument = 3;  // after the value, attribute and test name
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"testname", Value::null()}});
  const Value& attribute = bound["attribute"];
  // Checked after the array test, so a first value that is not an array gives an empty list even
  // when the attribute is missing. The message comes from the caller so that it names the right
  // filter.
  if (!attribute.isString()) throw TemplateError::runtime(message);
  return keepWhere(args, bound["testname"], kFirstTestArgument, &attribute.asString(), env,
                   keepWhen);
}

}  // namespace

// Sorts positions and not values: each pass rearranges `order`, and the items are copied once at
// the end. An empty or non-array input gives an empty array.
Value Filters::sort(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"reverse", "case_sensitive", "attribute"};
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound =
      bindFilter(args, kwargs, kParameters,
                 {{"reverse", false}, {"case_sensitive", false}, {"attribute", Value::null()}});
  const bool caseSensitive = bound["case_sensitive"].isTruthy();
  const Values& items = args[0].asArray();
  // The order being built and the one a pass makes from it.
  const internal::HeldBytesCharge orders(2 * items.size() * sizeof(std::size_t));
  std::vector<std::size_t> order(items.size());
  // Starts from the input order, which is what ties fall back to.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;

  const std::vector<std::string> attributes = sortAttributes(bound["attribute"]);
  if (attributes.empty()) {
    order = sortedBy(order, SortKeys(items, caseSensitive));
  } else {
    // By the last key first, then stably by each key before it: the first key decides.
    for (auto name = attributes.rbegin(); name != attributes.rend(); ++name) {
      // The keys of one pass, evaluated afresh for each name and released before the next. For
      // "age, name" on (30, b), (20, z), (30, a), the name pass gives positions 2, 0, 1 and the
      // age pass then gives 1, 2, 0: age 20 first, then the two of age 30 by name.
      Values keys;
      internal::reserveValues(keys, items.size());
      for (const Value& item : items) keys.push_back(PropertyMembers::evaluate(item, *name));
      // The SortKeys object lives until the end of this statement, within the lifetime of the keys
      // it refers to.
      order = sortedBy(order, SortKeys(keys, caseSensitive));
    }
  }
  // Turns the finished order around, for all attributes at once. Items with equal keys therefore
  // come out in the opposite of their input order, unlike in dictsort.
  if (bound["reverse"].isTruthy()) std::reverse(order.begin(), order.end());
  Values sorted;
  internal::reserveValues(sorted, order.size());
  for (const std::size_t i : order) sorted.push_back(items[i]);
  return Value(std::move(sorted));
}

// Sorts positions by key, then cuts the sorted run into groups wherever the key changes. Keys "b",
// "A", "a" with case ignored sort as positions 1, 2, 0 and give the group "A" with two items, then
// "b" with one.
Value Filters::groupby(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"attribute", "default", "case_sensitive"};
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound = bindFilter(args, kwargs, kParameters,
                                          {{"default", Value::null()}, {"case_sensitive", false}});
  const Value& attribute = bound["attribute"];
  if (!attribute.isString())
    throw TemplateError::runtime("groupby filter requires attribute parameter");
  const bool caseSensitive = bound["case_sensitive"].isTruthy();

  const Values& items = args[0].asArray();
  // Two lists by item position: the keys as they are shown, and the keys as they are compared,
  // folded when case is ignored.
  Values displayKeys;
  Values normalized;
  internal::reserveValues(displayKeys, items.size());
  internal::reserveValues(normalized, items.size());
  for (const Value& item : items) {
    Value key = PropertyMembers::evaluate(item, attribute.asString());
    // Only an undefined key takes the default; a null key stays and forms a group of its own.
    if (key.isUndefined()) key = bound["default"];
    normalized.push_back(key.isString() && !caseSensitive ? Value(base::toLower(key.asString()))
                                                          : key);
    // The move must follow the line that builds the normalized key, since that one still reads
    // `key`.
    displayKeys.push_back(std::move(key));
  }
  const std::vector<std::size_t> order = internal::stableOrder(
      items.size(),
      [&](std::size_t a, std::size_t b) { return groupCompare(normalized[a], normalized[b]) < 0; });

  // The group points at the normalized key of its first item. That pointer holds because the
  // `normalized` list does not change after the sort.
  struct Group {
    Value grouper;
    const Value* normalized;
    Values list;
  };
  std::vector<Group> groups;
  for (const std::size_t i : order) {
    // Comparing with the last group alone is enough because the sort has placed matching keys side
    // by side.
    if (!groups.empty() && groups.back().normalized->isEquivalent(normalized[i])) {
      groups.back().list.push_back(items[i]);
    } else {
      // A new group shows the key of its first item, which by stability is the earliest one in the
      // input: "A" and not "a" when "A" came first.
      groups.push_back({displayKeys[i], &normalized[i], Values{items[i]}});
    }
  }
  Values out;
  internal::reserveValues(out, groups.size());
  for (Group& group : groups) {
    // The group is emptied into its result object; nothing reads `groups` afterwards.
    out.push_back(Value::fromPairs(
        {{"grouper", std::move(group.grouper)}, {"list", Value(std::move(group.list))}}));
  }
  return Value(std::move(out));
}

// Deals the items out in turn. Seven items in 3 slices need (7 + 3 - 1) / 3 = 3 rows, so the
// slices hold items 0, 3, 6, then 1, 4 and a fill value, then 2, 5 and a fill value. An empty
// array gives numSlices empty slices.
Value Filters::slice(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"numSlices", "fillWith"};
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound = bindFilter(args, kwargs, kParameters, {{"fillWith", Value::null()}});
  const Value& slices = bound["numSlices"];
  if (!slices.isInt() || slices.asInt() <= 0)
    throw TemplateError::runtime("slice filter requires positive integer numSlices parameter");
  const auto n = static_cast<std::uint64_t>(slices.asInt());
  const Values& items = args[0].asArray();
  // n slices of `rows` slots each: refuse what cannot be held before building any of it.
  internal::requireSize(n, sizeof(Value));
  // Rounds up. Limiting n beforehand keeps this sum and the product below from being formed with a
  // huge n, and the check that n is positive rules out a division by zero.
  const std::size_t rows = (items.size() + n - 1) / n;
  internal::requireSize(rows * n, sizeof(Value));
  std::vector<Values> columns(n);
  for (Values& column : columns) column.reserve(rows);
  for (std::size_t position = 0; position < rows * n; ++position) {
    // The remainder picks the slice. Positions past the last item are filled, so all slices have
    // the same length; the default fill is null.
    columns[position % n].push_back(position < items.size() ? items[position] : bound["fillWith"]);
  }
  Values out;
  out.reserve(n);
  for (Values& column : columns) out.emplace_back(std::move(column));
  return Value(std::move(out));
}

// With a filter name it applies that filter to each item; otherwise, with an attribute, it
// collects that member from each item. The name wins when both are given, and with neither the
// result is empty.
Value Filters::map(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr& env) {
  static constexpr std::string_view kParameters[] = {"filterName", "attribute", "default"};
  if (args.empty() || !args[0].isArray()) return internal::emptyArray();
  const BoundArguments bound = bindFilter(
      args, kwargs, kParameters,
      {{"filterName", Value::null()}, {"attribute", Value::null()}, {"default", Value::null()}});
  const Values& items = args[0].asArray();
  const Value& filterName = bound["filterName"];
  const Value& attribute = bound["attribute"];
  Values out;
  if (filterName.isString()) {
    // Leaves before the name is looked up, so an unknown filter raises no error on an empty list.
    if (items.empty()) return internal::emptyArray();
    const std::string& name = filterName.asString();
    // A function in the environment takes precedence over a built-in filter of the same name,
    // while a variable that is not a function is passed over. The environment may be null.
    const Value* variable = env ? env->find(name) : nullptr;
    const Function* function =
        variable && variable->isFunction() ? &variable->asFunction() : nullptr;
    const FilterFunction filter = function ? nullptr : builtIn().find(name);
    if (!function && !filter) throw TemplateError::runtime("Unknown filter: " + name);
    const ValueDictionary noKeywords;
    internal::reserveValues(out, items.size());
    for (const Value& item : items) {
      // A view of the single item, without a copy. The filter gets neither extra positional
      // arguments nor keywords.
      const std::span<const Value> itemArgs(&item, 1);
      internal::countCall(itemArgs);  // as the filter applied on its own
      out.push_back(function ? (*function)(itemArgs, noKeywords, env)
                             : filter(itemArgs, noKeywords, env));
    }
  } else if (!attribute.isNull()) {
    internal::reserveValues(out, items.size());
    for (const Value& item : items) {
      Value member = attributeValue(item, attribute);
      // The default replaces undefined members only, so a null member stays null.
      out.push_back(member.isUndefined() ? bound["default"] : std::move(member));
    }
  }
  return Value(std::move(out));
}

// Keeps the items whose outcome is true; reject calls the same helper with false, so together they
// split the list.
Value Filters::select(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr& env) {
  return selectByTest(args, kwargs, env, true);
}

Value Filters::reject(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr& env) {
  return selectByTest(args, kwargs, env, false);
}

// Tests a member of each item but returns whole items.
Value Filters::selectattr(FilterArgs args, const ValueDictionary& kwargs,
                          const EnvironmentPtr& env) {
  return selectByAttribute(args, kwargs, env, true,
                           "selectattr filter requires attribute parameter");
}

Value Filters::rejectattr(FilterArgs args, const ValueDictionary& kwargs,
                          const EnvironmentPtr& env) {
  return selectByAttribute(args, kwargs, env, false,
                           "rejectattr filter requires attribute parameter");
}

// Looks the member up on the value whatever its kind is, and raises an error only when the
// attribute is not a string.
Value Filters::attr(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"attribute"};
  if (args.empty()) return Value();
  const BoundArguments bound = bindFilter(args, kwargs, kParameters);
  if (!bound["attribute"].isString())
    throw TemplateError::runtime("attr filter requires attribute parameter");
  return PropertyMembers::evaluate(args[0], bound["attribute"].asString());
}

// Returns [key, value] pairs, ordered by a text made once per entry: the key, or the value's
// description.
Value Filters::dictsort(FilterArgs args, const ValueDictionary& kwargs, const EnvironmentPtr&) {
  static constexpr std::string_view kParameters[] = {"case_sensitive", "by", "reverse"};
  if (args.empty() || !args[0].isObject()) return internal::emptyArray();
  const BoundArguments bound =
      bindFilter(args, kwargs, kParameters,
                 {{"case_sensitive", false}, {"by", Value("key")}, {"reverse", false}});
  const bool caseSensitive = bound["case_sensitive"].isTruthy();
  const bool reverse = bound["reverse"].isTruthy();
  // Only the exact string "value" selects the values; anything else sorts by key.
  const bool byValue = bound["by"].isString() && bound["by"].asString() == "value";

  // The case-insensitive order is the current locale's collation.
  std::optional<base::CaseInsensitiveCollator> collator;
  // Built only when case is ignored. Its presence later decides which comparison is used.
  if (!caseSensitive) collator.emplace();

  const ValueDictionary& entries = args[0].asObject();
  std::vector<std::string> fields;
  Values pairs;
  fields.reserve(entries.size());
  internal::reserveValues(pairs, entries.size());
  // Each entry gets its own text, even where values share one: charged.
  internal::HeldBytesCharge fieldsCharge;
  for (const auto [key, value] : entries) {
    fields.push_back(byValue ? value.description() : key);
    // The collator's preparation is done once per text here and not in each comparison. The charge
    // comes after it, so it counts the size the text has from then on.
    if (collator) base::CaseInsensitiveCollator::prepare(fields.back());
    fieldsCharge.add(fields.back().size());
    pairs.emplace_back(Values{Value(key), value});
  }
  // Both orders count the lengths of the two texts as work before comparing. A case-sensitive sort
  // uses the canonical order.
  const auto compareFields = [&](std::size_t a, std::size_t b) -> int {
    internal::countWork(fields[a].size() + fields[b].size());
    if (!collator) return base::canonicalCompare(fields[a], fields[b]);
    return collator->compare(fields[a], fields[b]);
  };
  const std::vector<std::size_t> order =
      internal::stableOrder(pairs.size(), [&](std::size_t a, std::size_t b) {
        const int comparison = compareFields(a, b);
        // Reversing the comparison and not the result leaves entries with equal texts in insertion
        // order in both directions.
        return reverse ? comparison > 0 : comparison < 0;
      });
  Values out;
  internal::reserveValues(out, order.size());
  // Moving is possible because stableOrder returns each position exactly once, so no pair is taken
  // twice.
  for (const std::size_t i : order) out.push_back(std::move(pairs[i]));
  return Value(std::move(out));
}

namespace internal {

void addSortingFilters(FilterTable& table) {
  table.add("sort", &Filters::sort);
  table.add("groupby", &Filters::groupby);
  table.add("slice", &Filters::slice);
  table.add("map", &Filters::map);
  table.add("select", &Filters::select);
  table.add("reject", &Filters::reject);
  table.add("selectattr", &Filters::selectattr);
  table.add("rejectattr", &Filters::rejectattr);
  table.add("attr", &Filters::attr);
  table.add("dictsort", &Filters::dictsort);
}

}  // namespace internal

}  // namespace templates

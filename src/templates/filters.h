#pragma once
// Filters: the built-in filter table, the calling convention every filter follows, and the
// attribute lookups that several filters share.
//
// Calling convention. A filter is a FilterFunction:
//
//   Value f(std::span<const Value> args, const ValueDictionary& kwargs, const EnvironmentPtr& env)
//
//   args[0]    the value being filtered: the left operand of `|`, the rendered body of a filter
//              block, or (inside `map`) the current item; callers always pass it
//   args[1..]  the positional arguments written in the call, in order
//   kwargs     the keyword arguments written in the call, in the order written
//   env        the calling scope; only map, select, reject, selectattr and rejectattr use it
//
// Every filter except `format` binds args[1..] and kwargs with resolveCallArguments
// (call_arguments.h) against its own parameter list and defaults, passing binding failures on
// unchanged. Failures are TemplateError::runtime with the filter's own message
// ("upper filter requires string", ...). Filters keep no state and never change their inputs.
// Flags (reverse, case_sensitive, ...) are read with Value::isTruthy. Strings are measured
// in characters (grapheme clusters); results are bounded by maxValueBytes() (limits.h),
// checked before allocating.
//
// The table. Filters::builtIn() maps each of the 54 names (exact, case-sensitive) to its
// function; it is built once, on first use, and never changes. Three pairs of names share a
// function: count/length, d/default, e/escape.
//
// Where the filters live: each group of filters is written in its own file and registers its
// table entries in that file's add...Filters function, which builtIn() calls once:
//
//   src/templates/filters_sorting.cpp      addSortingFilters: sort, groupby, slice, map, select,
//                                          reject, selectattr, rejectattr, attr, dictsort
//   src/templates/filters_markup.cpp       addMarkupFilters: forceescape, safe, striptags,
//                                          format, wordwrap
//   src/templates/filters_strings.cpp      addStringFilters: upper, lower, length, count, join,
//                                          default, d, first, last, random, reverse
//   src/templates/filters_formatting.cpp   addFormattingFilters: filesizeformat, xmlattr, string,
//                                          trim, escape, e, tojson, abs, capitalize, center,
//                                          float, int, list
//   src/templates/filters_aggregates.cpp   addAggregateFilters: max, min, round, title,
//                                          wordcount, replace, urlencode, batch, sum, truncate,
//                                          unique, indent, items, pprint, urlize
//
// Each function below is defined in the file of its group, and the group registers it:
//
//   void internal::addStringFilters(FilterTable& table) {
//     table.add("upper", &Filters::upper);
//     table.add("length", &Filters::length);
//     table.add("count", &Filters::length);
//     ...
//   }

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "templates/value.h"

namespace templates {

class Expression;

using FilterFunction = Value (*)(std::span<const Value> args, const ValueDictionary& kwargs,
                                 const EnvironmentPtr& env);

// Name -> filter function. Filled once by the add...Filters functions, then read-only.
class FilterTable {
 public:
  // Registers `name`; a name registered twice keeps the later function.
  void add(std::string name, FilterFunction function);
  // The function registered under exactly `name`, or nullptr.
  FilterFunction find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return entries_.size(); }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const {
      return std::hash<std::string_view>()(name);
    }
  };
  std::unordered_map<std::string, FilterFunction, NameHash, std::equal_to<>> entries_;
};

struct Filters {
  // The process-wide table of the 54 built-in names.
  static const FilterTable& builtIn();

  // An item's attribute named by a string or an integer, for join, map and unique:
  //   string attribute             PropertyMembers::evaluate(item, name)
  //   int on an object item        the entry whose key is the int's decimal text ("0", "-1")
  //   int on an array item         the element at 0 <= index < count (no counting from the end)
  //   anything else                undefined
  static Value attributeValue(const Value& item, const Value& attribute);

#define QUILLO_FILTER(name)                                                     \
  static Value name(std::span<const Value> args, const ValueDictionary& kwargs, \
                    const EnvironmentPtr& env)

  // filters_sorting.cpp
  QUILLO_FILTER(sort);
  QUILLO_FILTER(groupby);
  QUILLO_FILTER(slice);
  QUILLO_FILTER(map);
  QUILLO_FILTER(select);
  QUILLO_FILTER(reject);
  QUILLO_FILTER(selectattr);
  QUILLO_FILTER(rejectattr);
  QUILLO_FILTER(attr);
  QUILLO_FILTER(dictsort);
  // filters_markup.cpp
  QUILLO_FILTER(forceescape);
  QUILLO_FILTER(safe);
  QUILLO_FILTER(striptags);
  QUILLO_FILTER(format);
  QUILLO_FILTER(wordwrap);
  // filters_strings.cpp
  QUILLO_FILTER(upper);
  QUILLO_FILTER(lower);
  QUILLO_FILTER(length);  // also "count"
  QUILLO_FILTER(join);
  QUILLO_FILTER(default_);  // "default" and "d"
  QUILLO_FILTER(first);
  QUILLO_FILTER(last);
  QUILLO_FILTER(random);
  QUILLO_FILTER(reverse);
  // filters_formatting.cpp
  QUILLO_FILTER(filesizeformat);
  QUILLO_FILTER(xmlattr);
  QUILLO_FILTER(string);
  QUILLO_FILTER(trim);
  QUILLO_FILTER(escape);  // also "e"
  QUILLO_FILTER(tojson);
  QUILLO_FILTER(abs);
  QUILLO_FILTER(capitalize);
  QUILLO_FILTER(center);
  QUILLO_FILTER(float_);  // "float"
  QUILLO_FILTER(int_);    // "int"
  QUILLO_FILTER(list);
  // filters_aggregates.cpp
  QUILLO_FILTER(max);
  QUILLO_FILTER(min);
  QUILLO_FILTER(round);
  QUILLO_FILTER(title);
  QUILLO_FILTER(wordcount);
  QUILLO_FILTER(replace);
  QUILLO_FILTER(urlencode);
  QUILLO_FILTER(batch);
  QUILLO_FILTER(sum);
  QUILLO_FILTER(truncate);
  QUILLO_FILTER(unique);
  QUILLO_FILTER(indent);
  QUILLO_FILTER(items);
  QUILLO_FILTER(pprint);
  QUILLO_FILTER(urlize);

#undef QUILLO_FILTER
};

namespace internal {
// The registration points, one per group file (see the table above).
void addSortingFilters(FilterTable& table);
void addMarkupFilters(FilterTable& table);
void addStringFilters(FilterTable& table);
void addFormattingFilters(FilterTable& table);
void addAggregateFilters(FilterTable& table);

// filters_formatting.cpp: a syntax tree's JSON document as the tojson filter writes it,
// compact; empty when it holds something JSON cannot say (a non-finite number, text that is
// not UTF-8). Any height: no recursion.
std::string compactJsonText(const Expression& tree);
}  // namespace internal

}  // namespace templates

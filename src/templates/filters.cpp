/*
 * Fills the process-wide filter table and looks filters up by name. The first builtIn() call runs
 * the group functions on a local table; later calls return the same finished object. find()
 * reports an unknown name as nullptr, so callers check before calling. attributeValue is separate
 * from the table and reads one attribute of an item.
 */
#include "templates/filters.h"

#include <utility>

#include "templates/property_members.h"

namespace templates {

void FilterTable::add(std::string name, FilterFunction function) {
  entries_.insert_or_assign(std::move(name), function);
}

FilterFunction FilterTable::find(std::string_view name) const {
  const auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : found->second;
}

const FilterTable& Filters::builtIn() {
  static const FilterTable table = [] {
    FilterTable entries;
    internal::addStringFilters(entries);
    internal::addSortingFilters(entries);
    internal::addMarkupFilters(entries);
    internal::addFormattingFilters(entries);
    internal::addAggregateFilters(entries);
    return entries;
  }();
  return table;
}

Value Filters::attributeValue(const Value& item, const Value& attribute) {
  if (attribute.isString()) return PropertyMembers::evaluate(item, attribute.asString());
  if (!attribute.isInt()) return Value();
  if (item.isObject()) {
    const Value* entry = item.asObject().find(std::to_string(attribute.asInt()));
    return entry ? *entry : Value();
  }
  if (item.isArray()) {
    const auto& items = item.asArray();
    const std::int64_t index = attribute.asInt();
    // The sign test comes first because -1 cast to unsigned would become a huge index.
    if (index >= 0 && static_cast<std::uint64_t>(index) < items.size()) {
      return items[static_cast<std::size_t>(index)];
    }
  }
  return Value();
}

}  // namespace templates

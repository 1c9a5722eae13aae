/*
 * Converts caller-built chat values to template values by recursing through lists and messages,
 * with a depth counter that stops runaway nesting. Configuration nodes are searched for token
 * nodes first and then converted by the configuration tree itself. A message keeps its entries in
 * a vector, which gives the order, and adds a hash index over the same positions once it has
 * grown.
 */
#include "tokenizers/chat_message.h"

#include <algorithm>

#include "templates/limits.h"
#include "templates/template_error.h"

namespace tokenizers {

namespace internal {
namespace {

[[noreturn]] void failDepth() {
  throw templates::TemplateError::runtime("Values nested deeper than " +
                                          std::to_string(templates::kMaxValueDepth) + " levels");
}

// True when the tree holds a token node within the depth the template engine accepts; a
// deeper tree is left to templateValue(), which rejects it.
bool holdsToken(const hub::Config& config, std::size_t depth) {
  if (depth > templates::kMaxValueDepth) return false;
  switch (config.kind()) {
    case hub::Config::Kind::token:
      return true;
    case hub::Config::Kind::array:
      return std::ranges::any_of(*config.array(), [depth](const hub::Config& element) {
        return holdsToken(element, depth + 1);
      });
    case hub::Config::Kind::dictionary:
      return std::ranges::any_of(*config.dictionary(), [depth](const auto& entry) {
        return holdsToken(entry.second, depth + 1);
      });
    default:
      return false;
  }
}

}  // namespace
}  // namespace internal

ChatValue::ChatValue(List items) : value_(std::make_shared<const List>(std::move(items))) {}

// Defined here because ChatMessage is still an incomplete type where ChatValue is declared.
ChatValue::ChatValue(ChatMessage message)
    : value_(std::make_shared<const ChatMessage>(std::move(message))) {}

templates::Value ChatValue::templateValue() const {
  return templateValue(0);
}

templates::Value ChatValue::templateValue(std::size_t depth) const {
  // kind() is the variant's index, so the enumerators must keep the order of the variant's
  // alternatives; a mismatch would make std::get throw.
  switch (kind()) {
    case Kind::null:
      return templates::Value::null();
    case Kind::string:
      return templates::Value(std::get<std::string>(value_));
    case Kind::integer:
      return templates::Value(std::get<std::int64_t>(value_));
    case Kind::floating:
      return templates::Value(std::get<double>(value_));
    case Kind::boolean:
      return templates::Value(std::get<bool>(value_));
    case Kind::list: {
      // The outermost list has depth 0, so kMaxValueDepth nested lists convert and one more
      // throws. Plain values are not checked, as they add no level.
      if (depth >= templates::kMaxValueDepth) internal::failDepth();
      const List& list = *std::get<std::shared_ptr<const List>>(value_);
      templates::Values items;
      items.reserve(list.size());
      for (const ChatValue& item : list) items.push_back(item.templateValue(depth + 1));
      return templates::Value(std::move(items));
    }
    case Kind::message:
      // The depth goes on unchanged because the message checks it and adds its own level for its
      // entries.
      return std::get<std::shared_ptr<const ChatMessage>>(value_)->templateValue(depth);
    case Kind::config: {
      // A token pair is no value a template can hold; the rest converts as configuration
      // trees do.
      const hub::Config& config = std::get<hub::Config>(value_);
      if (internal::holdsToken(config, depth))
        throw templates::TemplateError::runtime(std::string(kConversionFailure));
      return config.templateValue();
    }
  }
  return templates::Value::null();
}

ChatMessage::ChatMessage(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

// Up to 16 entries are searched linearly and need no index. The first call that finds 16 entries
// indexes them all, and later calls keep the index in step. Positions stay valid because entries
// are appended or overwritten, not removed. Setting "a", "b", "a" leaves "a" first with the later
// value.
void ChatMessage::set(std::string key, ChatValue value) {
  constexpr std::size_t kSearchedEntries = 16;
  if (entries_.size() < kSearchedEntries) {
    const auto found = std::ranges::find(entries_, key, &Entry::first);
    if (found != entries_.end()) {
      found->second = std::move(value);
    } else {
      entries_.emplace_back(std::move(key), std::move(value));
    }
    return;
  }
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
  // The size before the append is the slot a new entry will take. The key is copied into the index
  // here, since the entry still needs it.
  const auto [at, inserted] = index_.try_emplace(key, entries_.size());
  if (inserted)
    entries_.emplace_back(std::move(key), std::move(value));
  else
    entries_[at->second].second = std::move(value);
}

templates::Value ChatMessage::templateValue(std::size_t depth) const {
  if (depth >= templates::kMaxValueDepth) internal::failDepth();
  templates::ValueDictionary entries;
  for (const auto& [key, value] : entries_) entries.set(key, value.templateValue(depth + 1));
  return templates::Value(std::move(entries));
}

}  // namespace tokenizers

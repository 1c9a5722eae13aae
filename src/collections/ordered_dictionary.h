#pragma once
// OrderedDictionary<Key, Value>: an insertion-ordered hash map with value semantics. Keys are
// unique under the key traits; iteration, equality, hashing, encoding and the text form all
// follow the order in which keys were first inserted. Assigning to an existing key keeps its
// position; a new key goes to the end; removing a key closes the gap.
//
//   keys_   (OrderedSet<Key>: element array + hash index of offsets)
//   +------+------+------+
//   | "a"  | "b"  | "c"  |
//   +------+------+------+
//   values_ (copy-on-write array, parallel to the keys)
//   +------+------+------+
//   |  1   |  2   |  3   |
//   +------+------+------+
//      0      1      2      <- offsets, shared by both arrays
//
// Invariant: keys_ and values_ always have the same count, offset i of one pairing with
// offset i of the other; every operation restores it before returning, also when a caller's
// callback throws. Copies share storage; a mutation unshares what it touches first.
//
//   OrderedDictionary<std::string, int> d;
//   d.set("b", 2);
//   d.set("a", 1);        // ["b": 2, "a": 1]
//   d.set("b", 3);        // position kept: ["b": 3, "a": 1]
//   d.set("b", std::nullopt);  // ["a": 1]
//   for (const auto& [key, value] : d) { ... }

#include <algorithm>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "collections/ordered_set.h"

namespace collections {

// An owned key-value pair.
template <typename Key, typename Value>
struct KeyValuePair {
  Key key;
  Value value;
  friend bool operator==(const KeyValuePair&, const KeyValuePair&) = default;
};

// A borrowed key-value pair, as iteration yields it: `for (const auto& [key, value] : d)`.
template <typename Key, typename Value>
struct KeyValueRef {
  const Key& key;
  const Value& value;
};

namespace internal {

// Random-access iterator over parallel key and value arrays, yielding KeyValueRef.
template <typename Key, typename Value>
class PairIterator {
 public:
  using iterator_concept = std::random_access_iterator_tag;
  using iterator_category = std::input_iterator_tag;
  using value_type = KeyValuePair<Key, Value>;
  using reference = KeyValueRef<Key, Value>;
  using difference_type = std::ptrdiff_t;

  PairIterator() = default;
  PairIterator(const Key* keys, const Value* values, std::ptrdiff_t index)
      : keys_(keys), values_(values), index_(index) {}

  reference operator*() const { return {keys_[index_], values_[index_]}; }
  reference operator[](difference_type n) const { return {keys_[index_ + n], values_[index_ + n]}; }
  PairIterator& operator++() {
    ++index_;
    return *this;
  }
  PairIterator operator++(int) {
    auto copy = *this;
    ++index_;
    return copy;
  }
  PairIterator& operator--() {
    --index_;
    return *this;
  }
  PairIterator operator--(int) {
    auto copy = *this;
    --index_;
    return copy;
  }
  PairIterator& operator+=(difference_type n) {
    index_ += n;
    return *this;
  }
  PairIterator& operator-=(difference_type n) {
    index_ -= n;
    return *this;
  }
  friend PairIterator operator+(PairIterator it, difference_type n) { return it += n; }
  friend PairIterator operator+(difference_type n, PairIterator it) { return it += n; }
  friend PairIterator operator-(PairIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const PairIterator& a, const PairIterator& b) {
    return a.index_ - b.index_;
  }
  friend bool operator==(const PairIterator& a, const PairIterator& b) {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const PairIterator& a, const PairIterator& b) {
    return a.index_ <=> b.index_;
  }

 private:
  const Key* keys_ = nullptr;
  const Value* values_ = nullptr;
  std::ptrdiff_t index_ = 0;
};

// Runs `commit` when leaving scope, normally or by an exception.
template <typename Commit>
class CommitGuard {
 public:
  explicit CommitGuard(Commit commit) : commit_(std::move(commit)) {}
  ~CommitGuard() noexcept(false) { commit_(); }
  CommitGuard(const CommitGuard&) = delete;
  CommitGuard& operator=(const CommitGuard&) = delete;

 private:
  Commit commit_;
};

}  // namespace internal

template <typename Key, typename Value, typename Traits = HashTraits<Key>>
class OrderedDictionary {
 public:
  using Keys = OrderedSet<Key, Traits>;
  using Index = std::int64_t;
  using Element = KeyValuePair<Key, Value>;
  using ElementRef = KeyValueRef<Key, Value>;
  using value_type = Element;
  using const_iterator = internal::PairIterator<Key, Value>;
  using iterator = const_iterator;

  class Iterator;
  class Values;
  class Elements;

  struct UpdateResult {
    std::optional<Value> originalMember;
    Index index;
  };

  // --- Construction ------------------------------------------------------------------------

  OrderedDictionary() = default;

  static OrderedDictionary withMinimumCapacity(std::int64_t minimumCapacity,
                                               bool persistent = false) {
    OrderedDictionary d;
    d.keys_ = Keys::withMinimumCapacity(minimumCapacity, persistent);
    d.values_.mutate().reserve(static_cast<std::size_t>(minimumCapacity));
    return d;
  }

  // A literal; a repeated key throws std::invalid_argument, as uniqueKeysWithValues does.
  OrderedDictionary(std::initializer_list<std::pair<Key, Value>> pairs) {
    *this = uniqueKeysWithValues(pairs);
  }

  // Pairs with distinct keys, in order. Keys that are equal only canonically (different bytes)
  // can come from data, so a repeated key is reported as std::invalid_argument rather than
  // treated as a programming error; nothing is constructed then.
  template <std::ranges::input_range R>
  static OrderedDictionary uniqueKeysWithValues(R&& pairs) {
    OrderedDictionary d;
    d.reserveBoth(internal::underestimatedCount(pairs));
    for (auto&& pair : pairs) {
      auto&& [key, value] = pair;
      const auto found = d.keys_._find(key);
      if (found.index) throw std::invalid_argument("Duplicate key in a unique-key construction");
      d.keys_._appendNew(Key(key), found);
      d.values_.mutate().push_back(Value(value));
    }
    return d;
  }

  // Keys and values from two sequences of equal length; a repeated key throws
  // std::invalid_argument (see uniqueKeysWithValues).
  template <std::ranges::input_range K, std::ranges::input_range V>
  static OrderedDictionary uniqueKeys(K&& keys, V&& values) {
    auto [keyArray, valueArray] = keysAndValues(keys, values);
    OrderedDictionary d;
    d.keys_ = Keys(std::move(keyArray));
    if (d.keys_.count() != static_cast<std::int64_t>(valueArray.size())) {
      throw std::invalid_argument("Duplicate key in a unique-key construction");
    }
    d.values_.assign(std::move(valueArray));
    return d;
  }

  // Pairs the caller promises have distinct keys. The promise is not trusted: a key that
  // repeats (for instance a canonically equal spelling of a string key) is assigned as a
  // keyed write would, keeping its first position and taking the later value, so the index
  // can never hold a key twice.
  template <std::ranges::input_range R>
  static OrderedDictionary uncheckedUniqueKeysWithValues(R&& pairs) {
    OrderedDictionary d;
    d.reserveBoth(internal::underestimatedCount(pairs));
    for (auto&& pair : pairs) {
      auto&& [key, value] = pair;
      d.assign(Key(key), Value(value));
    }
    return d;
  }

  // Keys and values of equal length the caller promises unique; repeats are assigned as in
  // uncheckedUniqueKeysWithValues.
  template <std::ranges::input_range K, std::ranges::input_range V>
  static OrderedDictionary uncheckedUniqueKeys(K&& keys, V&& values) {
    auto [keyArray, valueArray] = keysAndValues(keys, values);
    auto [table, end] = internal::HashTable::createUntilFirstDuplicate<Traits>(
        std::span<const Key>(keyArray), std::nullopt, 0);
    OrderedDictionary d;
    if (end == static_cast<std::int64_t>(keyArray.size())) {
      d.keys_ = Keys::_uniqueElements(std::move(keyArray), std::move(table));
      d.values_.assign(std::move(valueArray));
      return d;
    }
    d.reserveBoth(static_cast<std::int64_t>(keyArray.size()));
    for (std::size_t i = 0; i < keyArray.size(); ++i) {
      d.assign(std::move(keyArray[i]), std::move(valueArray[i]));
    }
    return d;
  }

  // Merges the pairs into an empty dictionary: the first occurrence fixes the position, later
  // ones are combined as combine(current, new). A throwing combine propagates.
  template <std::ranges::input_range R, typename Combine>
  static OrderedDictionary uniquingKeys(R&& pairs, Combine&& combine) {
    OrderedDictionary d;
    d.merge(std::forward<R>(pairs), std::forward<Combine>(combine));
    return d;
  }

  // Groups elements by key, in the order keys first occur; each group keeps sequence order.
  template <std::ranges::input_range R, typename KeyForValue>
  static OrderedDictionary grouping(R&& sequence, KeyForValue&& keyForValue) requires
      requires(Value& group) {
    group.push_back(*std::ranges::begin(sequence));
  }
  {
    OrderedDictionary d;
    for (auto&& element : sequence) {
      Key key = keyForValue(element);
      d.updateValueWithDefault(
          key, [] { return Value(); }, [&](Value& group) { group.push_back(element); });
    }
    return d;
  }

  // --- Read access -------------------------------------------------------------------------

  std::int64_t count() const { return static_cast<std::int64_t>(values_.size()); }
  std::size_t size() const { return values_.size(); }
  bool isEmpty() const { return values_.size() == 0; }
  bool empty() const { return isEmpty(); }
  std::int64_t underestimatedCount() const { return count(); }

  const Keys& keys() const { return keys_; }
  Values values() const { return Values(*this); }
  // Replaces the whole dictionary with the one the view wraps. Defined after the view classes,
  // which are only declared here.
  void setValues(Values view);
  // The caller mutates values through the view, which holds the only reference to the
  // storage meanwhile; the view's dictionary becomes this one again afterwards, also on throw.
  template <typename Body>
  decltype(auto) modifyValues(Body&& body) {
    return modifyThrough<Values>(std::forward<Body>(body));
  }
  Elements elements() const { return Elements(*this); }
  void setElements(Elements view);
  template <typename Body>
  decltype(auto) modifyElements(Body&& body) {
    return modifyThrough<Elements>(std::forward<Body>(body));
  }

  template <typename K = Key>
  std::optional<Index> indexForKey(const K& key) const {
    return keys_._find(key).index;
  }
  template <typename K = Key>
  bool contains(const K& key) const {
    return indexForKey(key).has_value();
  }

  // The value for the key, or nullptr; valid until the dictionary is next mutated.
  template <typename K = Key>
  const Value* find(const K& key) const {
    const auto i = keys_._find(key).index;
    return i ? &values_.get()[static_cast<std::size_t>(*i)] : nullptr;
  }
  // The value for the key, or absent.
  template <typename K = Key>
  std::optional<Value> get(const K& key) const {
    if (const auto* v = find(key)) return *v;
    return std::nullopt;
  }
  // The value for the key, or the default producer's result (nothing is inserted).
  template <typename K, typename DefaultValue>
  Value get(const K& key, DefaultValue&& defaultValue) const {
    if (const auto* v = find(key)) return *v;
    return std::forward<DefaultValue>(defaultValue)();
  }

  const_iterator begin() const {
    return const_iterator(keys_.elements().data(), values_.get().data(), 0);
  }
  const_iterator end() const {
    return const_iterator(keys_.elements().data(), values_.get().data(),
                          static_cast<std::ptrdiff_t>(values_.size()));
  }
  Iterator makeIterator() const { return Iterator(*this); }

  // --- Keyed writes ------------------------------------------------------------------------

  // A value replaces the key's value in place (or appends the pair); absent removes the entry.
  void set(Key key, std::optional<Value> value) {
    const auto found = keys_._find(key);
    if (found.index) {
      const auto i = static_cast<std::size_t>(*found.index);
      if (value) {
        values_.mutate()[i] = std::move(*value);
      } else {
        keys_._removeExistingMember(*found.index, found.bucket);
        auto& vals = values_.mutate();
        vals.erase(vals.begin() + static_cast<std::ptrdiff_t>(i));
      }
    } else if (value) {
      keys_._appendNew(std::move(key), found);
      values_.mutate().push_back(std::move(*value));
    }
  }
  void set(Key key, Value value) { set(std::move(key), std::optional<Value>(std::move(value))); }

  // In-place update: `body(std::optional<Value>&)` sees the key's value (absent for a missing
  // key) as the only copy, so it can mutate nested storage without copying. What the slot
  // holds afterwards is committed, also when the body throws: a value stays or is appended,
  // absent removes the entry. The body must not touch this dictionary.
  template <typename Body>
  decltype(auto) modify(const Key& key, Body&& body);

  // In-place update with a default: a missing key is appended with the default producer's
  // value first; `body(Value&)` then mutates it where it stands. The key never moves.
  template <typename DefaultValue, typename Body>
  decltype(auto) modify(const Key& key, DefaultValue&& defaultValue, Body&& body);

  // Stores the value; the previous value, or absent when the key was new (appended).
  std::optional<Value> updateValue(Value value, const Key& key) {
    const auto found = keys_._find(key);
    if (found.index) {
      return std::exchange(values_.mutate()[static_cast<std::size_t>(*found.index)],
                           std::move(value));
    }
    keys_._appendNew(key, found);
    values_.mutate().push_back(std::move(value));
    return std::nullopt;
  }

  // A new key is inserted at `insertingAt` (0 to count); an existing key keeps its position.
  UpdateResult updateValue(Value value, const Key& key, Index insertingAt) {
    const auto found = keys_._find(key);
    if (found.index) {
      auto old =
          std::exchange(values_.mutate()[static_cast<std::size_t>(*found.index)], std::move(value));
      return {std::move(old), *found.index};
    }
    internal::precondition(insertingAt >= 0 && insertingAt <= count(), "Index out of range");
    keys_._insertNew(key, insertingAt, found);
    auto& vals = values_.mutate();
    vals.insert(vals.begin() + insertingAt, std::move(value));
    return {std::nullopt, insertingAt};
  }

  // Appends (key, defaultValue()) when the key is missing, then runs body(Value&) once on the
  // entry's value in place and returns its result.
  template <typename DefaultValue, typename Body>
  decltype(auto) updateValueWithDefault(const Key& key, DefaultValue&& defaultValue, Body&& body) {
    const auto found = keys_._find(key);
    Index offset;
    if (found.index) {
      offset = *found.index;
    } else {
      Value initial = std::forward<DefaultValue>(defaultValue)();
      keys_._appendNew(key, found);
      values_.mutate().push_back(std::move(initial));
      offset = count() - 1;
    }
    return std::forward<Body>(body)(values_.mutate()[static_cast<std::size_t>(offset)]);
  }

  // As updateValueWithDefault, inserting a missing key at `at` (0 to count).
  template <typename DefaultValue, typename Body>
  decltype(auto) updateValueInsertingDefault(const Key& key, DefaultValue&& defaultValue, Index at,
                                             Body&& body) {
    const auto found = keys_._find(key);
    Index offset;
    if (found.index) {
      offset = *found.index;
    } else {
      internal::precondition(at >= 0 && at <= count(), "Index out of range");
      Value initial = std::forward<DefaultValue>(defaultValue)();
      keys_._insertNew(key, at, found);
      auto& vals = values_.mutate();
      vals.insert(vals.begin() + at, std::move(initial));
      offset = at;
    }
    return std::forward<Body>(body)(values_.mutate()[static_cast<std::size_t>(offset)]);
  }

  template <typename K = Key>
  std::optional<Value> removeValue(const K& key) {
    const auto found = keys_._find(key);
    if (!found.index) return std::nullopt;
    keys_._removeExistingMember(*found.index, found.bucket);
    auto& vals = values_.mutate();
    const auto at = vals.begin() + *found.index;
    Value removed = std::move(*at);
    vals.erase(at);
    return removed;
  }

  // --- Bulk operations and transforms ------------------------------------------------------

  // For each pair in order: a new key is appended; an existing one gets
  // combine(current, new). A throwing combine stops the merge; what was merged stays.
  template <std::ranges::input_range R, typename Combine>
  void merge(R&& pairs, Combine&& combine) {
    for (auto&& pair : pairs) {
      auto&& [key, value] = pair;
      const auto found = keys_._find(key);
      if (found.index) {
        auto& vals = values_.mutate();
        auto& current = vals[static_cast<std::size_t>(*found.index)];
        current = combine(current, value);
      } else {
        keys_._appendNew(Key(key), found);
        values_.mutate().push_back(Value(value));
      }
    }
  }
  template <std::ranges::input_range R, typename Combine>
  OrderedDictionary merging(R&& pairs, Combine&& combine) const {
    OrderedDictionary copy = *this;
    copy.merge(std::forward<R>(pairs), std::forward<Combine>(combine));
    return copy;
  }

  template <typename Predicate>
  OrderedDictionary filter(Predicate&& isIncluded) const {
    OrderedDictionary result;
    for (const auto entry : *this) {
      if (isIncluded(entry)) {
        result.keys_._appendNew(entry.key);
        result.values_.mutate().push_back(entry.value);
      }
    }
    return result;
  }

  template <typename Transform>
  auto mapValues(Transform&& transform) const {
    using T = std::remove_cvref_t<std::invoke_result_t<Transform&, const Value&>>;
    std::vector<T> mapped;
    mapped.reserve(size());
    for (const auto& v : values_.get()) mapped.push_back(transform(v));
    OrderedDictionary<Key, T, Traits> result;
    result.keys_ = keys_;
    result.values_.assign(std::move(mapped));
    return result;
  }

  template <typename Transform>
  auto compactMapValues(Transform&& transform) const {
    using Optional = std::remove_cvref_t<std::invoke_result_t<Transform&, const Value&>>;
    using T = typename Optional::value_type;
    OrderedDictionary<Key, T, Traits> result;
    for (const auto entry : *this) {
      if (auto mapped = transform(entry.value)) {
        result.keys_._appendNew(entry.key);
        result.values_.mutate().push_back(std::move(*mapped));
      }
    }
    return result;
  }

  // --- Reordering --------------------------------------------------------------------------

  void swapAt(Index i, Index j) {
    internal::precondition(i >= 0 && i < count() && j >= 0 && j < count(), "Index out of range");
    keys_.swapAt(i, j);
    auto& vals = values_.mutate();
    std::swap(vals[static_cast<std::size_t>(i)], vals[static_cast<std::size_t>(j)]);
  }

  // Entries for which the predicate holds move after all others; returns the first of them.
  template <typename Predicate>
  Index partition(Predicate&& belongsInSecondPartition) {
    auto& vals = values_.mutate();
    return keys_._partition(vals, [&](const Key& k, const Value& v) {
      return belongsInSecondPartition(ElementRef{k, v});
    });
  }

  // Stable; a throwing comparison leaves the dictionary unchanged.
  template <typename Compare>
  void sort(Compare&& areInIncreasingOrder) {
    const auto& keyArray = keys_.elements();
    const auto& valueArray = values_.get();
    std::vector<std::size_t> order(valueArray.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return areInIncreasingOrder(ElementRef{keyArray[a], valueArray[a]},
                                  ElementRef{keyArray[b], valueArray[b]});
    });
    std::vector<Key> sortedKeys;
    std::vector<Value> sortedValues;
    sortedKeys.reserve(order.size());
    sortedValues.reserve(order.size());
    for (auto i : order) {
      sortedKeys.push_back(keyArray[i]);
      sortedValues.push_back(valueArray[i]);
    }
    rebuildKeys(std::move(sortedKeys));
    values_.assign(std::move(sortedValues));
  }
  void sort() {
    sort([](const ElementRef& a, const ElementRef& b) {
      return internal::elementLess(a.key, b.key);
    });
  }

  void shuffle() { shuffle(internal::systemRandomGenerator()); }
  template <typename Generator>
  void shuffle(Generator&& generator) {
    if (count() < 2) return;
    std::vector<Key> keyArray = keys_.elements();
    std::vector<Value> valueArray = values_.take();
    keys_ = Keys();
    std::size_t i = 0;
    for (auto amount = keyArray.size(); amount > 1; --amount, ++i) {
      std::uniform_int_distribution<std::size_t> draw(0, amount - 1);
      const auto r = draw(generator);
      std::swap(keyArray[i], keyArray[i + r]);
      std::swap(valueArray[i], valueArray[i + r]);
    }
    rebuildKeys(std::move(keyArray));
    values_.assign(std::move(valueArray));
  }

  void reverse() {
    keys_.reverse();
    auto& vals = values_.mutate();
    std::reverse(vals.begin(), vals.end());
  }

  // --- Removals ----------------------------------------------------------------------------

  void removeAll(bool keepingCapacity = false) {
    keys_.removeAll(keepingCapacity);
    if (keepingCapacity) {
      values_.mutate().clear();
    } else {
      values_.reset();
    }
  }
  Element removeAt(Index at) {
    internal::precondition(at >= 0 && at < count(), "Index out of range");
    Key key = keys_.removeAt(at);
    auto& vals = values_.mutate();
    Value value = std::move(vals[static_cast<std::size_t>(at)]);
    vals.erase(vals.begin() + at);
    return Element{std::move(key), std::move(value)};
  }
  void removeSubrange(Index lower, Index upper) {
    internal::precondition(lower >= 0 && lower <= upper && upper <= count(), "Range out of bounds");
    keys_.removeSubrange(lower, upper);
    auto& vals = values_.mutate();
    vals.erase(vals.begin() + lower, vals.begin() + upper);
  }
  Element removeFirst() {
    internal::precondition(!isEmpty(), "Can't remove from an empty collection");
    return removeAt(0);
  }
  Element removeLast() {
    internal::precondition(!isEmpty(), "Can't remove from an empty collection");
    Key key = keys_.removeLast();
    auto& vals = values_.mutate();
    Value value = std::move(vals.back());
    vals.pop_back();
    return Element{std::move(key), std::move(value)};
  }
  void removeFirst(std::int64_t n) {
    internal::precondition(n >= 0 && n <= count(), "Can't remove more items than there are");
    removeSubrange(0, n);
  }
  void removeLast(std::int64_t n) {
    internal::precondition(n >= 0 && n <= count(), "Can't remove more items than there are");
    removeSubrange(count() - n, count());
  }
  // Removes the entries for which the predicate holds; the others keep their order. The
  // predicate runs once per entry. When it throws, no entry is removed (entries already
  // swapped stay swapped, keys, values and index consistent).
  template <typename Predicate>
  void removeAll(Predicate&& shouldBeRemoved) requires std::invocable<Predicate&, ElementRef> {
    auto& vals = values_.mutate();
    const auto start = keys_._halfStablePartition(vals, [&](const Key& k, const Value& v) {
      return shouldBeRemoved(ElementRef{k, v});
    });
    removeSubrange(start, count());
  }

  void reserveCapacity(std::int64_t minimumCapacity) {
    keys_.reserveCapacity(minimumCapacity);
    values_.mutate().reserve(static_cast<std::size_t>(minimumCapacity));
  }

  // --- Equality, hashing, text -------------------------------------------------------------

  // Ordered: the same keys in the same order, then equal values offset by offset.
  friend bool operator==(const OrderedDictionary& a, const OrderedDictionary& b) {
    if (!(a.keys_ == b.keys_)) return false;
    return a.values_.get() == b.values_.get();
  }
  void hashInto(base::Hasher& hasher) const {
    hasher.combine(static_cast<std::uint64_t>(count()));
    const auto& keyArray = keys_.elements();
    const auto& valueArray = values_.get();
    for (std::size_t i = 0; i < valueArray.size(); ++i) {
      hashElementInto<Key, Traits>(hasher, keyArray[i]);
      hashElementInto<Value>(hasher, valueArray[i]);
    }
  }
  std::uint64_t hashValue() const {
    base::Hasher hasher;
    hashInto(hasher);
    return hasher.finalize();
  }
  std::uint64_t _rawHashValue(std::uint64_t seed) const {
    base::Hasher hasher(seed);
    hashInto(hasher);
    return hasher.finalize();
  }

  std::string description() const { return dictionaryDescription(*this); }
  std::string debugDescription() const { return description(); }
  void _checkInvariants() const {}

  // --- Encoding ----------------------------------------------------------------------------

  // A flat array: key 0, value 0, key 1, value 1, ...
  template <typename Json>
  void encode(Json& json) const {
    json = Json::array();
    const auto& keyArray = keys_.elements();
    const auto& valueArray = values_.get();
    for (std::size_t i = 0; i < valueArray.size(); ++i) {
      json.push_back(Json(keyArray[i]));
      json.push_back(Json(valueArray[i]));
    }
  }

  // Reads the flat array back. A repeated key or a key without a value fails with
  // DecodingError (dataCorrupted); failures decoding a key or value propagate unchanged.
  template <typename Json>
  static OrderedDictionary decode(const Json& json, std::vector<std::string> codingPath = {}) {
    if (!json.is_array()) {
      throw DecodingError(
          DecodingError::Kind::typeMismatch, std::move(codingPath),
          "Expected to decode Array but found " + std::string(json.type_name()) + " instead.");
    }
    OrderedDictionary result;
    const auto n = json.size();
    std::size_t index = 0;
    while (index < n) {
      Key key = json[index].template get<Key>();
      ++index;
      const auto found = result.keys_._find(key);
      if (found.index) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(codingPath),
                            "Duplicate key at offset " + std::to_string(index - 1));
      }
      if (index == n) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, std::move(codingPath),
                            "Unkeyed container reached end before value in key-value pair");
      }
      Value value = json[index].template get<Value>();
      ++index;
      result.keys_._appendNew(std::move(key), found);
      result.values_.mutate().push_back(std::move(value));
    }
    return result;
  }

  // --- Building blocks ---------------------------------------------------------------------

  const std::vector<Value>& _values() const { return values_.get(); }
  const void* _valuesIdentity() const { return values_.identity(); }

 private:
  template <typename, typename, typename>
  friend class OrderedDictionary;

  // Lends the whole dictionary to a view of type View for `body`: the view holds the only
  // reference to the storage meanwhile (so writes through it do not copy), and the dictionary
  // takes the view's contents back afterwards, also when `body` throws.
  template <typename View, typename Body>
  decltype(auto) modifyThrough(Body&& body) {
    View view(std::move(*this));
    *this = OrderedDictionary();
    internal::CommitGuard guard([&] { *this = std::move(view.base_); });
    return std::forward<Body>(body)(view);
  }

  // Keys and values of a two-sequence construction, which must be as many.
  template <typename K, typename V>
  static std::pair<std::vector<Key>, std::vector<Value>> keysAndValues(K&& keys, V&& values) {
    std::vector<Key> keyArray(std::ranges::begin(keys), std::ranges::end(keys));
    std::vector<Value> valueArray(std::ranges::begin(values), std::ranges::end(values));
    internal::precondition(keyArray.size() == valueArray.size(),
                           "Mismatching element counts between keys and values");
    return {std::move(keyArray), std::move(valueArray)};
  }

  void reserveBoth(std::int64_t n) {
    if (n <= 0) return;
    keys_.reserveCapacity(n);
    values_.mutate().reserve(static_cast<std::size_t>(n));
  }

  // Keyed write of a present value (the assigning construction).
  void assign(Key key, Value value) {
    const auto found = keys_._find(key);
    if (found.index) {
      values_.mutate()[static_cast<std::size_t>(*found.index)] = std::move(value);
      return;
    }
    keys_._appendNew(std::move(key), found);
    values_.mutate().push_back(std::move(value));
  }

  // The key set rebuilt from reordered unique keys, without lookups (no reservation kept).
  void rebuildKeys(std::vector<Key> keyArray) {
    auto table =
        internal::HashTable::create<Traits>(std::span<const Key>(keyArray), std::nullopt, 0);
    keys_ = Keys::_uniqueElements(std::move(keyArray), std::move(table));
  }

  Keys keys_;
  internal::CowArray<Value> values_;
};

// ---------------------------------------------------------------------------------------------
// Iterator: yields copies of the pairs of the dictionary it was made from, unaffected by
// later changes to that dictionary.
//   auto it = d.makeIterator(); while (auto pair = it.next()) { ... }

template <typename Key, typename Value, typename Traits>
class OrderedDictionary<Key, Value, Traits>::Iterator {
 public:
  explicit Iterator(OrderedDictionary base) : base_(std::move(base)) {}
  std::optional<Element> next() {
    if (position_ >= base_.count()) return std::nullopt;
    const auto i = static_cast<std::size_t>(position_++);
    return Element{base_.keys_.elements()[i], base_.values_.get()[i]};
  }

 private:
  OrderedDictionary base_;
  std::int64_t position_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Values: the values as a mutable collection over a copy of the dictionary. Values can be
// replaced but not added or removed, and keys never move through it.
//   d.modifyValues([](auto& values) { values.swapAt(0, 1); });

template <typename Key, typename Value, typename Traits>
class OrderedDictionary<Key, Value, Traits>::Values {
 public:
  using value_type = Value;
  using const_iterator = typename std::vector<Value>::const_iterator;

  explicit Values(OrderedDictionary base) : base_(std::move(base)) {}

  std::int64_t count() const { return base_.count(); }
  std::size_t size() const { return base_.size(); }
  bool isEmpty() const { return base_.isEmpty(); }
  Index startIndex() const { return 0; }
  Index endIndex() const { return count(); }
  // i + n, or absent when the move passes `limitedBy` (offsets, as for the key set).
  static std::optional<Index> index(Index i, std::int64_t offsetBy, Index limitedBy) {
    return Keys::index(i, offsetBy, limitedBy);
  }
  const_iterator begin() const { return base_.values_.get().begin(); }
  const_iterator end() const { return base_.values_.get().end(); }

  const Value& operator[](Index i) const {
    internal::precondition(i >= 0 && i < count(), "Index out of range");
    return base_.values_.get()[static_cast<std::size_t>(i)];
  }
  void set(Index i, Value value) {
    internal::precondition(i >= 0 && i < count(), "Index out of range");
    base_.values_.mutate()[static_cast<std::size_t>(i)] = std::move(value);
  }
  template <typename Body>
  decltype(auto) modify(Index i, Body&& body) {
    internal::precondition(i >= 0 && i < count(), "Index out of range");
    return std::forward<Body>(body)(base_.values_.mutate()[static_cast<std::size_t>(i)]);
  }
  std::span<const Value> slice(Index lower, Index upper) const {
    internal::precondition(lower >= 0 && lower <= upper && upper <= count(), "Range out of bounds");
    return std::span<const Value>(base_.values_.get())
        .subspan(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower));
  }
  // Stores `replacement` over lower ..< upper; it must be exactly as long.
  void setSlice(Index lower, Index upper, std::span<const Value> replacement) {
    internal::precondition(lower >= 0 && lower <= upper && upper <= count(), "Range out of bounds");
    internal::precondition(static_cast<std::int64_t>(replacement.size()) == upper - lower,
                           "Replacement has a different length");
    auto& vals = base_.values_.mutate();
    for (auto i = lower; i < upper; ++i) {
      vals[static_cast<std::size_t>(i)] = replacement[static_cast<std::size_t>(i - lower)];
    }
  }
  std::vector<Value> elements() const { return base_.values_.get(); }

  void swapAt(Index i, Index j) {
    internal::precondition(i >= 0 && i < count() && j >= 0 && j < count(), "Index out of range");
    auto& vals = base_.values_.mutate();
    std::swap(vals[static_cast<std::size_t>(i)], vals[static_cast<std::size_t>(j)]);
  }
  // Regroups the values only; keys stay where they are.
  template <typename Predicate>
  Index partition(Predicate&& belongsInSecondPartition) {
    auto& vals = base_.values_.mutate();
    // std::partition puts the matches first; ours go last.
    auto middle = std::partition(vals.begin(), vals.end(),
                                 [&](const Value& v) { return !belongsInSecondPartition(v); });
    return middle - vals.begin();
  }
  template <typename Body>
  decltype(auto) withUnsafeBufferPointer(Body&& body) const {
    return std::forward<Body>(body)(std::span<const Value>(base_.values_.get()));
  }
  template <typename Body>
  decltype(auto) withUnsafeMutableBufferPointer(Body&& body) {
    return std::forward<Body>(body)(std::span<Value>(base_.values_.mutate()));
  }

  std::string description() const { return arrayDescription(base_.values_.get()); }
  std::string debugDescription() const { return description(); }
  friend bool operator==(const Values& a, const Values& b) {
    return a.base_._values() == b.base_._values();
  }
  void hashInto(base::Hasher& hasher) const {
    hasher.combine(static_cast<std::uint64_t>(count()));
    for (const auto& v : base_.values_.get()) hashElementInto<Value>(hasher, v);
  }

 private:
  friend class OrderedDictionary;
  OrderedDictionary base_;
};

// ---------------------------------------------------------------------------------------------
// Elements: the pairs as a random-access collection over a copy of the dictionary, with the
// dictionary's reorderings and removals forwarded. Its slices keep the dictionary's offsets.
//   auto s = d.elements().slice(1, 3);  // s.startIndex() == 1

template <typename Key, typename Value, typename Traits>
class OrderedDictionary<Key, Value, Traits>::Elements {
 public:
  class SubSequence;
  using value_type = Element;
  using const_iterator = internal::PairIterator<Key, Value>;

  explicit Elements(OrderedDictionary base) : base_(std::move(base)) {}

  const OrderedDictionary& base() const { return base_; }
  const Keys& keys() const { return base_.keys_; }
  Values values() const { return Values(base_); }
  void setValues(Values view) { base_ = std::move(view.base_); }
  template <typename K = Key>
  std::optional<Index> indexForKey(const K& key) const {
    return base_.indexForKey(key);
  }

  std::int64_t count() const { return base_.count(); }
  std::size_t size() const { return base_.size(); }
  bool isEmpty() const { return base_.isEmpty(); }
  std::int64_t underestimatedCount() const { return count(); }
  Index startIndex() const { return 0; }
  Index endIndex() const { return count(); }
  static std::optional<Index> index(Index i, std::int64_t offsetBy, Index limitedBy) {
    return Keys::index(i, offsetBy, limitedBy);
  }
  ElementRef operator[](Index i) const {
    internal::precondition(i >= 0 && i < count(), "Index out of range");
    const auto k = static_cast<std::size_t>(i);
    return ElementRef{base_.keys_.elements()[k], base_.values_.get()[k]};
  }
  SubSequence slice(Index lower, Index upper) const { return SubSequence(base_, lower, upper); }
  const_iterator begin() const { return base_.begin(); }
  const_iterator end() const { return base_.end(); }
  Iterator makeIterator() const { return Iterator(base_); }

  std::string description() const { return base_.description(); }
  std::string debugDescription() const { return base_.description(); }
  friend bool operator==(const Elements& a, const Elements& b) { return a.base_ == b.base_; }
  void hashInto(base::Hasher& hasher) const { base_.hashInto(hasher); }

  void swapAt(Index i, Index j) { base_.swapAt(i, j); }
  template <typename Predicate>
  Index partition(Predicate&& p) {
    return base_.partition(std::forward<Predicate>(p));
  }
  template <typename Compare>
  void sort(Compare&& c) {
    base_.sort(std::forward<Compare>(c));
  }
  void sort() { base_.sort(); }
  void shuffle() { base_.shuffle(); }
  template <typename Generator>
  void shuffle(Generator&& g) {
    base_.shuffle(std::forward<Generator>(g));
  }
  void reverse() { base_.reverse(); }
  void removeAll(bool keepingCapacity = false) { base_.removeAll(keepingCapacity); }
  Element removeAt(Index i) { return base_.removeAt(i); }
  void removeSubrange(Index lower, Index upper) { base_.removeSubrange(lower, upper); }
  Element removeFirst() { return base_.removeFirst(); }
  Element removeLast() { return base_.removeLast(); }
  void removeFirst(std::int64_t n) { base_.removeFirst(n); }
  void removeLast(std::int64_t n) { base_.removeLast(n); }
  template <typename Predicate>
  void removeAll(Predicate&& p) requires std::invocable<Predicate&, ElementRef> {
    base_.removeAll(std::forward<Predicate>(p));
  }

 private:
  friend class OrderedDictionary;
  OrderedDictionary base_;
};

template <typename Key, typename Value, typename Traits>
class OrderedDictionary<Key, Value, Traits>::Elements::SubSequence {
 public:
  using const_iterator = internal::PairIterator<Key, Value>;

  SubSequence(OrderedDictionary base, Index lower, Index upper)
      : base_(std::move(base)), lower_(lower), upper_(upper) {}

  Index startIndex() const { return lower_; }
  Index endIndex() const { return upper_; }
  std::int64_t count() const { return upper_ - lower_; }
  bool isEmpty() const { return lower_ == upper_; }
  static std::optional<Index> index(Index i, std::int64_t offsetBy, Index limitedBy) {
    return Keys::index(i, offsetBy, limitedBy);
  }
  ElementRef operator[](Index i) const {
    internal::precondition(i >= lower_ && i < upper_ && upper_ <= base_.count(),
                           "Index out of range");
    const auto k = static_cast<std::size_t>(i);
    return ElementRef{base_.keys_.elements()[k], base_.values_.get()[k]};
  }
  SubSequence slice(Index lower, Index upper) const {
    internal::precondition(lower >= lower_ && lower <= upper && upper <= upper_,
                           "Range out of bounds");
    return SubSequence(base_, lower, upper);
  }
  typename Keys::SubSequence keys() const { return base_.keys_.slice(lower_, upper_); }
  std::span<const Value> values() const { return Values(base_).slice(lower_, upper_); }
  template <typename K = Key>
  std::optional<Index> indexForKey(const K& key) const {
    const auto i = base_.indexForKey(key);
    if (i && *i >= lower_ && *i < upper_) return i;
    return std::nullopt;
  }
  const_iterator begin() const {
    checkBounds();
    return base_.begin() + lower_;
  }
  const_iterator end() const {
    checkBounds();
    return base_.begin() + upper_;
  }
  std::string description() const { return dictionaryDescription(*this); }
  std::string debugDescription() const { return description(); }

 private:
  void checkBounds() const {
    internal::precondition(lower_ >= 0 && lower_ <= upper_ && upper_ <= base_.count(),
                           "Slice bounds out of range");
  }
  OrderedDictionary base_;
  Index lower_;
  Index upper_;
};

template <typename Key, typename Value, typename Traits>
void OrderedDictionary<Key, Value, Traits>::setValues(Values view) {
  *this = std::move(view.base_);
}

template <typename Key, typename Value, typename Traits>
void OrderedDictionary<Key, Value, Traits>::setElements(Elements view) {
  *this = std::move(view.base_);
}

// ---------------------------------------------------------------------------------------------
// In-place updates.

template <typename Key, typename Value, typename Traits>
template <typename Body>
decltype(auto) OrderedDictionary<Key, Value, Traits>::modify(const Key& key, Body&& body) {
  const auto found = keys_._find(key);
  std::optional<Value> slot;
  if (found.index) {
    // Swap the value to the end and pop it, so the slot holds the only copy.
    auto& vals = values_.mutate();
    std::swap(vals[static_cast<std::size_t>(*found.index)], vals.back());
    slot.emplace(std::move(vals.back()));
    vals.pop_back();
  }
  internal::CommitGuard guard([&] {
    if (found.index) {
      const auto i = static_cast<std::size_t>(*found.index);
      auto& vals = values_.mutate();
      if (slot) {
        vals.push_back(std::move(*slot));
        std::swap(vals[i], vals.back());
      } else {
        if (i < vals.size()) {
          Value moved = std::move(vals[i]);
          vals.erase(vals.begin() + static_cast<std::ptrdiff_t>(i));
          vals.push_back(std::move(moved));
        }
        keys_._removeExistingMember(*found.index, found.bucket);
      }
    } else if (slot) {
      keys_._appendNew(key, found);
      values_.mutate().push_back(std::move(*slot));
    }
  });
  return std::forward<Body>(body)(slot);
}

template <typename Key, typename Value, typename Traits>
template <typename DefaultValue, typename Body>
decltype(auto) OrderedDictionary<Key, Value, Traits>::modify(const Key& key,
                                                             DefaultValue&& defaultValue,
                                                             Body&& body) {
  const auto found = keys_._find(key);
  Index offset;
  if (found.index) {
    offset = *found.index;
  } else {
    // The default is made before the key goes in, so a throwing producer leaves no key
    // without a value.
    Value initial = std::forward<DefaultValue>(defaultValue)();
    keys_._appendNew(key, found);
    values_.mutate().push_back(std::move(initial));
    offset = count() - 1;
  }
  auto& vals = values_.mutate();
  Value moved = std::move(vals[static_cast<std::size_t>(offset)]);
  internal::CommitGuard guard(
      [&] { values_.mutate()[static_cast<std::size_t>(offset)] = std::move(moved); });
  return std::forward<Body>(body)(moved);
}

// JSON conversion for nlohmann-json (found by argument-dependent lookup).
template <typename Json, typename Key, typename Value, typename Traits>
void to_json(Json& json, const OrderedDictionary<Key, Value, Traits>& dictionary) {
  dictionary.encode(json);
}
template <typename Json, typename Key, typename Value, typename Traits>
void from_json(const Json& json, OrderedDictionary<Key, Value, Traits>& dictionary) {
  dictionary = OrderedDictionary<Key, Value, Traits>::decode(json);
}

}  // namespace collections

template <typename Key, typename Value, typename Traits>
struct std::hash<collections::OrderedDictionary<Key, Value, Traits>> {
  std::size_t operator()(const collections::OrderedDictionary<Key, Value, Traits>& d) const {
    return d.hashValue();
  }
};

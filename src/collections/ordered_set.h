/*
 * Every lookup goes through _find, which answers an offset plus a bucket, and the keyed writes
 * hand that answer to _appendNew, _insertNew or _removeExistingMember so the table is not probed a
 * second time; the answer is stale once the set has been mutated. The write paths either edit the
 * table in place, after _ensureUnique has separated it from other copies, or rebuild it with
 * _regenerateHashTable when its size no longer fits. Set algebra marks offsets in a temporary bit
 * set and lets _extractSubset build the result in this set's order. SubSequence, UnorderedView and
 * UnstableInternals each hold an OrderedSet by value, which shares storage with its source until
 * one side is written.
 */
#pragma once
// OrderedSet<Element>: distinct elements in insertion order, with positional access (integer
// offsets 0 to count - 1, as for an array) and membership by hashing.
//
//   elements_ (copy-on-write array)      table_ (optional HashTable, shared until written)
//   +-----+-----+-----+-----+            bucket:  0   1   2   3  ...  31
//   |  a  |  b  |  c  |  d  |            offset:  _   2   _   0  ...   1      (scale 5)
//   +-----+-----+-----+-----+
//      0     1     2     3     <- offsets = indices
//
// Invariants: elements are pairwise distinct under Traits::equal; with a table, every offset
// is stored in exactly one bucket reachable from its element's ideal bucket and count is at
// most the table's capacity (3/4 of its buckets). Without a table count is at most 15 and no
// reservation is in force: small sets scan linearly and allocate no index. Copies share both
// the array and the table; every mutation makes what it writes unique first.
//
// Members whose names begin with an underscore are the building blocks that OrderedDictionary
// and the tests use; they keep the invariants only as documented on each.
//
//   OrderedSet<std::string> s{"b", "a", "b"};   // ["b", "a"]
//   s.append("c");                              // (inserted: true, index: 2)
//   s.contains("a");                            // true

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/hasher.h"
#include "collections/bit_set.h"
#include "collections/cow_array.h"
#include "collections/decoding_error.h"
#include "collections/description.h"
#include "collections/hash_table.h"
#include "collections/hash_traits.h"
#include "collections/precondition.h"

namespace collections {

// Traits supplies equal(a, b) and hash(e, seed). Elements that are equal must also hash alike
// under the same seed, because lookup starts from the hash and replacing an element by an equal
// one leaves the table untouched.
template <typename Element, typename Traits = HashTraits<Element>>
class OrderedSet;

namespace internal {

// Element order for sort(): strings by the scalar values of their NFC forms.
template <typename T>
bool elementLess(const T& a, const T& b) {
  if constexpr (std::same_as<T, std::string>) {
    return base::canonicalCompare(a, b) < 0;
  } else {
    // Needs operator< on the element type. A type without it can still be stored, since this
    // template is instantiated only where sort() without a comparison is used.
    return a < b;
  }
}

std::mt19937_64& systemRandomGenerator();

// Matches std::set and std::unordered_set with whatever comparison, hash or allocator they use.
// The multiset variants are not matched, because they may hold repeats.
template <typename R>
struct IsStdSet : std::false_type {};
template <typename K, typename H, typename E, typename A>
struct IsStdSet<std::unordered_set<K, H, E, A>> : std::true_type {};
template <typename K, typename C, typename A>
struct IsStdSet<std::set<K, C, A>> : std::true_type {};

// Collections known to hold no duplicates (under their own equality).
template <typename R>
constexpr bool isUniqueCollection() {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsStdSet<D>::value) {
    return true;
  } else if constexpr (requires { D::kIsUniqueCollection; }) {
    // Collections of this library declare their own answer through a static member, so a new one
    // opts in by defining kIsUniqueCollection.
    return D::kIsUniqueCollection;
  } else {
    return false;
  }
}

// Whether a sequence can answer a membership question without a scan.
template <typename R, typename E>
concept HasMembership = requires(const R& r, const E& e) {
  { r.contains(e) } -> std::convertible_to<bool>;
};

// A lower bound on the length that costs no traversal: the exact size when the range knows it,
// otherwise 0. Callers may use it as a capacity hint or to reject a sequence that is surely too
// long, but never as the real count.
template <typename R>
std::int64_t underestimatedCount(const R& r) {
  if constexpr (std::ranges::sized_range<const R>) {
    return static_cast<std::int64_t>(std::ranges::size(r));
  } else {
    return 0;
  }
}

}  // namespace internal

// One change of a CollectionDifference: an insertion (offset in the target) or a removal
// (offset in the source), with the element's offset on the other side when it has one.
template <typename Element>
struct CollectionChange {
  enum class Kind { insert, remove };
  Kind kind;
  // Removal offsets refer to the source before anything has changed, insertion offsets to the
  // finished target. Neither is adjusted for changes listed earlier, and applying relies on this
  // when it sorts the two kinds separately.
  std::int64_t offset;
  Element element;
  std::optional<std::int64_t> associatedWith;
  friend bool operator==(const CollectionChange&, const CollectionChange&) = default;
};

template <typename Element>
struct CollectionDifference {
  std::vector<CollectionChange<Element>> changes;  // in the order produced
  friend bool operator==(const CollectionDifference&, const CollectionDifference&) = default;
};

template <typename Element, typename Traits>
class OrderedSet {
 public:
  using value_type = Element;
  using Index = std::int64_t;
  using const_iterator = typename std::vector<Element>::const_iterator;
  using iterator = const_iterator;
  using HashTable = internal::HashTable;
  using Bucket = HashTable::Bucket;
  static constexpr bool kIsUniqueCollection = true;
  static constexpr bool isConsistencyCheckingEnabled = false;

  class SubSequence;
  class UnorderedView;
  class UnstableInternals;

  // When inserted is false, index is the offset of the equal element that was already there, not
  // the position the caller asked for.
  struct InsertResult {
    bool inserted;
    Index index;
    friend bool operator==(const InsertResult&, const InsertResult&) = default;
  };
  // originalMember is absent when the element was new. Otherwise it holds the replaced element,
  // and index is the offset where that element stood, which may differ from the requested one.
  struct UpdateResult {
    std::optional<Element> originalMember;
    Index index;
  };

  // --- Construction ------------------------------------------------------------------------

  OrderedSet() = default;

  // An empty set with room for `minimumCapacity` elements; a persistent reservation keeps the
  // table from ever shrinking below that size.
  static OrderedSet withMinimumCapacity(std::int64_t minimumCapacity, bool persistent = false) {
    OrderedSet set;
    set._reserveCapacity(minimumCapacity, persistent);
    return set;
  }

  // A repeated element keeps its first position: {3, 1, 3, 2, 1} is [3, 1, 2].
  OrderedSet(std::initializer_list<Element> elements)
      : OrderedSet(fromArray(std::vector<Element>(elements))) {}

  // From any sequence: first occurrences in order.
  template <std::ranges::input_range R>
  requires(!std::same_as<std::remove_cvref_t<R>, OrderedSet> &&
           std::convertible_to<std::ranges::range_reference_t<R>,
                               Element>) explicit OrderedSet(R&& sequence) {
    using D = std::remove_cvref_t<R>;
    // Three routes: a view hands over its base and shares that storage; random-access ranges and
    // collections of distinct elements are copied to an array and indexed in one pass; other
    // sequences are appended one element at a time, since they may hold many repeats.
    if constexpr (std::same_as<D, UnorderedView>) {
      *this = sequence.base();
    } else if constexpr (std::ranges::random_access_range<R> || internal::isUniqueCollection<D>()) {
      // Sets whose own equality is finer than ours (byte-distinct but canonically equal
      // strings) are checked like any array, so they can never plant a duplicate.
      *this =
          fromArray(std::vector<Element>(std::ranges::begin(sequence), std::ranges::end(sequence)));
    } else {
      // Only a hint to avoid regrowth, so it is not persistent: the table may later shrink below
      // this size. An unsized sequence reserves 0.
      _reserveCapacity(internal::underestimatedCount(sequence), false);
      append(std::forward<R>(sequence));
    }
  }

  // Elements the caller promises are distinct. The promise is checked anyway, at the cost of
  // the comparisons that probing makes: data (canonically equal strings that differ in bytes)
  // can break it, and a duplicate would corrupt the index. A repeat keeps its first position.
  static OrderedSet uncheckedUniqueElements(std::vector<Element> elements) {
    return fromArray(std::move(elements));
  }

  // A set holding exactly `elements`, known to be distinct, with a table built for them.
  static OrderedSet _uniqueElements(std::vector<Element> elements, std::optional<HashTable> table) {
    // Nothing is checked here. The table, if given, must record exactly these elements at exactly
    // these offsets, and passing none is right only for a set small enough to be scanned linearly.
    OrderedSet set;
    set.elements_.assign(std::move(elements));
    set.table_ = std::move(table);
    return set;
  }

  // For tests: a set whose table has exactly the given scale and bias.
  static OrderedSet _forInspection(int scale, std::int64_t bias, std::vector<Element> contents);

  // --- Read access -------------------------------------------------------------------------

  const std::vector<Element>& elements() const { return elements_.get(); }
  // The set becomes the set built from `elements` (duplicates dropped).
  void setElements(std::vector<Element> elements) { *this = fromArray(std::move(elements)); }
  // The caller edits an array holding the elements; the set is rebuilt from it afterwards,
  // also when the body throws.
  template <typename Body>
  decltype(auto) modifyElements(Body&& body) {
    // The table goes away together with the elements, because the body may reorder, add, drop or
    // repeat elements and no recorded offset would survive that. Any reservation is lost with it.
    std::vector<Element> array = elements_.take();
    table_.reset();
    // Rebuilding in a destructor covers both a normal return and an exception. It runs after the
    // body's result has been formed, and fromArray then drops repeats that the body introduced,
    // keeping their first position.
    struct Rebuild {
      OrderedSet& set;
      std::vector<Element>& array;
      ~Rebuild() { set = fromArray(std::move(array)); }
    } rebuild{*this, array};
    return std::forward<Body>(body)(array);
  }

  std::int64_t count() const { return static_cast<std::int64_t>(elements_.size()); }
  std::size_t size() const { return elements_.size(); }
  bool isEmpty() const { return elements_.size() == 0; }
  bool empty() const { return isEmpty(); }
  std::int64_t underestimatedCount() const { return count(); }
  Index startIndex() const { return 0; }
  Index endIndex() const { return count(); }

  const Element& operator[](Index position) const {
    internal::precondition(position >= 0 && position < count(), "Index out of range");
    return elements_.get()[static_cast<std::size_t>(position)];
  }
  // On an empty set this fails the range check of operator[], since 0 < 0 does not hold; last()
  // fails the same way with position -1.
  const Element& first() const { return (*this)[0]; }
  const Element& last() const { return (*this)[count() - 1]; }
  const_iterator begin() const { return elements_.get().begin(); }
  const_iterator end() const { return elements_.get().end(); }

  // i + n, or absent when the move passes `limit`.
  static std::optional<Index> index(Index i, std::int64_t offsetBy, Index limitedBy) {
    const auto n = offsetBy;
    const auto l = limitedBy;
    // The limit counts only when it lies in the direction of travel. From 2 by 3 with limit 4
    // gives nothing, because 2 <= 4 < 5; with limit 5 it gives 5. From 5 by 3 with limit 4 the
    // limit is already behind, so the answer is 8. An offset of 0 returns i itself.
    if (n > 0 ? (i <= l && l < i + n) : (i + n < l && l <= i)) return std::nullopt;
    return i + n;
  }

  // The slice takes a copy of this set, which shares storage. Later mutations of this set work on
  // storage of their own, so they do not show through the slice.
  SubSequence slice(Index lower, Index upper) const { return SubSequence(*this, lower, upper); }

  // K may be a type other than Element, as long as Traits can hash it and compare it with an
  // element; no temporary Element is built for the lookup.
  template <typename K = Element>
  bool contains(const K& element) const {
    return _find(element).index.has_value();
  }
  template <typename K = Element>
  std::optional<Index> firstIndex(const K& element) const {
    return _find(element).index;
  }
  // Elements are distinct, so the first and the last occurrence are the same offset.
  template <typename K = Element>
  std::optional<Index> lastIndex(const K& element) const {
    return _find(element).index;
  }

  // --- Keyed writes ------------------------------------------------------------------------

  InsertResult append(Element element) { return _append(std::move(element)); }

  // Skips elements already in the set as well as repeats within the sequence, because each one is
  // looked up after its predecessors have been added. Elements are copied out of the sequence.
  template <std::ranges::input_range R>
  requires std::convertible_to<std::ranges::range_reference_t<R>, Element>
  void append(R&& sequence) {
    for (auto&& element : sequence) _append(Element(element));
  }

  // An element already present keeps its offset; the requested one is ignored.
  InsertResult insert(Element element, Index at) {
    const auto found = _find(element);
    if (found.index) return {false, *found.index};
    // The position is checked only on this path: for an element already present, at is not looked
    // at. It may equal count(), which places the element at the end.
    _insertNew(std::move(element), at, found);
    return {true, at};
  }

  // Replaces the element at `at` by an equal one; returns the old element.
  Element update(Element element, Index at) {
    internal::precondition(at >= 0 && at < count(), "Index out of range");
    auto& array = elements_.mutate();
    // Equality is what allows the table to stay as it is: an equal element hashes alike, so the
    // bucket recorded for this offset is still the right one. An unequal replacement would leave
    // the offset filed under the wrong hash.
    internal::precondition(Traits::equal(array[static_cast<std::size_t>(at)], element),
                           "The replacement item must compare equal to the original");
    return std::exchange(array[static_cast<std::size_t>(at)], std::move(element));
  }

  // Absent when appended; else the replaced old element.
  std::optional<Element> updateOrAppend(Element element) {
    const auto found = _find(element);
    if (!found.index) {
      // The lookup result is still valid here because nothing has been mutated since _find, so the
      // new offset can go straight into the bucket it found.
      _appendNew(std::move(element), found);
      return std::nullopt;
    }
    return std::exchange(elements_.mutate()[static_cast<std::size_t>(*found.index)],
                         std::move(element));
  }

  UpdateResult updateOrInsert(Element element, Index at) {
    const auto found = _find(element);
    if (!found.index) {
      _insertNew(std::move(element), at, found);
      return {std::nullopt, at};
    }
    // The equal element is exchanged in place, at its own offset, and the table needs no change.
    // The requested position plays no part.
    auto old = std::exchange(elements_.mutate()[static_cast<std::size_t>(*found.index)],
                             std::move(element));
    return {std::move(old), *found.index};
  }

  template <typename K = Element>
  std::optional<Element> remove(const K& element) {
    const auto found = _find(element);
    if (!found.index) return std::nullopt;
    // Passes on the bucket from the lookup. removeAt starts from an offset instead and has to
    // search for the bucket with _bucket first.
    return _removeExistingMember(*found.index, found.bucket);
  }

  Element removeAt(Index at) {
    internal::precondition(at >= 0 && at < count(), "Index out of range");
    return _removeExistingMember(at, _bucket(at));
  }

  void reserveCapacity(std::int64_t minimumCapacity) { _reserveCapacity(minimumCapacity, false); }

  // New set of the elements for which the predicate holds, in order. A throwing predicate
  // propagates and nothing is produced.
  template <typename Predicate>
  OrderedSet filter(Predicate&& isIncluded) const {
    const auto n = count();
    // The predicate runs over the whole set and only marks offsets; the result is built
    // afterwards, with its size known. If everything is kept, _extractSubset returns this set
    // itself, sharing its storage.
    return UnsafeBitSet::withTemporaryBitSet(UnsafeBitSet::wordCount(n), [&](UnsafeBitSet bits) {
      const auto& array = elements_.get();
      for (std::int64_t k = 0; k < n; ++k) {
        if (isIncluded(array[static_cast<std::size_t>(k)])) bits.insert(k);
      }
      return _extractSubset(bits, std::nullopt, 0);
    });
  }

  // --- Reordering --------------------------------------------------------------------------

  void swapAt(Index i, Index j);
  template <typename Predicate>
  Index partition(Predicate&& belongsInSecondPartition) {
    return _partition(std::forward<Predicate>(belongsInSecondPartition), [](Index, Index) {});
  }
  template <typename Predicate, typename Callback>
  Index _partition(Predicate&& belongsInSecondPartition, Callback&& callback);
  // Over the elements and a parallel value array; the predicate sees (element, value).
  template <typename Value, typename Predicate>
  Index _partition(std::vector<Value>& values, Predicate&& belongsInSecondPartition);
  // As above, keeping the relative order of the pairs for which the predicate fails.
  template <typename Value, typename Predicate>
  Index _halfStablePartition(std::vector<Value>& values, Predicate&& belongsInSecondPartition);

  void sort() {
    sort([](const Element& a, const Element& b) { return internal::elementLess(a, b); });
  }
  // A throwing comparison leaves every element in place (the permutation is computed aside).
  template <typename Compare>
  void sort(Compare&& areInIncreasingOrder);
  void shuffle() { shuffle(internal::systemRandomGenerator()); }
  template <typename Generator>
  void shuffle(Generator&& generator) {
    // With fewer than two elements there is nothing to permute, and returning early keeps storage
    // shared with other copies.
    if (count() < 2) return;
    auto& array = elements_.mutate();
    std::shuffle(array.begin(), array.end(), generator);
    // A permutation changes offsets but neither the elements nor their count, so the present table
    // is large enough and is refilled rather than replaced.
    _regenerateExistingHashTable();
  }
  // A new table for the reversed order (or none, for a small set without a reservation).
  void reverse() {
    if (count() > 1) {
      auto& array = elements_.mutate();
      std::reverse(array.begin(), array.end());
    }
    // Runs even for a set of zero or one elements, so reverse() also brings the table to the size
    // that count and reservation call for.
    _regenerateHashTable();
  }

  // --- Removals ----------------------------------------------------------------------------

  void removeAll(bool keepingCapacity = false);
  void removeSubrange(Index lower, Index upper);
  Element removeFirst() {
    internal::precondition(!isEmpty(), "Can't remove from an empty collection");
    return removeAt(0);
  }
  Element removeLast();
  void removeFirst(std::int64_t n) {
    internal::precondition(n >= 0 && n <= count(), "Can't remove more items than there are");
    // With n = 0 the range is empty and no element moves.
    removeSubrange(0, n);
  }
  void removeLast(std::int64_t n) {
    internal::precondition(n >= 0 && n <= count(), "Can't remove more items than there are");
    // The range is taken from the count before removal: with 5 elements and n = 2 it is offsets 3
    // and 4.
    removeSubrange(count() - n, count());
  }
  // Removes the elements for which the predicate holds; the others keep their order. The
  // predicate runs once per element, in order, before anything moves: when it throws, the set
  // is left exactly as it was.
  template <typename Predicate>
  void removeAll(Predicate&& shouldBeRemoved) requires std::invocable<Predicate&, const Element&>;

  // --- Set algebra -------------------------------------------------------------------------

  template <typename Other>
  OrderedSet unionWith(const Other& other) const {
    // The copy shares storage, and an append that finds its element present writes nothing. If
    // other adds no element, the result therefore still shares with this set.
    OrderedSet result = *this;
    result.formUnion(other);
    return result;
  }
  template <typename Other>
  OrderedSet appending(const Other& other) const {
    return unionWith(other);
  }
  template <typename Other>
  void formUnion(const Other& other) {
    if constexpr (std::same_as<Other, UnorderedView>) {
      append(other.base());
    } else {
      append(other);
    }
  }
  template <typename Other>
  OrderedSet intersection(const Other& other) const;
  template <typename Other>
  void formIntersection(const Other& other) {
    *this = intersection(other);
  }
  template <typename Other>
  OrderedSet subtracting(const Other& other) const;
  template <typename Other>
  void subtract(const Other& other) {
    *this = subtracting(other);
  }
  template <typename Other>
  OrderedSet symmetricDifference(const Other& other) const;
  template <typename Other>
  void formSymmetricDifference(const Other& other) {
    *this = symmetricDifference(other);
  }
  template <typename Other>
  bool isSubset(const Other& other) const;
  template <typename Other>
  bool isSuperset(const Other& other) const;
  template <typename Other>
  bool isStrictSubset(const Other& other) const;
  template <typename Other>
  bool isStrictSuperset(const Other& other) const;
  template <typename Other>
  bool isDisjoint(const Other& other) const;
  template <typename Other>
  bool isEqualSet(const Other& other) const;

  // --- Equality, hashing, text -------------------------------------------------------------

  // Ordered equality: equal counts and equal elements at every offset.
  friend bool operator==(const OrderedSet& a, const OrderedSet& b) {
    if (a.count() != b.count()) return false;
    const auto& x = a.elements_.get();
    const auto& y = b.elements_.get();
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!Traits::equal(x[i], y[i])) return false;
    }
    return true;
  }
  // The count goes in first so that neighbouring sequences keep their boundaries: [1], [2, 3]
  // feeds the hasher differently from [1, 2], [3]. Elements follow in offset order, which matches
  // the ordered equality above.
  void hashInto(base::Hasher& hasher) const {
    hasher.combine(static_cast<std::uint64_t>(count()));
    for (const auto& e : elements_.get()) hashElementInto<Element, Traits>(hasher, e);
  }
  std::uint64_t hashValue() const {
    base::Hasher hasher;
    hashInto(hasher);
    return hasher.finalize();
  }
  // The same input as hashValue, but starting from a caller-supplied seed.
  std::uint64_t _rawHashValue(std::uint64_t seed) const {
    base::Hasher hasher(seed);
    hashInto(hasher);
    return hasher.finalize();
  }

  std::string description() const { return arrayDescription(elements_.get()); }
  std::string debugDescription() const { return description(); }

  // The changes that turn `other` into this set.
  CollectionDifference<Element> difference(const OrderedSet& other) const;
  // Applies a difference to this set's elements; absent when it does not apply or would
  // introduce a duplicate.
  std::optional<OrderedSet> applying(const CollectionDifference<Element>& difference) const;

  UnorderedView unordered() const { return UnorderedView(*this); }
  UnstableInternals unstable() const { return UnstableInternals(*this); }

  // --- Encoding ----------------------------------------------------------------------------

  // A plain array of the elements.
  template <typename Json>
  void encode(Json& json) const {
    // Assigning an empty array first makes an empty set encode as [] instead of leaving the value
    // as it was, and discards whatever json held before.
    json = Json::array();
    for (const auto& e : elements_.get()) json.push_back(e);
  }
  // Fails with DecodingError (dataCorrupted) on a repeated element.
  template <typename Json>
  static OrderedSet decode(const Json& json, std::vector<std::string> codingPath = {});

  // --- Building blocks ---------------------------------------------------------------------

  using FindResult = HashTable::FindResult;

  // The element's offset and bucket, or absent and the bucket where it would be recorded
  // (bucket 0 without a table). The bucket is valid until the set is next mutated.
  // Inlined down to the probe (this, the table's read and its lambda, the table's find): a
  // lookup is a few dozen instructions, and a call chain would add to each.
  template <typename K = Element>
  [[gnu::always_inline]] FindResult _find(const K& item) const {
    const auto& array = elements_.get();
    // With a table the probe compares only candidates that the table leads to. The array is passed
    // along because the table stores offsets, not elements.
    if (table_) {
      return table_->read([&](HashTable::UnsafeHandle h) __attribute__((always_inline)) {
        return h.find<Traits>(item, std::span<const Element>(array));
      });
    }
    // Small sets have no table, so the elements are compared one after another and nothing is
    // hashed. The bucket in the answer is a placeholder here, and the write paths use it only when
    // a table exists.
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (Traits::equal(array[i], item)) return {static_cast<Index>(i), Bucket{0}};
    }
    return {std::nullopt, Bucket{0}};
  }

  InsertResult _append(Element item) {
    const auto found = _find(item);
    if (found.index) return {false, *found.index};
    _appendNew(std::move(item), found);
    // After the append the new element is the last one, so its offset is count() - 1.
    return {true, count() - 1};
  }

  // `where`: what _find answered for the item, with no mutation since.
  void _appendNew(Element item, const FindResult& where) {
    _appendNewRecording(std::move(item), [&](HashTable::UnsafeHandle h, Index last) {
      h.record(where.bucket, last, where.tag);
    });
  }

  // For an element known to be absent, when no lookup was made. recordNew has to find a free
  // bucket by itself and reads the element from the end of the array, which is why the item must
  // already have been pushed when this callback runs.
  void _appendNew(Element item) {
    _appendNewRecording(std::move(item), [&](HashTable::UnsafeHandle h, Index last) {
      h.recordNew<Traits>(elements_.get().back(), last);
    });
  }

  // Appends the item, then grows the table or has `recordLast(handle, offset)` record it.
  template <typename RecordLast>
  void _appendNewRecording(Element item, RecordLast&& recordLast) {
    // The element goes into the array before the table is touched: both a rebuild and recordNew
    // read it from there.
    auto& array = elements_.mutate();
    array.push_back(std::move(item));
    const auto n = static_cast<std::int64_t>(array.size());
    // Here n is the count after the append. Scale 5 has 32 buckets and a capacity of 24, so the
    // 24th element is still recorded in place and the 25th causes a rebuild. The rebuild indexes
    // the whole array, new element included, and the bucket found earlier is dropped.
    if (_capacity() < n) {
      _regenerateHashTable();
    } else if (table_) {
      // The update below writes into table storage that copies of this set may still be using, so
      // it has to be made private first. The same pairing of _ensureUnique and update recurs in
      // the other in-place edits.
      _ensureUnique();
      table_->update([&](HashTable::UnsafeHandle h) { recordLast(h, n - 1); });
    }
  }

  void _insertNew(Element item, Index at, const FindResult& where) {
    const auto n = count();
    internal::precondition(at >= 0 && at <= n, "Index out of range");
    // Here n is the count before insertion, so this is the same boundary as in
    // _appendNewRecording: there must be room for one more element.
    if (n < _capacity()) {
      if (table_) {
        _ensureUnique();
        const auto& array = elements_.get();
        table_->update([&](HashTable::UnsafeHandle h) {
          // The table is adjusted while the array still has its old layout, since the offsets it
          // stores refer to that layout. Entries at or after the position move up by one:
          // inserting at 1 into [a, b, c] turns b and c from 1 and 2 into 2 and 3. The new offset
          // is recorded afterwards, otherwise it would be shifted too.
          h.adjustContentsForInsertion<Traits>(at, std::span<const Element>(array));
          h.record(where.bucket, at, where.tag);
        });
      }
      auto& array = elements_.mutate();
      array.insert(array.begin() + at, std::move(item));
    } else {
      auto& array = elements_.mutate();
      // No room is left, so the table is rebuilt from the finished array. Adjusting the old table
      // first would be wasted work.
      array.insert(array.begin() + at, std::move(item));
      _regenerateHashTable();
    }
  }

  Element _removeExistingMember(Index at, Bucket bucket) {
    const auto n = count();
    // The remaining count would fall below what the table's size is meant for, so the element is
    // erased and the table rebuilt at a fitting size. Without a table the minimum is 0 and n - 1
    // is at least 0, so this branch is not taken.
    if (n - 1 < _minimumCapacity()) {
      auto& array = elements_.mutate();
      Element removed = std::move(array[static_cast<std::size_t>(at)]);
      array.erase(array.begin() + at);
      _regenerateHashTable();
      return removed;
    }
    if (table_) {
      _ensureUnique();
      const auto& array = elements_.get();
      table_->update([&](HashTable::UnsafeHandle h) {
        // Emptying a bucket would cut off entries that were pushed past it, so deleteBucket may
        // move later ones back and needs their hashes. It gets them by offset, which works only
        // while the array still has its old layout.
        h.deleteBucket(bucket, [&](std::int64_t offset, std::uint64_t seed) {
          return Traits::hash(array[static_cast<std::size_t>(offset)], seed);
        });
        // Once the removed offset is gone from the table, the later ones close the gap: removing 1
        // from [a, b, c] turns c from 2 into 1. The array is erased after this, as the step still
        // reads the old layout.
        h.adjustContentsForRemoval<Traits>(at, at + 1, std::span<const Element>(array));
      });
    }
    auto& array = elements_.mutate();
    Element removed = std::move(array[static_cast<std::size_t>(at)]);
    array.erase(array.begin() + at);
    return removed;
  }

  // The bucket holding offset `at` (bucket 0 without a table).
  Bucket _bucket(Index at) const {
    if (!table_) return Bucket{0};
    const auto& array = elements_.get();
    return table_->read([&](HashTable::UnsafeHandle h) {
      // Starts at the element's ideal bucket and walks the probe chain until it meets the wanted
      // offset. Stopping at an empty bucket means that the table does not hold the offset, which
      // breaks the class invariant and fails the check below.
      auto it = h.bucketIteratorFor<Traits>(array[static_cast<std::size_t>(at)]);
      it.advanceUntil(at);
      internal::precondition(it.isOccupied(), "Hash table is inconsistent");
      return it.currentBucket();
    });
  }

  void _regenerateHashTable() {
    // Picks the size from the present count, so this both grows and shrinks the table. A
    // reservation keeps a table alive even for a few elements; without one, a set of at most
    // kMaximumUnhashedCount elements goes back to linear scanning.
    const int r = _reservedScale();
    if (count() > HashTable::kMaximumUnhashedCount || r != 0) {
      _regenerateHashTable(HashTable::scaleForCapacity(count()), r);
    } else {
      table_.reset();
    }
  }

  void _regenerateHashTable(int scale, int reservedScale) {
    // The table is built at the larger of the two scales, so it does not fall below the
    // reservation, and the reservation is stored in it for later rebuilds.
    table_ = HashTable::create<Traits>(std::span<const Element>(elements_.get()),
                                       std::max(scale, reservedScale), reservedScale);
  }

  // Same table (scale, seed, reservation, bias), cleared and refilled: after a permutation.
  void _regenerateExistingHashTable() {
    if (!table_) return;
    _ensureUnique();
    const auto& array = elements_.get();
    table_->update([&](HashTable::UnsafeHandle h) {
      // Clearing comes first because the old entries hold offsets from before the permutation. The
      // elements are the same distinct ones, so the refill can skip the comparisons that look for
      // duplicates.
      h.clear();
      h.fillUncheckedUniqueElements<Traits>(std::span<const Element>(array));
    });
  }

  void _ensureUnique() {
    // Copies the table only when another set shares it. Call it before table_->update; without it
    // the write would change offsets in a set whose array has not changed.
    if (table_ && !table_->isUnique()) table_ = table_->copy();
  }

  void _reserveCapacity(std::int64_t minimumCapacity, bool persistent);

  // The elements at the set bits, in this set's order, with room for `extraCapacity` more.
  OrderedSet _extractSubset(UnsafeBitSet bits, std::optional<std::int64_t> count,
                            std::int64_t extraCapacity) const;

  std::int64_t _capacity() const {
    // Without a table the capacity is the largest count that is still scanned linearly, so growth
    // past it makes the append and insert paths build the first table.
    return table_ ? table_->capacity() : HashTable::kMaximumUnhashedCount;
  }
  std::int64_t _minimumCapacity() const { return table_ ? table_->minimumCapacity() : 0; }
  int _scale() const { return table_ ? table_->scale() : 0; }
  int _reservedScale() const { return table_ ? table_->reservedScale() : 0; }
  std::int64_t _bias() const { return table_ ? table_->bias() : 0; }
  const std::optional<HashTable>& _table() const { return table_; }
  bool _isUnique() const { return table_ && table_->isUnique(); }
  const void* _elementsIdentity() const { return elements_.identity(); }
  void _checkInvariants() const {}

 private:
  // The random-access construction: one fill that stops at the first duplicate, then the
  // rest appended one by one (skipping what is present).
  static OrderedSet fromArray(std::vector<Element> array) {
    // For {3, 1, 3, 2, 1} the fill stops at end = 2, the second 3. The array is cut to [3, 1] and
    // the rest is [3, 2, 1]; appending skips 3, adds 2 and skips 1, giving [3, 1, 2]. With no
    // duplicate, end equals the size and the table is used as built.
    const auto [table, end] = HashTable::createUntilFirstDuplicate<Traits>(
        std::span<const Element>(array), std::nullopt, 0);
    if (end == static_cast<std::int64_t>(array.size())) {
      return _uniqueElements(std::move(array), table);
    }
    // The tail is moved out before the array is cut, because the table covers exactly the first
    // end elements and the array must match it.
    std::vector<Element> rest(std::make_move_iterator(array.begin() + end),
                              std::make_move_iterator(array.end()));
    array.erase(array.begin() + end, array.end());
    OrderedSet set = _uniqueElements(std::move(array), table);
    for (auto& e : rest) set._append(std::move(e));
    return set;
  }

  template <typename Other>
  static decltype(auto) asOrderedSet(const Other& other) {
    // Lets the algebra treat a view and its base alike. Both branches return a reference to what
    // the caller passed, so no set is copied and the result must not outlive it.
    if constexpr (std::same_as<Other, UnorderedView>) {
      return (other.base());
    } else {
      return (other);
    }
  }

  template <typename Other>
  static constexpr bool isOrderedSetKind() {
    return std::same_as<Other, OrderedSet> || std::same_as<Other, UnorderedView>;
  }

  // yes / no / cannot tell, for `element` in `sequence`.
  template <typename Other>
  static std::optional<bool> sequenceContains(const Other& sequence, const Element& element) {
    // Which branch applies depends on the type alone. If the answer is present for one element it
    // is present for the others too, so callers test the first answer and dereference later ones
    // directly.
    if constexpr (internal::HasMembership<Other, Element>) {
      return static_cast<bool>(sequence.contains(element));
    } else {
      (void)sequence;
      (void)element;
      return std::nullopt;
    }
  }

  static std::int64_t wordsFor(std::int64_t n) { return UnsafeBitSet::wordCount(n); }

  // Absent while the set is small and unreserved; its presence is what switches lookups from
  // scanning to hashing. It stores offsets into elements_, so a change to the order or length of
  // one must be matched in the other before a member returns.
  std::optional<HashTable> table_;
  internal::CowArray<Element> elements_;
};

// ---------------------------------------------------------------------------------------------
// SubSequence: an immutable slice that keeps the base's offsets as its indices.
//   auto s = set.slice(2, 5);  // s.startIndex() == 2, s.endIndex() == 5

template <typename Element, typename Traits>
class OrderedSet<Element, Traits>::SubSequence {
 public:
  using value_type = Element;
  using const_iterator = typename std::vector<Element>::const_iterator;
  static constexpr bool kIsUniqueCollection = true;

  // The bounds are taken as given and are checked when elements are accessed. The base is held by
  // value, so the slice keeps the whole array alive, not just its own part.
  SubSequence(OrderedSet base, Index lower, Index upper)
      : base_(std::move(base)), lower_(lower), upper_(upper) {}

  const OrderedSet& base() const { return base_; }
  Index startIndex() const { return lower_; }
  Index endIndex() const { return upper_; }
  std::int64_t count() const { return upper_ - lower_; }
  std::size_t size() const { return static_cast<std::size_t>(count()); }
  bool isEmpty() const { return lower_ == upper_; }
  const Element& operator[](Index position) const {
    internal::precondition(lower_ >= 0 && upper_ <= base_.count(), "Slice bounds out of range");
    internal::precondition(position >= lower_ && position < upper_, "Index out of range");
    // Positions are those of the base: in slice(2, 5) the valid ones are 2, 3 and 4, and position
    // 2 is the slice's first element.
    return base_.elements()[static_cast<std::size_t>(position)];
  }
  SubSequence slice(Index lower, Index upper) const { return SubSequence(base_, lower, upper); }
  const_iterator begin() const {
    checkBounds();
    return base_.elements().begin() + lower_;
  }
  const_iterator end() const {
    checkBounds();
    return base_.elements().begin() + upper_;
  }
  std::span<const Element> span() const {
    checkBounds();
    return std::span<const Element>(base_.elements())
        .subspan(static_cast<std::size_t>(lower_), static_cast<std::size_t>(count()));
  }

  template <typename K = Element>
  std::optional<Index> _index(const K& element) const {
    // Searches the whole base by hash and then tests whether the offset lies within the bounds, so
    // a lookup does not get slower with the length of the slice when the base has a table.
    const auto found = base_._find(element);
    if (found.index && *found.index >= lower_ && *found.index < upper_) return found.index;
    return std::nullopt;
  }
  template <typename K = Element>
  bool contains(const K& element) const {
    return _index(element).has_value();
  }
  template <typename K = Element>
  std::optional<Index> firstIndex(const K& element) const {
    return _index(element);
  }
  template <typename K = Element>
  std::optional<Index> lastIndex(const K& element) const {
    return _index(element);
  }

  // Compares contents, not positions: slice(0, 2) of [1, 2] equals slice(1, 3) of [0, 1, 2].
  friend bool operator==(const SubSequence& a, const SubSequence& b) {
    if (a.count() != b.count()) return false;
    auto x = a.span();
    auto y = b.span();
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!Traits::equal(x[i], y[i])) return false;
    }
    return true;
  }
  // The same scheme as for a whole set, so a slice hashes like an OrderedSet with the same
  // elements in the same order.
  void hashInto(base::Hasher& hasher) const {
    hasher.combine(static_cast<std::uint64_t>(count()));
    for (const auto& e : span()) hashElementInto<Element, Traits>(hasher, e);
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
  std::string description() const { return arrayDescription(span()); }
  std::string debugDescription() const { return description(); }

 private:
  void checkBounds() const {
    internal::precondition(lower_ >= 0 && lower_ <= upper_ && upper_ <= base_.count(),
                           "Slice bounds out of range");
  }
  OrderedSet base_;
  Index lower_;
  Index upper_;
};

// ---------------------------------------------------------------------------------------------
// UnorderedView: the same elements with plain set semantics (equality ignores order).
//   OrderedSet<int>{1, 2}.unordered() == OrderedSet<int>{2, 1}.unordered()

template <typename Element, typename Traits>
class OrderedSet<Element, Traits>::UnorderedView {
 public:
  using value_type = Element;
  static constexpr bool kIsUniqueCollection = true;

  // memberAfterInsert is the element now in the set: the new one, or the equal one that was
  // already there and was kept.
  struct InsertResult {
    bool inserted;
    Element memberAfterInsert;
  };

  UnorderedView() = default;
  explicit UnorderedView(OrderedSet base) : base_(std::move(base)) {}
  UnorderedView(std::initializer_list<Element> elements) : base_(elements) {}
  template <std::ranges::input_range R>
  requires(!std::same_as<std::remove_cvref_t<R>, UnorderedView> &&
           !std::same_as<std::remove_cvref_t<R>, OrderedSet>) explicit UnorderedView(R&& sequence)
      : base_(std::forward<R>(sequence)) {}

  const OrderedSet& base() const { return base_; }
  // Gives write access to the underlying ordered set; changes made through it are changes to this
  // view.
  OrderedSet& base() { return base_; }
  auto begin() const { return base_.begin(); }
  auto end() const { return base_.end(); }
  std::int64_t count() const { return base_.count(); }
  std::size_t size() const { return base_.size(); }
  bool isEmpty() const { return base_.isEmpty(); }

  template <typename K = Element>
  bool contains(const K& element) const {
    return base_.contains(element);
  }
  InsertResult insert(Element element) {
    const auto r = base_._append(std::move(element));
    return {r.inserted, base_[r.index]};
  }
  std::optional<Element> update(Element element) {
    const auto found = base_._find(element);
    if (!found.index) {
      base_._appendNew(std::move(element), found);
      return std::nullopt;
    }
    // Replaces the equal element at its own offset and returns the old one. A new element is
    // appended instead, and the result is then absent.
    return base_.update(std::move(element), *found.index);
  }
  template <typename K = Element>
  std::optional<Element> remove(const K& element) {
    return base_.remove(element);
  }

  template <typename Other>
  UnorderedView unionWith(const Other& other) const {
    return UnorderedView(base_.unionWith(other));
  }
  template <typename Other>
  UnorderedView intersection(const Other& other) const {
    return UnorderedView(base_.intersection(other));
  }
  template <typename Other>
  UnorderedView symmetricDifference(const Other& other) const {
    return UnorderedView(base_.symmetricDifference(other));
  }
  template <typename Other>
  UnorderedView subtracting(const Other& other) const {
    return UnorderedView(base_.subtracting(other));
  }
  template <typename Other>
  void formUnion(const Other& other) {
    base_.formUnion(other);
  }
  template <typename Other>
  void formIntersection(const Other& other) {
    base_.formIntersection(other);
  }
  template <typename Other>
  void formSymmetricDifference(const Other& other) {
    base_.formSymmetricDifference(other);
  }
  template <typename Other>
  void subtract(const Other& other) {
    base_.subtract(other);
  }
  template <typename Other>
  bool isSubset(const Other& other) const {
    return base_.isSubset(other);
  }
  template <typename Other>
  bool isSuperset(const Other& other) const {
    return base_.isSuperset(other);
  }
  template <typename Other>
  bool isStrictSubset(const Other& other) const {
    return base_.isStrictSubset(other);
  }
  template <typename Other>
  bool isStrictSuperset(const Other& other) const {
    return base_.isStrictSuperset(other);
  }
  template <typename Other>
  bool isDisjoint(const Other& other) const {
    return base_.isDisjoint(other);
  }
  template <typename Other>
  bool isEqualSet(const Other& other) const {
    return base_.isEqualSet(other);
  }

  // Set equality: the same storage, or equal counts and every element of one in the other.
  friend bool operator==(const UnorderedView& a, const UnorderedView& b) {
    const auto& x = a.base_;
    const auto& y = b.base_;
    // Two sets that share a table hold the same elements, because a set whose membership or order
    // changes first makes its table its own. Sets without a table have nothing to share here and
    // go on to the comparison.
    if (x._table() && y._table() && x._table()->identity() == y._table()->identity()) {
      return true;
    }
    if (x.count() != y.count()) return false;
    // With equal counts and distinct elements on both sides, one direction is enough: if all of x
    // is in y, nothing can be left over in y.
    for (const auto& e : x) {
      if (!y.contains(e)) return false;
    }
    return true;
  }
  // Independent of order: the exclusive-or of every element's hash under a seed drawn from
  // a copy of the incoming hasher.
  void hashInto(base::Hasher& hasher) const {
    // Finalizing a copy leaves the incoming hasher usable while still making the element hashes
    // depend on what it has taken in so far.
    base::Hasher copy = hasher;
    const auto seed = copy.finalize();
    std::uint64_t combined = 0;
    // Exclusive-or gives the same result in whatever order the elements come, as set equality
    // requires. Two equal hashes would cancel each other to 0, so it matters that the elements are
    // distinct.
    for (const auto& e : base_) combined ^= Traits::hash(e, seed);
    hasher.combine(combined);
  }
  std::uint64_t hashValue() const {
    base::Hasher hasher;
    hashInto(hasher);
    return hasher.finalize();
  }
  std::string description() const { return base_.description(); }
  std::string debugDescription() const { return base_.description(); }

 private:
  OrderedSet base_;
};

// ---------------------------------------------------------------------------------------------
// UnstableInternals: the hash index exposed for tests.

template <typename Element, typename Traits>
class OrderedSet<Element, Traits>::UnstableInternals {
 public:
  explicit UnstableInternals(OrderedSet base) : base_(std::move(base)) {}
  const OrderedSet& base() const { return base_; }
  OrderedSet& base() { return base_; }
  std::int64_t capacity() const { return base_._capacity(); }
  std::int64_t minimumCapacity() const { return base_._minimumCapacity(); }
  int scale() const { return base_._scale(); }
  int reservedScale() const { return base_._reservedScale(); }
  std::int64_t bias() const { return base_._bias(); }
  std::vector<std::optional<std::int64_t>> hashTableContents() const {
    // Without a table the answer is an empty list rather than a list of empty buckets.
    if (!base_._table()) return {};
    return base_._table()->debugContents();
  }
  static constexpr bool isConsistencyCheckingEnabled = false;

 private:
  OrderedSet base_;
};

// ---------------------------------------------------------------------------------------------
// Out-of-line members.

template <typename Element, typename Traits>
OrderedSet<Element, Traits> OrderedSet<Element, Traits>::_forInspection(
    int scale, std::int64_t bias, std::vector<Element> contents) {
  const auto n = static_cast<std::int64_t>(contents.size());
  internal::precondition(bias >= 0, "Invalid bias");
  internal::precondition(scale <= HashTable::kMaximumScale, "Invalid scale");
  internal::precondition(scale >= HashTable::scaleForCapacity(n), "Invalid scale");
  // The bias must be below the number of buckets less one: at scale 5 that allows 0 to 30. Scale 0
  // allows 0 alone, and the check below holds scales up to 4 to 0 as well.
  const auto bound = scale == 0 ? 1 : (std::int64_t{1} << scale) - 1;
  internal::precondition(bias < bound, "Invalid bias");
  internal::precondition(scale > 4 || bias == 0, "Invalid bias");
  // A table is filled even when the set will not keep one, because the fill is also the check that
  // the contents are distinct.
  HashTable table(std::max(scale, HashTable::kMinimumScale), 0);
  const auto ok = table.update([&](HashTable::UnsafeHandle h) {
    h.setBias(bias);
    return h.fillUntilFirstDuplicate<Traits>(std::span<const Element>(contents)).first;
  });
  internal::precondition(ok, "Duplicate elements");
  std::optional<HashTable> attached;
  // A scale below kMinimumScale attaches no table, and _scale() then answers 0. The final check
  // therefore rejects such a scale unless it is 0.
  if (scale >= HashTable::kMinimumScale) attached = std::move(table);
  OrderedSet set = _uniqueElements(std::move(contents), std::move(attached));
  internal::precondition(set._scale() == scale && set._bias() == bias, "Invalid scale");
  return set;
}

template <typename Element, typename Traits>
void OrderedSet<Element, Traits>::_reserveCapacity(std::int64_t minimumCapacity, bool persistent) {
  internal::precondition(minimumCapacity >= 0, "Cannot reserve a negative capacity");
  // Room in the array is requested in any case, separately from the decision about the table
  // below.
  elements_.mutate().reserve(static_cast<std::size_t>(minimumCapacity));
  const int current = _scale();
  const int wanted = HashTable::scaleForCapacity(minimumCapacity);
  // A persistent request replaces the earlier reservation, even with a smaller one. Other requests
  // leave it as it is.
  const int reserved = persistent ? wanted : _reservedScale();
  if (current < wanted) {
    _regenerateHashTable(wanted, reserved);
    return;
  }
  // The table is already large enough, so look for the smallest scale that still serves the count,
  // the request and the reservation. If the table is larger than that it is rebuilt smaller:
  // reserving 0 on a set that has lost many elements gives back table space.
  const int target = std::max({HashTable::scaleForCapacity(count()), wanted, reserved});
  if (target < current) {
    _regenerateHashTable(target, reserved);
    return;
  }
  _ensureUnique();
  // The size fits and only the stored reservation differs, so it is changed in place without
  // hashing any element.
  if (table_ && table_->reservedScale() != reserved) {
    table_->update([&](HashTable::UnsafeHandle h) { h.setReservedScale(reserved); });
  }
}

template <typename Element, typename Traits>
OrderedSet<Element, Traits> OrderedSet<Element, Traits>::_extractSubset(
    UnsafeBitSet bits, std::optional<std::int64_t> knownCount, std::int64_t extraCapacity) const {
  const auto k = knownCount ? *knownCount : bits.count();
  // An empty selection still has to provide the requested extra room.
  if (k == 0) return withMinimumCapacity(extraCapacity, false);
  if (k == count()) {
    // When everything is selected the set itself is the answer. It is returned as a sharing copy
    // if it has enough spare capacity; otherwise the copy is enlarged, which leaves this set as it
    // was.
    if (_capacity() - count() >= extraCapacity) return *this;
    OrderedSet copy = *this;
    copy.reserveCapacity(count() + extraCapacity);
    return copy;
  }
  OrderedSet result = withMinimumCapacity(k + extraCapacity, false);
  const auto& array = elements_.get();
  // The selected elements come from this set and are distinct, so they are appended without a
  // lookup. The room reserved above spares the table from being rebuilt along the way.
  for (const auto offset : bits) result._appendNew(array[static_cast<std::size_t>(offset)]);
  return result;
}

template <typename Element, typename Traits>
void OrderedSet<Element, Traits>::swapAt(Index i, Index j) {
  internal::precondition(i >= 0 && i < count() && j >= 0 && j < count(), "Index out of range");
  if (i == j) return;
  auto& array = elements_.mutate();
  std::swap(array[static_cast<std::size_t>(i)], array[static_cast<std::size_t>(j)]);
  if (!table_) return;
  _ensureUnique();
  table_->update([&](HashTable::UnsafeHandle h) {
    // The array is swapped already but the table is not, so each element is paired with the offset
    // the table still holds for it. Swapping 0 and 2 in [a, b, c] gives [c, b, a]: c, now at 0, is
    // looked up under 2, and a under 0.
    h.swapBucketValuesFor<Traits>(array[static_cast<std::size_t>(i)], j,
                                  array[static_cast<std::size_t>(j)], i);
  });
}

template <typename Element, typename Traits>
template <typename Predicate, typename Callback>
auto OrderedSet<Element, Traits>::_partition(Predicate&& belongsInSecondPartition,
                                             Callback&& callback) -> Index {
  if (isEmpty()) return 0;
  auto& array = elements_.mutate();
  if (!table_) {
    // std::partition puts the matches first; ours go last.
    auto middle = std::partition(array.begin(), array.end(),
                                 [&](const Element& e) { return !belongsInSecondPartition(e); });
    return middle - array.begin();
  }
  _ensureUnique();
  Index lo = 0;
  Index hi = count();
  table_->update([&](HashTable::UnsafeHandle h) {
    // Elements before lo belong to the first part, those from hi on to the second. For "is even"
    // on [1, 2, 3, 4, 5], lo stops at 1 and hi at 4, and the swap gives [1, 5, 3, 4, 2]. Then lo
    // stops at 3, hi comes down to meet it, and 3 is the start of the second part.
    while (lo != hi) {
      if (!belongsInSecondPartition(array[static_cast<std::size_t>(lo)])) {
        ++lo;
        continue;
      }
      do {
        --hi;
        if (hi == lo) return;
      } while (belongsInSecondPartition(array[static_cast<std::size_t>(hi)]));
      // Array and table are brought in step within one round, so the table matches the array again
      // before the predicate is next called.
      std::swap(array[static_cast<std::size_t>(lo)], array[static_cast<std::size_t>(hi)]);
      h.swapBucketValuesFor<Traits>(array[static_cast<std::size_t>(lo)], hi,
                                    array[static_cast<std::size_t>(hi)], lo);
      callback(lo, hi);
      ++lo;
    }
  });
  return lo;
}

template <typename Element, typename Traits>
template <typename Value, typename Predicate>
auto OrderedSet<Element, Traits>::_partition(std::vector<Value>& values,
                                             Predicate&& belongsInSecondPartition) -> Index {
  // The two arrays are matched by offset, so a difference in length would pair elements with the
  // wrong values or read outside one of them.
  internal::precondition(static_cast<std::int64_t>(values.size()) == count(),
                         "Value count mismatch");
  if (isEmpty()) return 0;
  _ensureUnique();
  auto& array = elements_.mutate();
  const auto pred = [&](Index i) {
    return belongsInSecondPartition(array[static_cast<std::size_t>(i)],
                                    values[static_cast<std::size_t>(i)]);
  };
  // Swaps element, value and table entries together, so an element and its value stay at the same
  // offset. The table calls name the offsets from before the swap, as in swapAt.
  const auto swapPair = [&](Index lo, Index hi) {
    std::swap(array[static_cast<std::size_t>(lo)], array[static_cast<std::size_t>(hi)]);
    std::swap(values[static_cast<std::size_t>(lo)], values[static_cast<std::size_t>(hi)]);
    if (table_) {
      table_->update([&](HashTable::UnsafeHandle h) {
        h.swapBucketValuesFor<Traits>(array[static_cast<std::size_t>(lo)], hi,
                                      array[static_cast<std::size_t>(hi)], lo);
      });
    }
  };
  Index lo = 0;
  Index hi = count();
  while (true) {
    while (lo < hi && !pred(lo)) ++lo;
    if (lo == hi) return lo;
    // The element at hi is excluded before it is tested, and when hi meets lo the loop ends at
    // once: the element there is already known to belong to the second part.
    do {
      --hi;
      if (hi == lo) return lo;
    } while (pred(hi));
    swapPair(lo, hi);
    ++lo;
  }
}

template <typename Element, typename Traits>
template <typename Value, typename Predicate>
auto OrderedSet<Element, Traits>::_halfStablePartition(std::vector<Value>& values,
                                                       Predicate&& belongsInSecondPartition)
    -> Index {
  internal::precondition(static_cast<std::int64_t>(values.size()) == count(),
                         "Value count mismatch");
  const auto n = count();
  const auto& constArray = elements_.get();
  Index p = 0;
  // Skips the leading pairs that are in place already. If that is all of them the function returns
  // before making anything unique, so shared storage stays shared.
  while (p < n && !belongsInSecondPartition(constArray[static_cast<std::size_t>(p)],
                                            values[static_cast<std::size_t>(p)])) {
    ++p;
  }
  if (p == n) return n;
  _ensureUnique();
  auto& array = elements_.mutate();
  // Offsets from p up to k hold pairs of the second part, and a pair that belongs to the first is
  // swapped down to p. For "is even" on [1, 2, 3, 4, 5], p starts at 1; 3 and then 5 move down,
  // giving [1, 3, 5, 4, 2] and p = 3. The first part keeps its order, the second need not.
  for (Index k = p + 1; k < n; ++k) {
    if (belongsInSecondPartition(array[static_cast<std::size_t>(k)],
                                 values[static_cast<std::size_t>(k)])) {
      continue;
    }
    std::swap(array[static_cast<std::size_t>(p)], array[static_cast<std::size_t>(k)]);
    std::swap(values[static_cast<std::size_t>(p)], values[static_cast<std::size_t>(k)]);
    if (table_) {
      table_->update([&](HashTable::UnsafeHandle h) {
        h.swapBucketValuesFor<Traits>(array[static_cast<std::size_t>(p)], k,
                                      array[static_cast<std::size_t>(k)], p);
      });
    }
    ++p;
  }
  return p;
}

template <typename Element, typename Traits>
template <typename Compare>
void OrderedSet<Element, Traits>::sort(Compare&& areInIncreasingOrder) {
  if (count() < 2) return;
  // Sort a permutation rather than the elements: a comparison that throws then leaves every
  // element where it was instead of half-moved, and a stable merge sort never reads outside
  // the array even when the comparison is not a strict weak order.
  const auto& array = elements_.get();
  std::vector<std::size_t> order(array.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Compares through offsets and moves no element: [30, 10, 20] gives the order [1, 2, 0].
  // Elements that compare equivalent keep their relative order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return areInIncreasingOrder(array[a], array[b]);
  });
  std::vector<Element> sorted;
  sorted.reserve(array.size());
  // Made unique only now that the comparisons are over. If the array was shared, this is a fresh
  // copy with the same offsets, so the computed order still applies to it.
  auto& source = elements_.mutate();
  for (auto i : order) sorted.push_back(std::move(source[i]));
  source = std::move(sorted);
  // The set of elements is unchanged, so the table is kept and refilled with the new offsets.
  _regenerateExistingHashTable();
}

template <typename Element, typename Traits>
void OrderedSet<Element, Traits>::removeAll(bool keepingCapacity) {
  if (!keepingCapacity) {
    // Gives up the storage along with any reservation, which lives in the table. With
    // keepingCapacity the table stays, emptied, at its present scale.
    elements_.reset();
    table_.reset();
    return;
  }
  elements_.mutate().clear();
  if (table_) {
    _ensureUnique();
    table_->update([](HashTable::UnsafeHandle h) { h.clear(); });
  }
}

template <typename Element, typename Traits>
void OrderedSet<Element, Traits>::removeSubrange(Index lower, Index upper) {
  internal::precondition(lower >= 0 && lower <= upper && upper <= count(), "Range out of bounds");
  if (!table_) {
    auto& array = elements_.mutate();
    array.erase(array.begin() + lower, array.begin() + upper);
    return;
  }
  const auto d = upper - lower;
  // An empty range leaves before anything is made unique, so shared storage stays shared.
  if (d <= 0) return;
  const auto remaining = count() - d;
  // When at least half goes, re-indexing what remains replaces many single deletions. With 40
  // elements, removing 20 rebuilds, while removing 19 edits the table in place unless the 21 left
  // are below the table's minimum.
  if (remaining <= count() / 2 || remaining < _minimumCapacity()) {
    auto& array = elements_.mutate();
    array.erase(array.begin() + lower, array.begin() + upper);
    _regenerateHashTable();
    return;
  }
  _ensureUnique();
  const auto& array = elements_.get();
  const auto span = std::span<const Element>(array);
  table_->update([&](HashTable::UnsafeHandle h) {
    // First all doomed offsets are deleted from the table, with the array and the other offsets
    // unchanged, since each lookup compares against the array. Only then are the later offsets
    // shifted down in one step, and the array is cut last.
    for (auto i = lower; i < upper; ++i) {
      const auto found = h.find<Traits>(array[static_cast<std::size_t>(i)], span);
      internal::precondition(found.index.has_value(), "Hash table is inconsistent");
      h.deleteBucket(found.bucket, [&](std::int64_t offset, std::uint64_t seed) {
        return Traits::hash(array[static_cast<std::size_t>(offset)], seed);
      });
    }
    h.adjustContentsForRemoval<Traits>(lower, upper, span);
  });
  auto& mutableArray = elements_.mutate();
  mutableArray.erase(mutableArray.begin() + lower, mutableArray.begin() + upper);
}

template <typename Element, typename Traits>
Element OrderedSet<Element, Traits>::removeLast() {
  internal::precondition(!isEmpty(), "Can't remove from an empty collection");
  const auto n = count();
  // The element is taken out of the array first and kept in last, which the table work below still
  // needs for its hash.
  auto& array = elements_.mutate();
  Element last = std::move(array.back());
  array.pop_back();
  if (!table_) return last;
  if (n - 1 < _minimumCapacity()) {
    _regenerateHashTable();
    return last;
  }
  _ensureUnique();
  const auto& shortened = elements_.get();
  table_->update([&](HashTable::UnsafeHandle h) {
    // The bucket is found by following the probe chain of last to offset n - 1. The removed offset
    // is the highest, so no other offset needs shifting afterwards, unlike in
    // _removeExistingMember.
    auto it = h.bucketIteratorFor<Traits>(last);
    it.advanceUntil(n - 1);
    internal::precondition(it.isOccupied(), "Hash table is inconsistent");
    h.deleteBucket(it.currentBucket(), [&](std::int64_t offset, std::uint64_t seed) {
      // The removed element's own bucket is never re-hashed: only entries after it move.
      return offset == n - 1 ? Traits::hash(last, seed)
                             : Traits::hash(shortened[static_cast<std::size_t>(offset)], seed);
    });
  });
  return last;
}

template <typename Element, typename Traits>
template <typename Predicate>
void OrderedSet<Element, Traits>::removeAll(
    Predicate&& shouldBeRemoved) requires std::invocable<Predicate&, const Element&> {
  const auto n = count();
  if (n == 0) return;
  UnsafeBitSet::withTemporaryBitSet(wordsFor(n), [&](UnsafeBitSet doomed) {
    const auto& array = elements_.get();
    for (std::int64_t k = 0; k < n; ++k) {
      if (shouldBeRemoved(array[static_cast<std::size_t>(k)])) doomed.insert(k);
    }
    // With nothing to remove, neither the array nor the table is touched.
    if (doomed.isEmpty()) return;
    auto& mutableArray = elements_.mutate();
    std::size_t write = 0;
    // Closes the gaps in one pass: survivors slide down to write, which never runs ahead of read.
    // Removing offset 1 from [a, b, c] moves c from 2 to 1, and the tail from write on is then
    // erased. The test write != read avoids moving an element onto itself.
    for (std::size_t read = 0; read < mutableArray.size(); ++read) {
      if (doomed.contains(static_cast<std::int64_t>(read))) continue;
      if (write != read) mutableArray[write] = std::move(mutableArray[read]);
      ++write;
    }
    mutableArray.erase(mutableArray.begin() + static_cast<std::ptrdiff_t>(write),
                       mutableArray.end());
    _regenerateHashTable();
  });
}

// --- Set algebra ----------------------------------------------------------------------------

template <typename Element, typename Traits>
template <typename Other>
OrderedSet<Element, Traits> OrderedSet<Element, Traits>::intersection(const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    const OrderedSet& o = asOrderedSet(other);
    OrderedSet result;
    for (const auto& e : elements_.get()) {
      // Walking this set's elements yields the result in this set's order, and they are distinct,
      // so no lookup in the result is needed.
      if (o.contains(e)) result._appendNew(e);
    }
    return result;
  } else {
    if (isEmpty()) return OrderedSet();
    return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet bits) {
      for (const auto& e : other) {
        // The sequence may come in another order and repeat elements. Marking offsets makes both
        // harmless: a repeat sets the same bit, and the result is read off in this set's order.
        if (const auto found = _find(e).index) bits.insert(*found);
      }
      return _extractSubset(bits, std::nullopt, 0);
    });
  }
}

template <typename Element, typename Traits>
template <typename Other>
OrderedSet<Element, Traits> OrderedSet<Element, Traits>::subtracting(const Other& other) const {
  if (isEmpty()) return OrderedSet();
  return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet bits) {
    bits.insertAll(count());
    auto remaining = count();
    for (const auto& e : asOrderedSet(other)) {
      const auto found = _find(e).index;
      // The bit set reports whether the bit was still set, so repeats are not counted twice. [1,
      // 2, 3] less the sequence 2, 2, 4 clears offset 1 once, leaves remaining at 2 and yields [1,
      // 3].
      if (found && bits.remove(*found)) {
        // Nothing is left, so the rest of the sequence need not be read.
        if (--remaining == 0) return OrderedSet();
      }
    }
    return _extractSubset(bits, remaining, 0);
  });
}

template <typename Element, typename Traits>
template <typename Other>
OrderedSet<Element, Traits> OrderedSet<Element, Traits>::symmetricDifference(
    const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    const OrderedSet& o = asOrderedSet(other);
    return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet a) {
      // a starts with all of this set's offsets and loses the shared ones; b does the same for the
      // other set. For [1, 2, 3] and [3, 4], a keeps offsets 0 and 1, b keeps offset 1, and the
      // result is [1, 2, 4]: this set's survivors, then the other's.
      a.insertAll(count());
      for (const auto& e : o) {
        if (const auto found = _find(e).index) a.remove(*found);
      }
      return UnsafeBitSet::withTemporaryBitSet(wordsFor(o.count()), [&](UnsafeBitSet b) {
        b.insertAll(o.count());
        for (const auto& e : elements_.get()) {
          if (const auto found = o._find(e).index) b.remove(*found);
        }
        OrderedSet result = _extractSubset(a, std::nullopt, b.count());
        // These elements were not found in this set, so they cannot repeat anything already in the
        // result and need no lookup.
        for (const auto offset : b) result._appendNew(o[offset]);
        return result;
      });
    });
  } else {
    return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet bits) {
      bits.insertAll(count());
      OrderedSet added;
      for (const auto& e : other) {
        if (const auto found = _find(e).index) {
          // Clearing rather than toggling the bit matters when the sequence repeats an element: a
          // second occurrence must not bring it back.
          bits.remove(*found);
        } else {
          // Collected in a set of its own so that repeats in the sequence are added once, in order
          // of first appearance.
          added._append(Element(e));
        }
      }
      OrderedSet result = _extractSubset(bits, std::nullopt, added.count());
      for (const auto& e : added) result._appendNew(e);
      return result;
    });
  }
}

template <typename Element, typename Traits>
template <typename Other>
bool OrderedSet<Element, Traits>::isSubset(const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    const OrderedSet& o = asOrderedSet(other);
    // Distinct elements cannot all fit into a set with fewer of them, so no lookup is needed.
    if (o.count() < count()) return false;
    for (const auto& e : elements_.get()) {
      if (!o.contains(e)) return false;
    }
    return true;
  } else if constexpr (internal::IsStdSet<Other>::value) {
    if (static_cast<std::int64_t>(other.size()) < count()) return false;
    for (const auto& e : elements_.get()) {
      if (!other.contains(e)) return false;
    }
    return true;
  } else {
    if (isEmpty()) return true;
    const auto& array = elements_.get();
    // Testing one element first shows whether the sequence can answer membership questions at all.
    // If not, it is read through once, marking the offsets it covers.
    const auto first = sequenceContains(other, array[0]);
    if (!first) {
      return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet bits) {
        std::int64_t seen = 0;
        for (const auto& e : other) {
          const auto found = _find(e).index;
          // Only a newly set bit counts, so repeats do not inflate seen: for the set [1, 2] and
          // the sequence 1, 1, 2 it goes 1, 1, 2. Reading stops as soon as everything has been
          // covered.
          if (found && bits.insert(*found) && ++seen == count()) return true;
        }
        return false;
      });
    }
    if (!*first) return false;
    for (std::size_t i = 1; i < array.size(); ++i) {
      if (!*sequenceContains(other, array[i])) return false;
    }
    return true;
  }
}

template <typename Element, typename Traits>
template <typename Other>
bool OrderedSet<Element, Traits>::isSuperset(const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    return asOrderedSet(other).isSubset(*this);
  } else if constexpr (internal::IsStdSet<Other>::value) {
    if (count() < static_cast<std::int64_t>(other.size())) return false;
    for (const auto& e : other) {
      if (!contains(e)) return false;
    }
    return true;
  } else {
    for (const auto& e : other) {
      if (!contains(e)) return false;
    }
    return true;
  }
}

template <typename Element, typename Traits>
template <typename Other>
bool OrderedSet<Element, Traits>::isStrictSubset(const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    const OrderedSet& o = asOrderedSet(other);
    return count() < o.count() && isSubset(o);
  } else if constexpr (internal::IsStdSet<Other>::value) {
    return count() < static_cast<std::int64_t>(other.size()) && isSubset(other);
  } else {
    // The empty set is a strict subset of whatever has at least one element.
    if (isEmpty()) return std::ranges::begin(other) != std::ranges::end(other);
    const auto& array = elements_.get();
    const auto first = sequenceContains(other, array[0]);
    if (!first) {
      return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet bits) {
        std::int64_t seen = 0;
        bool outsider = false;
        for (const auto& e : other) {
          const auto found = _find(e).index;
          // Two facts are needed, in whichever order they turn up: the sequence covers this whole
          // set, and it holds an element from outside. The answer is given as soon as both are
          // known.
          if (!found) {
            if (seen == count()) return true;
            outsider = true;
          } else if (bits.insert(*found)) {
            ++seen;
            if (seen == count() && outsider) return true;
          }
        }
        return false;
      });
    }
    if (!*first) return false;
    for (std::size_t i = 1; i < array.size(); ++i) {
      if (!*sequenceContains(other, array[i])) return false;
    }
    // This set is known to be contained by now, so one element of the sequence that is missing
    // here makes the relation strict.
    for (const auto& e : other) {
      if (!contains(e)) return true;
    }
    return false;
  }
}

template <typename Element, typename Traits>
template <typename Other>
bool OrderedSet<Element, Traits>::isStrictSuperset(const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    const OrderedSet& o = asOrderedSet(other);
    return o.count() < count() && o.isSubset(*this);
  } else if constexpr (internal::IsStdSet<Other>::value) {
    if (static_cast<std::int64_t>(other.size()) >= count()) return false;
    for (const auto& e : other) {
      if (!contains(e)) return false;
    }
    return true;
  } else {
    // The empty set has no strict subset, so it cannot be a strict superset.
    if (isEmpty()) return false;
    const auto& array = elements_.get();
    const auto first = sequenceContains(other, array[0]);
    if (!first) {
      return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet bits) {
        std::int64_t seen = 0;
        for (const auto& e : other) {
          const auto found = _find(e).index;
          if (!found) return false;
          // Once the sequence has covered the whole set the answer is false whatever follows: it
          // is either equal as a set or holds something from outside.
          if (bits.insert(*found) && ++seen == count()) return false;
        }
        return seen < count();
      });
    }
    for (const auto& e : other) {
      if (!contains(e)) return false;
    }
    // The loop above has shown that the sequence lies within this set. What remains is to find one
    // element of ours that it lacks, and the answer for the first is already at hand.
    if (!*first) return true;
    for (std::size_t i = 1; i < array.size(); ++i) {
      if (!*sequenceContains(other, array[i])) return true;
    }
    return false;
  }
}

template <typename Element, typename Traits>
template <typename Other>
bool OrderedSet<Element, Traits>::isDisjoint(const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    const OrderedSet& o = asOrderedSet(other);
    if (isEmpty() || o.isEmpty()) return true;
    // Walks the smaller set and looks up in the larger, which keeps the number of lookups down.
    const OrderedSet& smaller = count() <= o.count() ? *this : o;
    const OrderedSet& larger = count() <= o.count() ? o : *this;
    for (const auto& e : smaller) {
      if (larger.contains(e)) return false;
    }
    return true;
  } else if constexpr (internal::IsStdSet<Other>::value) {
    if (isEmpty() || other.empty()) return true;
    if (static_cast<std::int64_t>(other.size()) >= count()) {
      for (const auto& e : elements_.get()) {
        if (other.contains(e)) return false;
      }
    } else {
      for (const auto& e : other) {
        if (contains(e)) return false;
      }
    }
    return true;
  } else {
    if (isEmpty()) return true;
    for (const auto& e : other) {
      if (contains(e)) return false;
    }
    return true;
  }
}

template <typename Element, typename Traits>
template <typename Other>
bool OrderedSet<Element, Traits>::isEqualSet(const Other& other) const {
  if constexpr (isOrderedSetKind<Other>()) {
    // The views hold copies that share storage, so the comparison copies no elements and can use
    // the shortcut for a shared table.
    return UnorderedView(*this) == UnorderedView(asOrderedSet(other));
  } else {
    if (isEmpty()) return std::ranges::begin(other) == std::ranges::end(other);
    if constexpr (internal::isUniqueCollection<Other>() && !internal::IsStdSet<Other>::value) {
      // A lower bound above our count already rules out equality. For an unsized collection the
      // bound is 0 and this test never applies.
      if (internal::underestimatedCount(other) > count()) return false;
      std::int64_t seen = 0;
      for (const auto& e : other) {
        if (!contains(e)) return false;
        ++seen;
      }
      // The other side holds no repeats and each of its elements was found here, so comparing the
      // totals is enough and no bit set is needed.
      return seen == count();
    } else {
      // Sets of the standard library may hold canonically equal strings twice, so they are
      // counted by the bits they mark, like any sequence.
      return UnsafeBitSet::withTemporaryBitSet(wordsFor(count()), [&](UnsafeBitSet bits) {
        std::int64_t seen = 0;
        for (const auto& e : other) {
          const auto found = _find(e).index;
          if (!found) return false;
          // Repeats set no new bit, so seen is the number of different elements of this set that
          // the sequence contains.
          if (bits.insert(*found)) ++seen;
        }
        return seen == count();
      });
    }
  }
}

// --- Difference, encoding --------------------------------------------------------------------

template <typename Element, typename Traits>
CollectionDifference<Element> OrderedSet<Element, Traits>::difference(
    const OrderedSet& other) const {
  using Change = CollectionChange<Element>;
  CollectionDifference<Element> result;
  Index i = 0;
  Index j = 0;
  const auto n = other.count();
  const auto m = count();
  // i runs over the source and j over the target; these two helpers each record a change at their
  // own cursor and advance it. The last field is where the element stands on the other side, if it
  // is there at all.
  const auto removeSource = [&] {
    result.changes.push_back(Change{Change::Kind::remove, i, other[i], _find(other[i]).index});
    ++i;
  };
  const auto insertTarget = [&] {
    result.changes.push_back(
        Change{Change::Kind::insert, j, (*this)[j], other._find((*this)[j]).index});
    ++j;
  };
  // Elements before i and j are settled. From [a, b, c] to [a, c, d]: a matches, b is absent from
  // the target and is removed at 1, c matches, and with the source used up d is inserted at 2.
  while (i < n || j < m) {
    if (j == m) {
      removeSource();
      continue;
    }
    if (i == n) {
      insertTarget();
      continue;
    }
    const auto u = _find(other[i]).index;
    // The source element is missing from the target, or its place there lies before j and has been
    // passed, so that it was already inserted. Either way its old occurrence has to go.
    if (!u || *u < j) {
      removeSource();
      continue;
    }
    const auto f = other._find((*this)[j]).index;
    // The mirror case: the target element is new, or its source occurrence lies before i and has
    // already been removed.
    if (!f || *f < i) {
      insertTarget();
      continue;
    }
    // The target element stands at the source cursor, so the two are the same element and both
    // cursors advance without a change.
    if (*f == i) {
      ++i;
      ++j;
      continue;
    }
    // Both elements are still to come on the other side. The distances say how far ahead each
    // match lies, and the element whose match is nearer gives way, with a tie going to the
    // removal.
    if (*u - j <= *f - i) {
      removeSource();
    } else {
      insertTarget();
    }
  }
  return result;
}

template <typename Element, typename Traits>
std::optional<OrderedSet<Element, Traits>> OrderedSet<Element, Traits>::applying(
    const CollectionDifference<Element>& difference) const {
  using Change = CollectionChange<Element>;
  std::vector<const Change*> removals;
  std::vector<const Change*> insertions;
  for (const auto& c : difference.changes) {
    (c.kind == Change::Kind::remove ? removals : insertions).push_back(&c);
  }
  // Removals go from the highest offset down, so that erasing one leaves the offsets of those
  // still to come valid.
  std::sort(removals.begin(), removals.end(),
            [](const Change* a, const Change* b) { return a->offset > b->offset; });
  // Insertions go from the lowest offset up, because their offsets describe the finished array:
  // when one is made, everything before it is already in place.
  std::sort(insertions.begin(), insertions.end(),
            [](const Change* a, const Change* b) { return a->offset < b->offset; });
  // Works on a copy of the elements, so this set is unchanged whether or not the difference
  // applies.
  std::vector<Element> array = elements_.get();
  for (const auto* r : removals) {
    if (r->offset < 0 || r->offset >= static_cast<std::int64_t>(array.size())) {
      return std::nullopt;
    }
    array.erase(array.begin() + r->offset);
  }
  for (const auto* ins : insertions) {
    // An offset equal to the size is allowed and appends. For [a, b, c], removing 1 and inserting
    // d at 2 goes through [a, c] to [a, c, d].
    if (ins->offset < 0 || ins->offset > static_cast<std::int64_t>(array.size())) {
      return std::nullopt;
    }
    array.insert(array.begin() + ins->offset, ins->element);
  }
  const auto size = array.size();
  OrderedSet result = fromArray(std::move(array));
  // fromArray silently drops repeats, so a shorter result shows that the difference brought in a
  // duplicate.
  if (result.size() != size) return std::nullopt;
  return result;
}

template <typename Element, typename Traits>
template <typename Json>
OrderedSet<Element, Traits> OrderedSet<Element, Traits>::decode(
    const Json& json, std::vector<std::string> codingPath) {
  // The type is checked up front, so a wrong document is reported with its coding path and the
  // type that was found.
  if (!json.is_array()) {
    throw DecodingError(
        DecodingError::Kind::typeMismatch, std::move(codingPath),
        "Expected to decode Array but found " + std::string(json.type_name()) + " instead.");
  }
  std::vector<Element> array;
  array.reserve(json.size());
  for (const auto& item : json) array.push_back(item.template get<Element>());
  // The fill that builds the table also finds the first repeat: [1, 2, 1] stops at offset 2.
  // Unlike the constructors, which drop repeats, decoding treats one as corrupt data.
  auto [table, end] = HashTable::createUntilFirstDuplicate<Traits>(std::span<const Element>(array),
                                                                   std::nullopt, 0);
  if (end != static_cast<std::int64_t>(array.size())) {
    throw DecodingError(
        DecodingError::Kind::dataCorrupted, std::move(codingPath),
        "Decoded elements aren't unique (first duplicate at offset " + std::to_string(end) + ")");
  }
  return _uniqueElements(std::move(array), std::move(table));
}

// JSON conversion for nlohmann-json (found by argument-dependent lookup).
template <typename Json, typename Element, typename Traits>
void to_json(Json& json, const OrderedSet<Element, Traits>& set) {
  set.encode(json);
}
template <typename Json, typename Element, typename Traits>
void from_json(const Json& json, OrderedSet<Element, Traits>& set) {
  // The target is assigned only after decoding has succeeded, so an exception leaves it as it was.
  // The coding path starts out empty here.
  set = OrderedSet<Element, Traits>::decode(json);
}

}  // namespace collections

template <typename Element, typename Traits>
struct std::hash<collections::OrderedSet<Element, Traits>> {
  // Uses the ordered hash, in keeping with operator==: sets that are equal element by element hash
  // alike, and order is part of the hash.
  std::size_t operator()(const collections::OrderedSet<Element, Traits>& set) const {
    return set.hashValue();
  }
};

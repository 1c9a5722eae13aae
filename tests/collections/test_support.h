#pragma once
// Helpers shared by the collection tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collections/ordered_set.h"

namespace collections::testing {

// Hash = the value itself, whatever the seed: bucket positions become predictable
// (value mod bucket count), so tests can state exact layouts.
struct IdentityTraits {
  static std::uint64_t hash(std::int64_t value, std::uint64_t) {
    return static_cast<std::uint64_t>(value);
  }
  static bool equal(std::int64_t a, std::int64_t b) { return a == b; }
};

using IdentitySet = OrderedSet<std::int64_t, IdentityTraits>;

// The same bucket positions, with varied bucket tags (the hash's top seven bits), so that
// exact layouts also exercise buckets whose tags differ.
struct TaggedIdentityTraits {
  static std::uint64_t hash(std::int64_t value, std::uint64_t) {
    constexpr std::uint64_t kOdd = 0x9e3779b97f4a7c15ull;
    constexpr int kTagShift = 57;
    const auto v = static_cast<std::uint64_t>(value);
    return (v & ((std::uint64_t{1} << kTagShift) - 1)) | ((v * kOdd) << kTagShift);
  }
  static bool equal(std::int64_t a, std::int64_t b) { return a == b; }
};

using TaggedIdentitySet = OrderedSet<std::int64_t, TaggedIdentityTraits>;

inline std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> values;
  for (auto v = from; v < to; ++v) values.push_back(v);
  return values;
}

// Every occupied bucket carries its element's tag and every empty one none.
template <typename Element, typename Traits>
bool tagsAgree(const OrderedSet<Element, Traits>& set) {
  return set._table()->read([&](internal::HashTable::UnsafeHandle h) {
    return h.debugTagsAreConsistent<Traits>(std::span<const Element>(set.elements()));
  });
}

// Every offset must be reachable through lookup, and the table must record each exactly once.
template <typename Set>
::testing::AssertionResult isConsistent(const Set& set) {
  for (std::int64_t i = 0; i < set.count(); ++i) {
    const auto found = set._find(set[i]).index;
    if (found != i) {
      return ::testing::AssertionFailure()
             << "element at " << i << " found at " << (found ? std::to_string(*found) : "nil");
    }
  }
  if (const auto& table = set._table()) {
    std::vector<int> seen(static_cast<std::size_t>(set.count()), 0);
    std::int64_t occupied = 0;
    for (const auto& v : table->debugContents()) {
      if (!v) continue;
      ++occupied;
      if (*v < 0 || *v >= set.count()) {
        return ::testing::AssertionFailure() << "stray offset " << *v;
      }
      ++seen[static_cast<std::size_t>(*v)];
    }
    if (occupied != set.count()) {
      return ::testing::AssertionFailure() << occupied << " buckets for " << set.count();
    }
    if (!tagsAgree(set))
      return ::testing::AssertionFailure() << "bucket tags disagree with the elements";
  } else if (set.count() > 15) {
    return ::testing::AssertionFailure() << "no table for " << set.count() << " elements";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace collections::testing

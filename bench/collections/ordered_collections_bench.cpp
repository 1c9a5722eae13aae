// Lookups, inserts, removals and iteration of the ordered collections beside
// std::unordered_map / std::unordered_set and absl::flat_hash_map / flat_hash_set, for 10^3
// to 10^6 integer and string keys. Compare items_per_second of rows with the same operation,
// key type and size; ratios.py prints the ratios from this program's JSON output.
//
// Removal takes a random present key out and appends it again: in the ordered collections a
// removal in the middle closes the gap in the element array, so it costs time in proportion
// to the shorter side of the array, where the unordered baselines cost a constant.

#include <benchmark/benchmark.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/unicode.h"
#include "collections/ordered_dictionary.h"
#include "collections/ordered_set.h"

namespace {

constexpr std::uint64_t kSeed = 42;

template <typename K>
std::vector<K> makeKeys(std::int64_t n);

template <>
std::vector<std::int64_t> makeKeys<std::int64_t>(std::int64_t n) {
  std::mt19937_64 random(kSeed);
  std::unordered_set<std::int64_t> seen;
  std::vector<std::int64_t> keys;
  while (static_cast<std::int64_t>(keys.size()) < n) {
    const auto k = static_cast<std::int64_t>(random() >> 1);
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

template <>
std::vector<std::string> makeKeys<std::string>(std::int64_t n) {
  std::vector<std::string> keys;
  for (const auto k : makeKeys<std::int64_t>(n)) {
    keys.push_back("key_" + std::to_string(k % 100000000000));  // 5 to 15 ASCII characters
  }
  return keys;
}

// What iteration over a set adds up per element, so that the loop reads every element.
std::int64_t weight(std::int64_t key) {
  return key;
}
std::int64_t weight(const std::string& key) {
  return static_cast<std::int64_t>(key.size());
}

template <typename K>
std::vector<K> shuffled(std::vector<K> keys) {
  std::shuffle(keys.begin(), keys.end(), std::mt19937_64(kSeed + 1));
  return keys;
}

// One interface over the containers under test.
template <typename K>
struct Ordered {
  collections::OrderedDictionary<K, std::int64_t> map;
  void insert(const K& k, std::int64_t v) { map.set(k, v); }
  bool contains(const K& k) const { return map.find(k) != nullptr; }
  void erase(const K& k) { map.removeValue(k); }
  std::int64_t sum() const {
    std::int64_t total = 0;
    for (const auto [key, value] : map) total += value;
    return total;
  }
};

template <typename K>
struct OrderedSetAdapter {
  collections::OrderedSet<K> set;
  void insert(const K& k, std::int64_t) { set.append(k); }
  bool contains(const K& k) const { return set.contains(k); }
  void erase(const K& k) { set.remove(k); }
  std::int64_t sum() const {
    std::int64_t total = 0;
    for (const auto& k : set) total += weight(k);
    return total;
  }
};

// The hashed sets beside the ordered set.
template <typename K, typename Set>
struct UnorderedSetAdapter {
  Set set;
  void insert(const K& k, std::int64_t) { set.insert(k); }
  bool contains(const K& k) const { return set.find(k) != set.end(); }
  void erase(const K& k) { set.erase(k); }
  std::int64_t sum() const {
    std::int64_t total = 0;
    for (const auto& k : set) total += weight(k);
    return total;
  }
};

template <typename K, typename Map>
struct Unordered {
  Map map;
  void insert(const K& k, std::int64_t v) { map[k] = v; }
  bool contains(const K& k) const { return map.find(k) != map.end(); }
  void erase(const K& k) { map.erase(k); }
  std::int64_t sum() const {
    std::int64_t total = 0;
    for (const auto& [key, value] : map) total += value;
    return total;
  }
};

template <typename K>
using StdSet = UnorderedSetAdapter<K, std::unordered_set<K>>;
template <typename K>
using AbslSet = UnorderedSetAdapter<K, absl::flat_hash_set<K>>;
template <typename K>
using StdMap = Unordered<K, std::unordered_map<K, std::int64_t>>;
template <typename K>
using AbslMap = Unordered<K, absl::flat_hash_map<K, std::int64_t>>;
// Strings compared canonically, as the ordered collections compare them.
using StdCanonicalMap =
    Unordered<std::string, std::unordered_map<std::string, std::int64_t, base::CanonicalHash,
                                              base::CanonicalEqual>>;

template <typename K, typename C>
C build(const std::vector<K>& keys) {
  C c;
  std::int64_t v = 0;
  for (const auto& k : keys) c.insert(k, v++);
  return c;
}

template <typename K, typename C>
void lookup(benchmark::State& state) {
  const auto keys = makeKeys<K>(state.range(0));
  const auto c = build<K, C>(keys);
  const auto probes = shuffled(keys);
  for (auto _ : state) {
    for (const auto& k : probes) benchmark::DoNotOptimize(c.contains(k));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(probes.size()));
}

template <typename K, typename C>
void lookupMiss(benchmark::State& state) {
  const auto all = makeKeys<K>(state.range(0) * 2);
  const std::vector<K> present(all.begin(), all.begin() + state.range(0));
  const std::vector<K> absent(all.begin() + state.range(0), all.end());
  const auto c = build<K, C>(present);
  for (auto _ : state) {
    for (const auto& k : absent) benchmark::DoNotOptimize(c.contains(k));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(absent.size()));
}

template <typename K, typename C>
void insert(benchmark::State& state) {
  const auto keys = makeKeys<K>(state.range(0));
  for (auto _ : state) {
    auto c = build<K, C>(keys);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}

// Removes a random present key and puts it back (at the end, for the ordered map).
template <typename K, typename C>
void removeAndReinsert(benchmark::State& state) {
  const auto keys = makeKeys<K>(state.range(0));
  auto c = build<K, C>(keys);
  const auto probes = shuffled(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& k = probes[i++ % probes.size()];
    c.erase(k);
    c.insert(k, 1);
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename K, typename C>
void iterate(benchmark::State& state) {
  const auto keys = makeKeys<K>(state.range(0));
  const auto c = build<K, C>(keys);
  for (auto _ : state) benchmark::DoNotOptimize(c.sum());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}

#define QUILLO_SIZES RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMicrosecond)

// One operation on one key type for the ordered dictionary and its two baselines, then for
// the ordered set and its two baselines. Rows are named op/key/container/size.
#define QUILLO_ALL(op, K)                                                               \
  BENCHMARK(op<K, Ordered<K>>)->Name(#op "/" #K "/OrderedDictionary")->QUILLO_SIZES;    \
  BENCHMARK(op<K, StdMap<K>>)->Name(#op "/" #K "/std::unordered_map")->QUILLO_SIZES;    \
  BENCHMARK(op<K, AbslMap<K>>)->Name(#op "/" #K "/absl::flat_hash_map")->QUILLO_SIZES;  \
  BENCHMARK(op<K, OrderedSetAdapter<K>>)->Name(#op "/" #K "/OrderedSet")->QUILLO_SIZES; \
  BENCHMARK(op<K, StdSet<K>>)->Name(#op "/" #K "/std::unordered_set")->QUILLO_SIZES;    \
  BENCHMARK(op<K, AbslSet<K>>)->Name(#op "/" #K "/absl::flat_hash_set")->QUILLO_SIZES;

QUILLO_ALL(lookup, std::int64_t)
QUILLO_ALL(lookup, std::string)
QUILLO_ALL(lookupMiss, std::int64_t)
QUILLO_ALL(lookupMiss, std::string)
QUILLO_ALL(insert, std::int64_t)
QUILLO_ALL(insert, std::string)
QUILLO_ALL(removeAndReinsert, std::int64_t)
QUILLO_ALL(removeAndReinsert, std::string)
QUILLO_ALL(iterate, std::int64_t)
QUILLO_ALL(iterate, std::string)

// What canonical string equality costs a standard map, for reference.
BENCHMARK(lookup<std::string, StdCanonicalMap>)
    ->Name("lookup/std::string/std::unordered_map+canonical")
    ->QUILLO_SIZES;
BENCHMARK(insert<std::string, StdCanonicalMap>)
    ->Name("insert/std::string/std::unordered_map+canonical")
    ->QUILLO_SIZES;

}  // namespace

BENCHMARK_MAIN();

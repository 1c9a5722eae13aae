// Randomised differential tests: long sequences of mixed operations on the ordered
// collections, checked after every step against a plain vector model and against the index
// invariants. Small key ranges force collisions, repeats and long probe runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "collections/ordered_dictionary.h"
#include "collections/ordered_set.h"
#include "test_support.h"

namespace collections {
namespace {

using testing::isConsistent;

// Each step draws one of twenty operations, applies it to both the set and a vector, and then
// compares the whole contents in order. Some operations have several case labels and so come up
// more often. The assertions return from this function at the first mismatch, since later steps
// would only repeat the damage.
template <typename Set>
void runSetDifferential(std::uint64_t seed, int steps, std::int64_t keySpace) {
  // The engine's output is fixed by the standard for a given seed, which lets a failing step be
  // replayed.
  std::mt19937_64 random(seed);
  // Yields 0 to bound - 1. The bound must be positive, because a remainder by zero is undefined;
  // hence the checks on n before some draws and the n + 1 in others.
  const auto pick = [&](std::int64_t bound) {
    return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(bound));
  };
  Set set;
  std::vector<std::int64_t> model;
  const auto modelFind = [&](std::int64_t v) { return std::find(model.begin(), model.end(), v); };
  for (int step = 0; step < steps; ++step) {
    const auto op = pick(20);
    // Keys are a multiple of 32 plus 0, 1 or 2, so their low five bits take just three values. A
    // key space of 120 allows 360 distinct keys, all non-negative.
    const auto key = pick(keySpace) * 32 + pick(3);  // many keys share low bits
    const auto n = static_cast<std::int64_t>(model.size());
    switch (op) {
      case 0:
      case 1:
      case 2: {
        const auto r = set.append(key);
        // The model is searched before it is changed, so this is the state the set saw when it was
        // asked to append.
        const bool absent = modelFind(key) == model.end();
        ASSERT_EQ(r.inserted, absent);
        if (absent) model.push_back(key);
        break;
      }
      case 3:
      case 4: {
        // The position may equal n, which inserts at the end.
        const auto at = pick(n + 1);
        const auto r = set.insert(key, at);
        // Nothing is done for a key already present: the comparison after the switch then fails if
        // the set moved or repeated it.
        if (modelFind(key) == model.end()) {
          ASSERT_TRUE(r.inserted);
          model.insert(model.begin() + at, key);
        }
        break;
      }
      case 5:
      case 6: {
        const auto it = modelFind(key);
        ASSERT_EQ(set.remove(key).has_value(), it != model.end());
        if (it != model.end()) model.erase(it);
        break;
      }
      case 7:
        if (n > 0) {
          const auto at = pick(n);
          ASSERT_EQ(set.removeAt(at), model[at]);
          model.erase(model.begin() + at);
        }
        break;
      case 8:
        if (n > 0) {
          const auto lo = pick(n + 1);
          // Gives 0 <= lo <= hi <= n, so empty ranges and the whole set both occur. With n = 5 and
          // lo = 3, hi is 3, 4 or 5.
          const auto hi = lo + pick(n - lo + 1);
          set.removeSubrange(lo, hi);
          model.erase(model.begin() + lo, model.begin() + hi);
        }
        break;
      case 9:
        if (n > 0) {
          ASSERT_EQ(set.removeLast(), model.back());
          model.pop_back();
        }
        break;
      case 10:
        if (n > 1) {
          const auto i = pick(n);
          const auto j = pick(n);
          // The two positions may coincide, in which case the swap must change nothing.
          set.swapAt(i, j);
          std::swap(model[i], model[j]);
        }
        break;
      case 11: {
        const auto mod = pick(5) + 2;
        // Elements that satisfy the predicate go to the back, so the returned index equals the
        // number of those that don't.
        const auto p = set.partition([&](std::int64_t v) { return v % mod == 0; });
        const auto expected =
            std::count_if(model.begin(), model.end(), [&](std::int64_t v) { return v % mod != 0; });
        ASSERT_EQ(p, expected);
        model.assign(set.begin(), set.end());  // partition order is unspecified
        break;
      }
      case 12:
        if (pick(2) == 0) {
          set.sort();
          std::sort(model.begin(), model.end());
        } else {
          set.reverse();
          std::reverse(model.begin(), model.end());
        }
        break;
      case 13:
        set.shuffle(random);
        // Checked before the model takes over the new order; otherwise a lost or repeated element
        // would be copied into the model and go unnoticed.
        ASSERT_TRUE(std::is_permutation(set.begin(), set.end(), model.begin(), model.end()));
        model.assign(set.begin(), set.end());
        break;
      case 14:
        // Requests run from 0 to 299 and may be below the current count. The model is left alone,
        // because reserving must not affect the contents.
        set._reserveCapacity(pick(300), pick(2) == 0);
        break;
      case 15: {
        const auto mod = pick(4) + 2;
        set.removeAll([&](std::int64_t v) { return v % mod == 1; });
        std::erase_if(model, [&](std::int64_t v) { return v % mod == 1; });
        break;
      }
      case 16: {
        // A copy mutated independently must leave the original untouched.
        Set copy = set;
        // This key may or may not be present already, but -1 never is, since generated keys are
        // non-negative; the last insertion therefore always adds a new first element.
        copy.append(key + 1);
        if (copy.count() > 0) copy.removeAt(0);
        copy.insert(-1, 0);
        ASSERT_TRUE(isConsistent(copy));
        break;
      }
      case 17: {
        // Filtering returns a new set in the original order and leaves the source as it was, which
        // the comparison after the switch confirms.
        const auto kept = set.filter([](std::int64_t v) { return v % 3 != 0; });
        std::vector<std::int64_t> expected;
        std::copy_if(model.begin(), model.end(), std::back_inserter(expected),
                     [](std::int64_t v) { return v % 3 != 0; });
        ASSERT_EQ(std::vector<std::int64_t>(kept.begin(), kept.end()), expected);
        ASSERT_TRUE(isConsistent(kept));
        break;
      }
      case 18:
        // Clearing happens in only a tenth of these draws, so that sets have time to grow. Both
        // values of the flag must empty the set.
        if (pick(10) == 0) {
          set.removeAll(pick(2) == 0);
          model.clear();
        }
        break;
      case 19:
        if (n > 0) {
          // Covers removing nothing and removing everything, as k runs from 0 to n.
          const auto k = pick(n + 1);
          if (pick(2) == 0) {
            set.removeFirst(k);
            model.erase(model.begin(), model.begin() + k);
          } else {
            set.removeLast(k);
            model.erase(model.end() - k, model.end());
          }
        }
        break;
    }
    // Converted to a vector so that order counts as well as membership.
    ASSERT_EQ(std::vector<std::int64_t>(set.begin(), set.end()), model)
        << "step " << step << " op " << op;
    // Equal contents don't show that the lookup index still matches them, so that is checked
    // separately after each step.
    ASSERT_TRUE(isConsistent(set)) << "step " << step << " op " << op;
  }
}

TEST(Differential, OrderedSetOfHashedIntegers) {
  for (std::uint64_t seed : {1, 2, 3}) {
    runSetDifferential<OrderedSet<std::int64_t>>(seed, 4000, 120);
  }
}

TEST(Differential, OrderedSetWithCollidingIdentityHash) {
  // The key space of 60 halves the number of distinct keys to 180, which makes repeats more
  // frequent than above.
  for (std::uint64_t seed : {4, 5}) runSetDifferential<testing::IdentitySet>(seed, 4000, 60);
  for (std::uint64_t seed : {10, 11}) {
    runSetDifferential<testing::TaggedIdentitySet>(seed, 4000, 60);
  }
}

TEST(Differential, OrderedDictionaryAgainstPairVector) {
  using Dict = OrderedDictionary<std::string, std::int64_t>;
  using Model = std::vector<std::pair<std::string, std::int64_t>>;
  // Copies the entries out in iteration order, so that comparing with the model checks keys,
  // values and positions together.
  const auto pairsOf = [](const Dict& dict) {
    Model pairs;
    for (const auto [k, v] : dict) pairs.push_back({k, v});
    return pairs;
  };
  // Wide enough key space for tables up to scale 9, and runs of steps that only grow.
  for (std::uint64_t seed : {7, 8, 9}) {
    std::mt19937_64 random(seed);
    const auto pick = [&](std::int64_t bound) {
      return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(bound));
    };
    Dict dict;
    Model model;
    const auto modelFind = [&](const std::string& k) {
      return std::find_if(model.begin(), model.end(), [&](const auto& p) { return p.first == k; });
    };
    for (int step = 0; step < 4000; ++step) {
      // Every 1000 steps, the first 500 draw from 400 keys and mostly meet new ones; the other 500
      // draw from 60 and mostly hit keys that may already be there.
      const auto key = "k" + std::to_string(pick(step % 1000 < 500 ? 400 : 60));
      const auto value = pick(1000);
      const auto n = static_cast<std::int64_t>(model.size());
      const auto op = pick(20);
      switch (op) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // A present key keeps its position and gets the new value; an absent one goes to the
          // end.
          dict.set(key, value);
          auto it = modelFind(key);
          if (it != model.end()) {
            it->second = value;
          } else {
            model.push_back({key, value});
          }
          break;
        }
        case 4: {
          // Assigning no value removes the entry, and does nothing if the key is absent.
          dict.set(key, std::nullopt);
          if (auto it = modelFind(key); it != model.end()) model.erase(it);
          break;
        }
        case 5: {
          const bool drop = pick(3) == 0;
          // The closure sees an empty optional for an absent key. What it leaves there decides the
          // outcome: empty removes the entry or adds none, while a value updates in place or
          // appends. Starting from 0, an absent key ends up with just the drawn value.
          dict.modify(key, [&](std::optional<std::int64_t>& slot) {
            if (drop) {
              slot.reset();
            } else {
              slot = slot.value_or(0) + value;
            }
          });
          auto it = modelFind(key);
          if (drop) {
            if (it != model.end()) model.erase(it);
          } else if (it != model.end()) {
            it->second += value;
          } else {
            model.push_back({key, value});
          }
          break;
        }
        case 6: {
          const auto at = pick(n + 1);
          // The position applies only to a new key. A present one stays where it is, and the
          // result reports its old value and its actual index.
          const auto r = dict.updateValue(value, key, at);
          if (auto it = modelFind(key); it != model.end()) {
            ASSERT_EQ(r.originalMember, it->second);
            ASSERT_EQ(r.index, it - model.begin());
            it->second = value;
          } else {
            ASSERT_EQ(r.index, at);
            model.insert(model.begin() + at, {key, value});
          }
          break;
        }
        case 7:
          if (n > 0) {
            const auto lo = pick(n + 1);
            const auto hi = lo + pick(n - lo + 1);
            dict.removeSubrange(lo, hi);
            model.erase(model.begin() + lo, model.begin() + hi);
          }
          break;
        case 8: {
          const auto mod = pick(3) + 2;
          dict.removeAll([&](auto e) { return e.value % mod == 0; });
          std::erase_if(model, [&](const auto& p) { return p.second % mod == 0; });
          break;
        }
        case 9:
          dict.sort([](auto a, auto b) { return a.value < b.value; });
          // The model sort is stable, and values repeat, so the dictionary must also keep entries
          // with equal values in their earlier order to match.
          std::stable_sort(model.begin(), model.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
          break;
        case 10:
          if (n > 1) {
            const auto i = pick(n);
            const auto j = pick(n);
            dict.swapAt(i, j);
            std::swap(model[i], model[j]);
          }
          break;
        case 11: {
          // The dictionary changes first, but the model is still untouched, so the search shows
          // whether the key was there and which value must come back.
          const auto removed = dict.removeValue(key);
          auto it = modelFind(key);
          ASSERT_EQ(removed.has_value(), it != model.end());
          if (it != model.end()) {
            ASSERT_EQ(*removed, it->second);
            model.erase(it);
          }
          break;
        }
        case 12:
          if (n > 0) {
            const auto at = pick(n);
            const auto removed = dict.removeAt(at);
            ASSERT_EQ(removed.key, model[at].first);
            model.erase(model.begin() + at);
          }
          break;
        case 13: {
          // Pairs with repeats: new keys go to the end in first-occurrence order, present
          // ones are summed in place.
          Model pairs;
          for (int k = 0; k < 4; ++k) pairs.push_back({"k" + std::to_string(pick(80)), pick(9)});
          dict.merge(pairs, [](std::int64_t a, std::int64_t b) { return a + b; });
          // Applied one pair at a time, so a new key repeated within the batch is first appended
          // and then summed: k5 with 3 and again with 4 ends as 7.
          for (const auto& [k, v] : pairs) {
            if (auto it = modelFind(k); it != model.end()) {
              it->second += v;
            } else {
              model.push_back({k, v});
            }
          }
          break;
        }
        case 14: {
          // Odd values go to the back, so the returned index is the number of even ones. Stored
          // values are never negative, so a remainder of 1 catches every odd number.
          const auto p = dict.partition([](auto e) { return e.value % 2 == 1; });
          const auto evens = std::count_if(model.begin(), model.end(),
                                           [](const auto& e) { return e.second % 2 == 0; });
          ASSERT_EQ(p, evens);
          const auto after = pairsOf(dict);
          ASSERT_TRUE(std::is_permutation(after.begin(), after.end(), model.begin(), model.end()));
          model = after;  // partition order is unspecified
          break;
        }
        case 15:
          if (pick(2) == 0) {
            dict.reverse();
            std::reverse(model.begin(), model.end());
          } else {
            dict.shuffle(random);
            const auto after = pairsOf(dict);
            ASSERT_TRUE(
                std::is_permutation(after.begin(), after.end(), model.begin(), model.end()));
            model = after;
          }
          break;
        case 16: {
          const auto at = pick(n + 1);
          // For an absent key the default 0 is inserted at the given position and then increased,
          // leaving the drawn value; for a present key the position is ignored and the sum is made
          // in place.
          dict.updateValueInsertingDefault(
              key, [] { return std::int64_t{0}; }, at, [&](std::int64_t& v) { v += value; });
          if (auto it = modelFind(key); it != model.end()) {
            it->second += value;
          } else {
            model.insert(model.begin() + at, {key, value});
          }
          break;
        }
        case 17: {
          // A copy edited on its own leaves the original as the model says.
          Dict copy = dict;
          copy.set(key, -1);
          // If the key was new it is last at this point, so the swap brings it to the front and
          // the next line removes it; the final modify then has to insert it again. A key that was
          // present takes other paths.
          if (copy.count() > 1) copy.swapAt(0, copy.count() - 1);
          if (copy.count() > 0) copy.removeAt(0);
          copy.modify(key, [](std::optional<std::int64_t>& slot) { slot = 5; });
          ASSERT_TRUE(isConsistent(copy.keys()));
          break;
        }
        case 18: {
          const auto kept = dict.filter([](auto e) { return e.value % 3 != 0; });
          Model expected;
          std::copy_if(model.begin(), model.end(), std::back_inserter(expected),
                       [](const auto& e) { return e.second % 3 != 0; });
          ASSERT_EQ(pairsOf(kept), expected);
          ASSERT_TRUE(isConsistent(kept.keys()));
          break;
        }
        case 19:
          if (pick(4) == 0) {
            const nlohmann::json json = dict;
            // Going through JSON and back must rebuild an equal dictionary.
            ASSERT_EQ(json.get<Dict>(), dict);
          } else {
            dict.reserveCapacity(pick(300));
          }
          break;
      }
      // The original is compared after every operation, including those that edit only a copy, so
      // shared storage changed through the copy would show here.
      ASSERT_EQ(pairsOf(dict), model) << "step " << step << " op " << op;
      ASSERT_TRUE(isConsistent(dict.keys())) << "step " << step << " op " << op;
    }
  }
}

}  // namespace
}  // namespace collections

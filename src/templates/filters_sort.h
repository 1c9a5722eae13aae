#pragma once
// The stable sort behind the ordering filters (sort, groupby, dictsort).
//
// A bottom-up merge sort over positions: it returns the order in which to take the items,
// with equal items (neither less than the other) in their input order. It trusts nothing of
// `less` beyond being callable: with an inconsistent comparison (NaN keys, mixed kinds) the
// result is some permutation, every position exactly once, and the sort still ends after
// O(n log n) comparisons. A `less` that throws ends the sort with its error.
//
//   stableOrder(3, [&](size_t a, size_t b) { return keys[a] < keys[b]; })  // {1, 2, 0}
//                                                                 // for keys {3, 1, 2}

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

#include "templates/limits.h"

namespace templates::internal {

template <typename Less>
std::vector<std::size_t> stableOrder(std::size_t count, Less&& less) {
  // The two lists a merge pass reads and writes, charged while the sort runs.
  const HeldBytesCharge lists(2 * count * sizeof(std::size_t));
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::size_t> merged(count);
  for (std::size_t width = 1; width < count; width *= 2) {
    countWork(count * sizeof(std::size_t));  // each pass visits every element
    for (std::size_t low = 0; low < count; low += 2 * width) {
      const std::size_t middle = std::min(low + width, count);
      const std::size_t high = std::min(middle + width, count);
      std::size_t left = low;
      std::size_t right = middle;
      std::size_t out = low;
      // The right run goes first only when strictly less: ties keep their order.
      while (left < middle && right < high)
        merged[out++] = less(order[right], order[left]) ? order[right++] : order[left++];
      while (left < middle) merged[out++] = order[left++];
      while (right < high) merged[out++] = order[right++];
    }
    std::swap(order, merged);
  }
  return order;
}

}  // namespace templates::internal

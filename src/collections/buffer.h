#pragma once
// Helpers for typed buffers (std::span over contiguous storage): identity tests and copying or
// moving elements into uninitialised slots.
//
//   initializePrefix(slots, source) == source.size()  // slots[0 ..< n] now constructed

#include <cstdint>
#include <memory>
#include <span>

#include "collections/precondition.h"

namespace collections {

// The same base address (both absent counts as the same) and the same count.
template <typename A, typename B>
bool isIdentical(std::span<A> a, std::span<B> b) {
  return static_cast<const void*>(a.data()) == static_cast<const void*>(b.data()) &&
         a.size() == b.size();
}

// Copy-constructs all of `source` into the first slots of `destination` (uninitialised
// storage); returns the number of slots now initialised.
template <typename T>
std::int64_t initializePrefix(std::span<T> destination, std::span<const T> source) {
  if (source.empty()) return 0;
  internal::precondition(destination.size() >= source.size(), "Destination too short");
  std::uninitialized_copy(source.begin(), source.end(), destination.begin());
  return static_cast<std::int64_t>(source.size());
}

// Move-constructs all of `source` into the first slots of `destination`; the source slots are
// left moved-from (still to be destroyed by their owner).
template <typename T>
std::int64_t moveInitializePrefix(std::span<T> destination, std::span<T> source) {
  if (source.empty()) return 0;
  internal::precondition(destination.size() >= source.size(), "Destination too short");
  std::uninitialized_move(source.begin(), source.end(), destination.begin());
  return static_cast<std::int64_t>(source.size());
}

// initializePrefix, then `destination` narrows to the slots after the initialised prefix.
template <typename T>
void initializeAndDropPrefix(std::span<T>& destination, std::span<const T> source) {
  const auto n = initializePrefix(destination, source);
  destination = destination.subspan(static_cast<std::size_t>(n));
}

}  // namespace collections

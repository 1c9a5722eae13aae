#include <random>

#include "collections/ordered_set.h"

namespace collections::internal {

// The generator behind shuffle() without an explicit one: per thread, seeded from the
// system's random source, so concurrent shuffles of distinct collections never share state.
std::mt19937_64& systemRandomGenerator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace collections::internal

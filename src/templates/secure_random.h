#pragma once
// Uniform random numbers from the system's secure source (getrandom), for the engine's
// random filter and lipsum. Unbiased: draws that would favour small results are rejected.
// No seed can be set and results are not reproducible. Safe from any thread.
//
//   std::uint64_t die = internal::secureRandomBelow(6) + 1;

#include <cstdint>

namespace templates::internal {

// A uniform integer in [0, bound); bound must be above 0.
std::uint64_t secureRandomBelow(std::uint64_t bound);

}  // namespace templates::internal

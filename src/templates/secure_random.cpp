#include "templates/secure_random.h"

#include <stdexcept>

#include "base/system_random.h"

namespace templates::internal {

namespace {

std::uint64_t randomWord() {
  std::uint64_t word = 0;
  if (!base::fillSystemRandom(&word, sizeof word)) {
    throw std::runtime_error("The system's random source failed");
  }
  return word;
}

}  // namespace

std::uint64_t secureRandomBelow(std::uint64_t bound) {
  // Lemire's multiply-and-reject: the high word of word * bound is uniform once the low words
  // that fall below (2^64 mod bound) are redrawn.
  unsigned __int128 product = static_cast<unsigned __int128>(randomWord()) * bound;
  auto low = static_cast<std::uint64_t>(product);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      product = static_cast<unsigned __int128>(randomWord()) * bound;
      low = static_cast<std::uint64_t>(product);
    }
  }
  return static_cast<std::uint64_t>(product >> 64);
}

}  // namespace templates::internal

#include "templates/secure_random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

namespace templates::internal {

namespace {

std::uint64_t randomWord() {
  std::uint64_t word = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&word);
  std::size_t filled = 0;
  while (filled < sizeof word) {
    const ssize_t got = getrandom(bytes + filled, sizeof word - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("The system's random source failed");
    }
    filled += static_cast<std::size_t>(got);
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

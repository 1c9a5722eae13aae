/*
 * Computes keyed SipHash values in two ways: in one shot over a whole string, and in a streaming
 * class that carries four lanes, a partly filled word and a running length between calls. Both use
 * the same key setup, compression and finishing helpers, which keeps their results equal. The key
 * is either a random one made on first use or zeros while the deterministic flag is set. The flag
 * is read at each key request, so a hasher keeps the key it started with.
 */
#include "base/hasher.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/system_random.h"

namespace base {
namespace internal {
namespace {

// SipHash's initialisation constants ("somepseudorandomlygeneratedbytes").
constexpr std::uint64_t kInit0 = 0x736f6d6570736575ULL;
constexpr std::uint64_t kInit1 = 0x646f72616e646f6dULL;
constexpr std::uint64_t kInit2 = 0x6c7967656e657261ULL;
constexpr std::uint64_t kInit3 = 0x7465646279746573ULL;
constexpr std::uint64_t kFinalizationMarker = 0xFF;
constexpr int kLengthShift = 56;  // the message length's low byte goes in the last word's top byte
constexpr std::size_t kWordBytes = 8;
constexpr int kBitsPerByte = 8;

// The variant this system hashes with: cheap enough for hash tables, keyed against flooding.
constexpr int kCompressionRounds = 1;
constexpr int kFinalizationRounds = 3;

struct Lanes {
  std::uint64_t v0, v1, v2, v3;
};

Lanes keyed(HashKey key) {
  return {kInit0 ^ key.k0, kInit1 ^ key.k1, kInit2 ^ key.k0, kInit3 ^ key.k1};
}

void sipRound(Lanes& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

// The word enters v3 before the rounds and v0 after them; moving either step changes the hash
// values.
void compress(Lanes& s, std::uint64_t word, int rounds) {
  s.v3 ^= word;
  for (int r = 0; r < rounds; ++r) sipRound(s);
  s.v0 ^= word;
}

std::uint64_t finish(Lanes& s, std::uint64_t tail, std::size_t length, int compressionRounds,
                     int finalizationRounds) {
  // The tail holds at most seven bytes, which leaves the top byte free. The shift drops the higher
  // length bits: 11 gives 0x0B there, 256 gives 0.
  const std::uint64_t last = (static_cast<std::uint64_t>(length) << kLengthShift) | tail;
  compress(s, last, compressionRounds);
  s.v2 ^= kFinalizationMarker;
  for (int r = 0; r < finalizationRounds; ++r) sipRound(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Builds the word byte by byte, so neither alignment nor host byte order matters: 61 62 63 gives
// 0x636261. n must not exceed 8; 0 yields 0 without reading p.
std::uint64_t loadLittleEndian(const unsigned char* p, std::size_t n) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < n; ++i)
    word |= static_cast<std::uint64_t>(p[i]) << (kBitsPerByte * i);
  return word;
}

HashKey randomKey() {
  HashKey key{0, 0};
  if (!fillSystemRandom(&key, sizeof key)) {
    // No kernel entropy interface (very old kernel or seccomp): fall back to the
    // library's nondeterministic source rather than run with a fixed key.
    std::random_device device;
    key.k0 = (static_cast<std::uint64_t>(device()) << 32) | device();
    key.k1 = (static_cast<std::uint64_t>(device()) << 32) | device();
  }
  return key;
}

std::atomic<bool>& deterministicFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

const HashKey& randomProcessKey() {
  // Initialised once even when threads race on the first call, so they share one key.
  static const HashKey key = randomKey();
  return key;
}

}  // namespace

std::uint64_t sipHash(int compressionRounds, int finalizationRounds, HashKey key,
                      std::string_view bytes) {
  Lanes s = keyed(key);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() - bytes.size() % kWordBytes;
  for (std::size_t i = 0; i < whole; i += kWordBytes)
    compress(s, loadLittleEndian(p + i, kWordBytes), compressionRounds);
  return finish(s, loadLittleEndian(p + whole, bytes.size() - whole), bytes.size(),
                compressionRounds, finalizationRounds);
}

}  // namespace internal

HashKey processHashKey() {
  if (internal::deterministicFlag().load(std::memory_order_acquire)) return {0, 0};
  return internal::randomProcessKey();
}

void setDeterministicHashing(bool deterministic) {
  internal::deterministicFlag().store(deterministic, std::memory_order_release);
}

Hasher::Hasher() : Hasher(0) {}

Hasher::Hasher(std::uint64_t seed) {
  HashKey key = processHashKey();
  // The seed reaches v0 and v2 through k0. Seed 0 leaves the process key unchanged, so a default
  // hasher agrees with hashBytes.
  key.k0 ^= seed;
  const auto lanes = internal::keyed(key);
  v0_ = lanes.v0;
  v1_ = lanes.v1;
  v2_ = lanes.v2;
  v3_ = lanes.v3;
}

void Hasher::combineBytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  internal::Lanes s{v0_, v1_, v2_, v3_};
  // tail_ holds length_ % 8 bytes, so no separate count is stored. With 5 buffered, the next byte
  // lands at bit 40 and the third completes the word.
  std::size_t pending = length_ % internal::kWordBytes;
  for (std::size_t i = 0; i < size; ++i) {
    tail_ |= static_cast<std::uint64_t>(p[i]) << (internal::kBitsPerByte * pending);
    if (++pending == internal::kWordBytes) {
      internal::compress(s, tail_, internal::kCompressionRounds);
      tail_ = 0;
      pending = 0;
    }
  }
  length_ += size;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void Hasher::combine(double value) {
  // Values that compare equal must hash alike: fold -0.0 into 0.0 and every NaN into one.
  if (value == 0) value = 0.0;
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  // The unsigned argument selects the integer template; 1.0 feeds 0x3FF0000000000000, unlike the
  // integer 1.
  combine(std::bit_cast<std::uint64_t>(value));
}

std::uint64_t Hasher::finalize() {
  internal::Lanes s{v0_, v1_, v2_, v3_};
  return internal::finish(s, tail_, length_, internal::kCompressionRounds,
                          internal::kFinalizationRounds);
}

std::uint64_t Hasher::hashBytes(std::string_view bytes) {
  return internal::sipHash(internal::kCompressionRounds, internal::kFinalizationRounds,
                           processHashKey(), bytes);
}

}  // namespace base

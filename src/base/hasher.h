#pragma once
// A seeded 64-bit hasher (SipHash-1-3) for every hashed structure in Quillo.
//
// State: four 64-bit lanes v0..v3 keyed from (k0, k1); bytes are buffered little-endian in
// `tail_` until a full 8-byte word is ready, then compressed with one SipRound. finalize()
// appends the total length in the top byte and runs three finalisation rounds. Feeding the
// same bytes in any split (combineBytes("ab") + combineBytes("c") vs "abc") gives one value.
//
// The key is drawn once per process from the system's random source, so hash values differ
// between runs and must never be stored. Tests that need reproducible layouts call
// `setDeterministicHashing(true)` before hashing anything.
//
//   Hasher h;              // keyed with the process key
//   h.combine(42);
//   h.combineBytes("abc");
//   std::uint64_t v = h.finalize();

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace base {

class Hasher {
 public:
  Hasher();                             // the process key
  explicit Hasher(std::uint64_t seed);  // the process key mixed with a per-table seed

  void combineBytes(const void* data, std::size_t size);
  void combineBytes(std::string_view bytes) { combineBytes(bytes.data(), bytes.size()); }
  template <typename Integer>
  requires std::is_integral_v<Integer>
  void combine(Integer value) {
    auto wide = static_cast<std::uint64_t>(value);
    combineBytes(&wide, sizeof wide);
  }
  void combine(double value);  // +0.0 and -0.0 hash alike; all NaNs hash alike

  std::uint64_t finalize();  // the hasher may not be used afterwards

  // Hash of one byte string with the process key.
  static std::uint64_t hashBytes(std::string_view bytes);

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t length_ = 0;  // total bytes combined
};

// The process key (k0, k1). Fixed to zero after setDeterministicHashing(true).
struct HashKey {
  std::uint64_t k0, k1;
};
HashKey processHashKey();
void setDeterministicHashing(bool deterministic);

namespace internal {
// One-shot SipHash-c-d of `bytes` under `key`: the reference the streaming Hasher (c = 1,
// d = 3) must agree with; SipHash-2-4 here checks the rounds against published vectors.
std::uint64_t sipHash(int compressionRounds, int finalizationRounds, HashKey key,
                      std::string_view bytes);
}  // namespace internal

}  // namespace base

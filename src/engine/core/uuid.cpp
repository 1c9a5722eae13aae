/*
 * Builds random identifiers from one generator shared by the whole process, writes them as text,
 * and hashes their raw bytes for unordered containers.
 */
#include "engine/core/uuid.h"

#include <mutex>
#include <random>

#include "base/hasher.h"
#include "base/hex.h"

namespace engine {

namespace {

constexpr std::uint8_t kVersionIndex = 6;
constexpr std::uint8_t kVariantIndex = 8;
constexpr std::uint8_t kVersion4 = 0x40;
constexpr std::uint8_t kVersionMask = 0x0f;
constexpr std::uint8_t kVariantRfc4122 = 0x80;
constexpr std::uint8_t kVariantMask = 0x3f;

}  // namespace

Uuid Uuid::random() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::array<std::uint8_t, kByteCount> bytes{};
  {
    std::lock_guard lock(mutex);
    // Two 64-bit draws fill the 16 bytes, lowest byte first; kByteCount must stay a multiple of 8,
    // or the inner loop writes past the array.
    for (std::size_t i = 0; i < kByteCount; i += sizeof(std::uint64_t)) {
      std::uint64_t word = generator();
      for (std::size_t b = 0; b < sizeof word; ++b) {
        bytes[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
      }
    }
  }
  bytes[kVersionIndex] = (bytes[kVersionIndex] & kVersionMask) | kVersion4;
  // The mask keeps the low six bits and the top two become binary 10, so 0xff turns into 0xbf.
  bytes[kVariantIndex] = (bytes[kVariantIndex] & kVariantMask) | kVariantRfc4122;
  return Uuid(bytes);
}

std::string Uuid::string() const {
  std::string text;
  for (std::size_t i = 0; i < kByteCount; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    base::appendHexByte(text, bytes_[i]);
  }
  return text;
}

}  // namespace engine

std::size_t std::hash<engine::Uuid>::operator()(const engine::Uuid& id) const noexcept {
  base::Hasher hasher;
  hasher.combineBytes(id.bytes().data(), id.bytes().size());
  return static_cast<std::size_t>(hasher.finalize());
}

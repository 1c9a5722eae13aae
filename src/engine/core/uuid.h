#pragma once
// Uuid: a random (version 4) 128-bit identifier, used to name decoding windows.
//
//   Uuid id = Uuid::random();
//   id.string();   // "3f2a1c9e-7b4d-4e8a-9c1f-0a2b3c4d5e6f"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace engine {

class Uuid {
 public:
  static constexpr std::size_t kByteCount = 16;

  Uuid() = default;  // the nil identifier, all zero
  explicit Uuid(const std::array<std::uint8_t, kByteCount>& bytes) : bytes_(bytes) {}
  static Uuid random();

  const std::array<std::uint8_t, kByteCount>& bytes() const { return bytes_; }
  // Lower-case 8-4-4-4-12 hexadecimal form.
  std::string string() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, kByteCount> bytes_{};
};

}  // namespace engine

template <>
struct std::hash<engine::Uuid> {
  std::size_t operator()(const engine::Uuid& id) const noexcept;
};

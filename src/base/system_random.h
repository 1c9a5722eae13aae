#pragma once
// Bytes from the system's secure random source (getrandom), for keys and draws that must not
// be guessed. Safe from any thread.
//
//   std::uint64_t word = 0;
//   if (!base::fillSystemRandom(&word, sizeof word)) ...   // the source failed

#include <cstddef>

namespace base {

// Fills `size` bytes at `out`, reading again after a short or interrupted read. False when the
// source fails (no kernel entropy interface, a seccomp filter); the bytes are then unspecified.
bool fillSystemRandom(void* out, std::size_t size);

}  // namespace base

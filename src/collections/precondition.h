#pragma once
// Caller errors of the collections: an offset outside the valid range, removing from an empty
// collection, a negative capacity. Only a programming error can cause them, so they stop the
// program with a message on standard error instead of being reported as exceptions.
//
//   internal::precondition(i < count, "Index out of range");

namespace collections::internal {

[[noreturn]] void preconditionFailure(const char* message);

inline void precondition(bool condition, const char* message) {
  if (!condition) [[unlikely]]
    preconditionFailure(message);
}

}  // namespace collections::internal

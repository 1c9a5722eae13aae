/*
 * Counts the bytes an encode or decode holds and throws once a charge would pass a bound derived
 * from the input size. The open budget is a thread-local pointer, so steps charge through static
 * calls without being handed a budget. With none open, those calls do nothing.
 */
#include "tokenizers/held_bytes_budget.h"

#include <limits>

#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

// The budget open on this thread, if any.
thread_local HeldBytesBudget* openBudget = nullptr;

std::size_t saturatingBound(std::size_t inputBytes, const TextLimits& limits) {
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  // Dividing first detects an overflow before the multiplication; the zero test keeps the division
  // valid. With the default limits, 10 input bytes give 10 * 128 + 1048576 = 1049856.
  if (limits.bytesPerInputByte != 0 && inputBytes > kMost / limits.bytesPerInputByte) return kMost;
  const std::size_t scaled = inputBytes * limits.bytesPerInputByte;
  return scaled > kMost - limits.allowanceBytes ? kMost : scaled + limits.allowanceBytes;
}

}  // namespace
}  // namespace internal

HeldBytesBudget::HeldBytesBudget(Operation operation, std::size_t inputBytes,
                                 const TextLimits& limits)
    : operation_(operation),
      bound_(internal::saturatingBound(inputBytes, limits)),
      opened_(internal::openBudget == nullptr) {
  // A budget made inside another does not register, so charges keep going to the outer one.
  if (opened_) internal::openBudget = this;
}

HeldBytesBudget::~HeldBytesBudget() {
  // An inner budget leaves the outer one open when it ends.
  if (opened_) internal::openBudget = nullptr;
}

void HeldBytesBudget::require(std::size_t bytes, std::string_view step) {
  const HeldBytesBudget* budget = internal::openBudget;
  // charge() raises spent_ only after this test, so spent_ stays within bound_ and the subtraction
  // does not wrap, as spent_ + bytes could.
  if (!budget || bytes <= budget->bound_ - budget->spent_) return;
  const std::size_t total = bytes > std::numeric_limits<std::size_t>::max() - budget->spent_
                                ? std::numeric_limits<std::size_t>::max()
                                : budget->spent_ + bytes;
  throw TokenizerError::tooLong(std::string(step) + " would bring the text this " +
                                (budget->operation_ == Operation::encode ? "encode" : "decode") +
                                " has made to " + std::to_string(total) +
                                " bytes, past its bound of " + std::to_string(budget->bound_) +
                                " bytes");
}

void HeldBytesBudget::charge(std::size_t bytes, std::string_view step) {
  require(bytes, step);
  // Reached only if require() did not throw, so a refused charge leaves spent_ unchanged.
  if (HeldBytesBudget* budget = internal::openBudget) budget->spent_ += bytes;
}

void HeldBytesBudget::charge(const std::vector<std::string>& texts, std::string_view step) {
  if (internal::openBudget) charge(heldSize(texts), step);
}

void HeldBytesBudget::release(std::size_t bytes) {
  // Giving back more than was spent stops at zero instead of wrapping around.
  if (HeldBytesBudget* budget = internal::openBudget)
    budget->spent_ -= bytes < budget->spent_ ? bytes : budget->spent_;
}

std::size_t HeldBytesBudget::spent() {
  return internal::openBudget ? internal::openBudget->spent_ : 0;
}

void HeldBytesBudget::chargeRest(std::size_t bytes, std::size_t spentBefore,
                                 std::string_view step) {
  // For a result of 300 bytes of which the step charged 120, the remaining 180 are charged; if it
  // charged 300 or more, nothing is added.
  const std::size_t chargedByStep = spent() - spentBefore;
  if (bytes > chargedByStep) charge(bytes - chargedByStep, step);
}

std::size_t HeldBytesBudget::heldSize(const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const std::string& text : texts) bytes += heldBytes(text.size());
  return bytes;
}

std::size_t HeldBytesBudget::tokensSize(const std::vector<std::string>& texts) {
  return heldSize(texts) + texts.size() * kIdBytes;
}

HeldBytesCharge::HeldBytesCharge(std::string_view step)
    : budget_(internal::openBudget), step_(step) {}

HeldBytesCharge::~HeldBytesCharge() {
  // Given back only to the budget it was charged to, and only while that one is open.
  if (budget_ && budget_ == internal::openBudget) budget_->spent_ -= held_;
}

void HeldBytesCharge::charge(std::size_t bytes) {
  if (!budget_ || budget_ != internal::openBudget) return;
  HeldBytesBudget::charge(bytes, step_);
  // Counted after the charge has succeeded, so the destructor gives back no bytes that were
  // refused.
  held_ += bytes;
}

}  // namespace tokenizers

/*
 * Tests SipHash against known vectors and the Hasher built on it: streaming, seeding, doubles and
 * the process-wide key. Tests needing repeatable hashes use a fixture that turns deterministic
 * hashing on and then off again, since the switch is shared by the whole process.
 */
#include "base/hasher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace base {
namespace {

// Key 00 01 .. 0f and messages 00 01 .. (n-1): the reference vectors of the SipHash authors.
std::string referenceMessage(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}
// The key bytes 00 to 0f are read as two little-endian words, so byte 00 is the lowest of k0.
constexpr HashKey kReferenceKey{0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL};

TEST(SipHash, TwoFourRoundsMatchPublishedVectors) {
  // SipHash takes 8-byte blocks. The lengths cover no input, a partial block, one full block, one
  // block plus 7 bytes, and seven blocks plus 7.
  EXPECT_EQ(internal::sipHash(2, 4, kReferenceKey, referenceMessage(0)), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(internal::sipHash(2, 4, kReferenceKey, referenceMessage(1)), 0x74f839c593dc67fdULL);
  EXPECT_EQ(internal::sipHash(2, 4, kReferenceKey, referenceMessage(8)), 0x93f5f5799a932462ULL);
  EXPECT_EQ(internal::sipHash(2, 4, kReferenceKey, referenceMessage(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(internal::sipHash(2, 4, kReferenceKey, referenceMessage(63)), 0x958a324ceb064572ULL);
}

class DeterministicHashing : public ::testing::Test {
 protected:
  void SetUp() override { setDeterministicHashing(true); }
  // Without this reset, tests that run later in the process would get the deterministic key.
  void TearDown() override { setDeterministicHashing(false); }
};

TEST_F(DeterministicHashing, StreamingAgreesWithOneShotForAnySplit) {
  const std::string message = referenceMessage(37);
  const std::uint64_t expected = internal::sipHash(1, 3, HashKey{0, 0}, message);
  EXPECT_EQ(Hasher::hashBytes(message), expected);
  // The 37 bytes are four blocks and 5 more, so the splits fall both on and inside blocks. Splits
  // 0 and 37 feed one empty piece.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    Hasher h;
    h.combineBytes(std::string_view(message).substr(0, split));
    h.combineBytes(std::string_view(message).substr(split));
    EXPECT_EQ(h.finalize(), expected) << "split at " << split;
  }
}

TEST_F(DeterministicHashing, KeyIsZeroAndValuesRepeat) {
  EXPECT_EQ(processHashKey().k0, 0u);
  EXPECT_EQ(processHashKey().k1, 0u);
  Hasher a, b;
  a.combine(42);
  b.combine(42);
  EXPECT_EQ(a.finalize(), b.finalize());
}

TEST(Hasher, SeedChangesTheHash) {
  Hasher a(1), b(2);
  a.combineBytes("abc");
  b.combineBytes("abc");
  EXPECT_NE(a.finalize(), b.finalize());
}

TEST(Hasher, EqualDoublesHashAlike) {
  auto hashOf = [](double v) {
    Hasher h(5);
    h.combine(v);
    return h.finalize();
  };
  // 0.0 and -0.0 compare equal although their bits differ, so they must hash alike. NaNs of
  // different sign and payload are also brought to one hash.
  EXPECT_EQ(hashOf(0.0), hashOf(-0.0));
  EXPECT_EQ(hashOf(std::nan("1")), hashOf(-std::numeric_limits<double>::quiet_NaN()));
  EXPECT_NE(hashOf(1.0), hashOf(2.0));
}

TEST(Hasher, ProcessKeyIsRandomAndStable) {
  // The key must not change between calls, or equal values hashed at different times would
  // disagree.
  const HashKey first = processHashKey();
  const HashKey second = processHashKey();
  EXPECT_EQ(first.k0, second.k0);
  EXPECT_EQ(first.k1, second.k1);
  EXPECT_FALSE(first.k0 == 0 && first.k1 == 0);
}

TEST(Hasher, DistinctShortInputsRarelyCollide) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(Hasher::hashBytes(std::to_string(i)));
  // With 64-bit hashes, 10000 random values collide with a chance of about 3 in 10^12, so a repeat
  // points to poor mixing.
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace base

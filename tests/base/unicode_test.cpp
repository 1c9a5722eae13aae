#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/utf.h"

namespace base {
namespace {

const std::string kPrecomposed = "caf\xC3\xA9";  // café with U+00E9
const std::string kDecomposed = "cafe\xCC\x81";  // café with e + U+0301

TEST(CanonicalEquivalence, PrecomposedAndDecomposedAreEqualAndHashAlike) {
  EXPECT_TRUE(canonicallyEqual(kPrecomposed, kDecomposed));
  EXPECT_EQ(canonicalCompare(kPrecomposed, kDecomposed), 0);
  EXPECT_EQ(canonicalHash(kPrecomposed), canonicalHash(kDecomposed));
  EXPECT_FALSE(canonicallyEqual("cafe", kPrecomposed));
  EXPECT_NE(canonicalHash("cafe"), canonicalHash(kPrecomposed));
}

TEST(CanonicalEquivalence, CombiningMarkOrderIsCanonical) {
  // a + dot below (ccc 220) + acute (ccc 230) equals a + acute + dot below.
  EXPECT_TRUE(canonicallyEqual("a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3"));
  EXPECT_EQ(canonicalHash("a\xCC\xA3\xCC\x81"), canonicalHash("a\xCC\x81\xCC\xA3"));
}

TEST(CanonicalEquivalence, CompatibilityFormsAreNotCanonicallyEqual) {
  EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));  // U+FB01 ligature
  EXPECT_EQ(nfkc("\xEF\xAC\x81"), "fi");
}

TEST(CanonicalEquivalence, WorksAsHashedContainerKey) {
  std::unordered_set<std::string, CanonicalHash, CanonicalEqual> set;
  set.insert(kPrecomposed);
  EXPECT_FALSE(set.insert(kDecomposed).second);
  EXPECT_TRUE(set.contains(std::string_view(kDecomposed)));
}

TEST(CanonicalOrder, ComparesNfcScalars) {
  EXPECT_LT(canonicalCompare("a", "b"), 0);
  EXPECT_GT(canonicalCompare("b", "a"), 0);
  // U+00E9 sorts after "z" by scalar value; the decomposed form must sort the same way.
  EXPECT_GT(canonicalCompare(kDecomposed, "cafz"), 0);
  EXPECT_LT(canonicalCompare("ab", "abc"), 0);
}

TEST(NormalizationForms, ConvertBetweenComposedAndDecomposed) {
  EXPECT_EQ(nfc(kDecomposed), kPrecomposed);
  EXPECT_EQ(nfd(kPrecomposed), kDecomposed);
  EXPECT_TRUE(isNfc(kPrecomposed));
  EXPECT_FALSE(isNfc(kDecomposed));
  EXPECT_TRUE(isNfc("plain ascii"));
  EXPECT_EQ(nfkd("\xE2\x84\xAB"), "A\xCC\x8A");  // angstrom sign
}

// The steps the normalizer's insertion of marks in canonical order takes over `text`: for
// every mark, the marks before it in its run with a higher combining class.
std::uint64_t reorderingSteps(std::string_view text) {
  std::array<std::uint64_t, 256> seen{};  // marks of the current run, by class
  std::uint64_t steps = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const auto combiningClass = u_getCombiningClass(static_cast<UChar32>(decodeUtf8(text, offset)));
    if (combiningClass == 0) {
      seen.fill(0);
      continue;
    }
    for (std::size_t higher = combiningClass + 1; higher < seen.size(); ++higher)
      steps += seen[higher];
    ++seen[combiningClass];
  }
  return steps;
}

// One character followed by a long run of marks in the reverse of canonical order ("a" and
// U+0301 U+0316 repeated): the forms are right, and what reaches the normalizer is in order,
// so the work grows with the run, not with its square.
TEST(NormalizationForms, LongRunsOfMarksInReverseOrder) {
  const auto text = [](std::size_t pairs) {
    std::string t = "a";
    for (std::size_t i = 0; i < pairs; ++i) t += "\u0301\u0316";
    return t;
  };
  const auto repeated = [](std::string_view mark, std::size_t count) {
    std::string t;
    for (std::size_t i = 0; i < count; ++i) t += mark;
    return t;
  };
  constexpr std::size_t kPairs = 2000;
  const std::string below = repeated("\u0316", kPairs), above = repeated("\u0301", kPairs);
  EXPECT_EQ(nfd(text(kPairs)), "a" + below + above);
  EXPECT_EQ(nfkd(text(kPairs)), "a" + below + above);
  // U+0316 (class 220) does not block U+0301 (230) from composing with "a".
  EXPECT_EQ(nfc(text(kPairs)), "\u00e1" + below + repeated("\u0301", kPairs - 1));
  EXPECT_EQ(nfkc(text(kPairs)), nfc(text(kPairs)));

  const auto stepsFor = [&](std::size_t pairs) {
    const std::string handed = internal::withLongMarkRunsOrdered(text(pairs));
    return reorderingSteps(handed.empty() ? text(pairs) : handed);
  };
  EXPECT_GT(reorderingSteps(text(kPairs)), kPairs * kPairs / 4);  // what the run alone costs
  EXPECT_LE(stepsFor(2 * kPairs), 2 * stepsFor(kPairs));
  EXPECT_LE(stepsFor(kPairs), kPairs);
  // Short runs are left to the normalizer, and so is text without marks.
  EXPECT_EQ(internal::withLongMarkRunsOrdered(text(4)), "");
  EXPECT_EQ(internal::withLongMarkRunsOrdered("caf\u00e9"), "");
}

TEST(NormalizationForms, IllFormedInputIsRepairedNotRejected) {
  EXPECT_EQ(nfc("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(isNfc("a\xFF"));
  EXPECT_TRUE(canonicallyEqual("a\xFF", "a\xEF\xBF\xBD"));
  EXPECT_EQ(canonicalHash("e\xCC\x81\xC3"), canonicalHash("\xC3\xA9\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace base

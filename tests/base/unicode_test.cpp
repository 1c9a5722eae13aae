#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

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

TEST(NormalizationForms, IllFormedInputIsRepairedNotRejected) {
  EXPECT_EQ(nfc("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(isNfc("a\xFF"));
  EXPECT_TRUE(canonicallyEqual("a\xFF", "a\xEF\xBF\xBD"));
  EXPECT_EQ(canonicalHash("e\xCC\x81\xC3"), canonicalHash("\xC3\xA9\xEF\xBF\xBD"));
}

}  // namespace
}  // namespace base

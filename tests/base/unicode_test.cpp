#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/bytestream.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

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

std::string repeated(std::string_view piece, std::size_t count) {
  std::string t;
  t.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) t += piece;
  return t;
}

// The characters of class 0 whose full decomposition (canonical, or with compatibility
// mappings) starts with a mark, found in the normalizer's own data: runs of marks do not end
// at them.
std::vector<char32_t> startersDecomposingIntoMarks(bool compatibility) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2& decomposer = *(compatibility ? icu::Normalizer2::getNFKDInstance(status)
                                                       : icu::Normalizer2::getNFDInstance(status));
  std::vector<char32_t> found;
  icu::UnicodeString mapping;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (u_getCombiningClass(c) == 0 && decomposer.getDecomposition(c, mapping) &&
        u_getCombiningClass(mapping.char32At(0)) != 0)
      found.push_back(static_cast<char32_t>(c));
  }
  return found;
}

std::string hex(char32_t c) {
  std::array<char, 8> digits{};
  const auto end =
      std::to_chars(digits.begin(), digits.end(), static_cast<std::uint32_t>(c), 16).ptr;
  return std::string(digits.begin(), end);
}

std::string icuForm(std::string_view text, const icu::Normalizer2& (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  instance(status).normalizeUTF8(
      0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  EXPECT_TRUE(U_SUCCESS(status));
  return out;
}

const icu::Normalizer2& nfcInstance(UErrorCode& s) {
  return *icu::Normalizer2::getNFCInstance(s);
}
const icu::Normalizer2& nfdInstance(UErrorCode& s) {
  return *icu::Normalizer2::getNFDInstance(s);
}
const icu::Normalizer2& nfkcInstance(UErrorCode& s) {
  return *icu::Normalizer2::getNFKCInstance(s);
}
const icu::Normalizer2& nfkdInstance(UErrorCode& s) {
  return *icu::Normalizer2::getNFKDInstance(s);
}

// A starter followed by one long run of marks, in the reverse of canonical order once
// decomposed: every canonical operation gives the normalizer's own answer, and the steps it
// is handed grow with the run, not with its square (the normalizer alone takes the square).
TEST(NormalizationForms, LongRunsOfMarksInReverseOrder) {
  struct Case {
    std::string name, starter, repeat;
  };
  std::vector<Case> cases = {
      {"acute, grave below", "a", "\u0301\u0316"},
      {"four classes descending", "a", "\u0301\u0316\u0327\u0334"},
      {"precomposed starter with three marks", "\u1F82", "\u0316"},
      {"grapheme joiner between pairs", "a", "\u0301\u0316\u034F"},
      {"ill-formed bytes", "a", "\u0301\u0316\xFF"},
  };
  const auto canonicalStarters = startersDecomposingIntoMarks(false);
  const auto compatibilityStarters = startersDecomposingIntoMarks(true);
  EXPECT_EQ(canonicalStarters, (std::vector<char32_t>{0xF73, 0xF75, 0xF81}));
  EXPECT_EQ(compatibilityStarters, (std::vector<char32_t>{0xF73, 0xF75, 0xF81, 0xFF9E, 0xFF9F}));
  for (const char32_t c : compatibilityStarters) {
    std::string repeat;
    appendUtf8(repeat, c);
    cases.push_back({"U+" + hex(c) + " and acute", "a", repeat + "\u0301"});
  }

  struct Operation {
    std::string name;
    std::function<void(const std::string&)> run;
  };
  const std::vector<Operation> operations = {
      {"isNfc", [](const std::string& t) { isNfc(t); }},
      {"nfc", [](const std::string& t) { nfc(t); }},
      {"nfd", [](const std::string& t) { nfd(t); }},
      {"nfkc", [](const std::string& t) { nfkc(t); }},
      {"nfkd", [](const std::string& t) { nfkd(t); }},
      {"canonicallyEqual", [](const std::string& t) { canonicallyEqual(t, "x"); }},
      {"canonicalCompare", [](const std::string& t) { canonicalCompare("x", t); }},
      {"canonicalHash", [](const std::string& t) { canonicalHash(t); }},
  };

  // The count is of what the normalizer is handed: the same marks cut into short runs by
  // starters reach it as written, at a bounded number of steps per mark.
  {
    const std::string shortRuns = repeated("a\u0301\u0316\u0301\u0316", 1000);
    internal::WorkCount count;
    EXPECT_EQ(nfd(shortRuns), repeated("a\u0316\u0316\u0301\u0301", 1000));
    EXPECT_EQ(count[internal::kNormalizedTexts], 2u);  // the check, then the normalizing
    EXPECT_EQ(count[internal::kNormalizedBytes], 2 * shortRuns.size());
    EXPECT_EQ(count[internal::kMarkOrderingSteps], 2 * 3 * 1000u);
  }

  // Long enough to be ordered first, short enough for the normalizer alone.
  constexpr std::size_t kCheckedRepeats = 40;
  constexpr std::size_t kRepeats = 2000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string checked = c.starter + repeated(c.repeat, kCheckedRepeats);
    const std::string wellFormed = repairUtf8(checked);
    EXPECT_EQ(nfc(checked), icuForm(wellFormed, nfcInstance));
    EXPECT_EQ(nfd(checked), icuForm(wellFormed, nfdInstance));
    EXPECT_EQ(nfkc(checked), icuForm(wellFormed, nfkcInstance));
    EXPECT_EQ(nfkd(checked), icuForm(wellFormed, nfkdInstance));
    EXPECT_TRUE(isNfc(nfc(checked)));
    EXPECT_TRUE(canonicallyEqual(checked, nfd(checked)));
    EXPECT_EQ(canonicalHash(checked), canonicalHash(nfd(checked)));

    for (const Operation& operation : operations) {
      SCOPED_TRACE(operation.name);
      const auto stepsFor = [&](std::size_t repeats) {
        const std::string text = c.starter + repeated(c.repeat, repeats);
        internal::WorkCount count;
        operation.run(text);
        return count[internal::kMarkOrderingSteps];
      };
      const std::uint64_t once = stepsFor(kRepeats), twice = stepsFor(2 * kRepeats);
      EXPECT_LE(twice, 2 * once + 2 * kRepeats);
      EXPECT_LE(once, 4 * kRepeats);
    }
  }
}

TEST(NormalizationForms, IllFormedInputIsRepairedNotRejected) {
  EXPECT_EQ(nfc("a\xFF"), "a\xEF\xBF\xBD");
  EXPECT_FALSE(isNfc("a\xFF"));
  EXPECT_TRUE(canonicallyEqual("a\xFF", "a\xEF\xBF\xBD"));
  EXPECT_EQ(canonicalHash("e\xCC\x81\xC3"), canonicalHash("\xC3\xA9\xEF\xBF\xBD"));
}

// The sign of a raw ICU collator's comparison of the locale at secondary strength, the
// reference for ordinary text.
int icuCollatorSign(const char* locale, std::string_view a, std::string_view b) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(
      icu::Collator::createInstance(icu::Locale(locale), status));
  collator->setStrength(icu::Collator::SECONDARY);
  const UCollationResult result =
      collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  EXPECT_TRUE(U_SUCCESS(status));
  return static_cast<int>(result);
}

int sign(int value) {
  return (value > 0) - (value < 0);
}

// Canonically equivalent spellings collate equal in every locale, whether it normalizes or not.
// Even a normalizing collator ranks some composed spellings apart from their decomposed
// equivalents when handed them as they are (Vietnamese U+1EE3 U+0302 U+0300, the NFC form of
// the third spelling of the second group). Hangul syllables, which reach the collator composed,
// collate equal to their jamo, with marks after them or not, and ill-formed bytes beside them
// as their repair.
TEST(CaseInsensitiveCollation, CanonicallyEquivalentSpellingsCollateEqual) {
  const std::vector<std::vector<std::string>> groups = {
      {"\u1EA1\u0301x", "a\u0323\u0301x", "a\u0301\u0323x", "\u00E1\u0323x", "A\u0301\u0323X"},
      {"N\u1EE3\u0302\u0300i", "No\u031B\u0323\u0302\u0300i", "N\u1ED9\u031B\u0300i",
       "N\u01A1\u0323\u0302\u0300I"},
      {"\uAC01x", "\u1100\u1161\u11A8x", "\uAC00\u11A8X"},
      {"\u00E9\uAC00\u0323\u0301y", "e\u0301\uAC00\u0301\u0323y",
       "E\u0301\u1100\u1161\u0323\u0301Y"},
      {"\xE1\x80\uAC00\xFFz", "\uFFFD\u1100\u1161\uFFFDZ"}};
  for (const char* locale : {"en_US", "vi_VN", "el_GR", "ko_KR", ""}) {
    SCOPED_TRACE(locale);
    const CaseInsensitiveCollator collator(locale);
    for (const auto& spellings : groups) {
      for (std::string a : spellings) {
        CaseInsensitiveCollator::prepare(a);
        for (std::string b : spellings) {
          CaseInsensitiveCollator::prepare(b);
          EXPECT_EQ(collator.compare(a, b), 0) << a << " / " << b;
        }
      }
    }
  }
}

// Under locales whose collation normalizes (vi, el), two texts with a long run of marks out of
// canonical order cost the collator the square of the run; prepared, they reach it in order,
// so the steps stay a bounded number per byte, and the order is the locale's. Ordinary words
// (composed, with capitals, some spelled decomposed or with marks out of order) order as the
// locale's own collator orders them as written.
TEST(CaseInsensitiveCollation, NormalizingLocalesTakeLinearWorkAndKeepTheirOrder) {
  constexpr std::size_t kPairs = 3000;
  const std::string run = repeated("\u0301\u0323", kPairs);
  const std::pair<std::string, std::string> keys[] = {
      {"a" + run, "b" + run}, {"a" + run, "\u00E1" + run}, {"\u03B1" + run, "\u03AC" + run}};
  const std::string shortRun = repeated("\u0301\u0323", 20);
  struct Locale {
    const char* name;
    std::vector<std::string> words;
  };
  const Locale locales[] = {
      {"vi_VN",
       {"an", "\u0103n", "\u00E2n", "\u1EAFn", "\u1EA5n", "\u0110\u00E0 N\u1EB5ng",
        "\u0111\u00E0 l\u1EA1t", "H\u00E0 N\u1ED9i", "h\u00E0 n\u1ED9i", "ha noi", "Hu\u1EBF",
        "hue", "ng\u01B0\u1EDDi", "ngu\u031Bo\u031B\u0300i", "Vi\u1EC7t Nam", "vi\u00EA\u0323t nam",
        "a" + shortRun, "\u00E1" + shortRun}},
      {"el_GR",
       {"\u0391\u03B8\u03AE\u03BD\u03B1", "\u03B1\u03B8\u03B7\u03BD\u03B1",
        "\u0395\u03BB\u03BB\u03AC\u03B4\u03B1", "\u03AD\u03BB\u03B1", "\u03CE\u03C1\u03B1",
        "\u03A9\u03A1\u0391", "\u1F04\u03BB\u03C6\u03B1", "\u03B1\u0313\u0301\u03BB\u03C6\u03B1",
        "\u03B1\u0301\u0313\u03BB\u03C6\u03B1", "\u03CA\u03BF\u03B4", "\u0390",
        "\u03C3\u03BF\u03C6\u03AF\u03B1", "\u03A3\u039F\u03A6\u0399\u0391", "\u03AC" + shortRun,
        "\u03B1" + shortRun}},
  };
  for (const Locale& locale : locales) {
    SCOPED_TRACE(locale.name);
    const CaseInsensitiveCollator collator(locale.name);
    for (const auto& [first, second] : keys) {
      internal::WorkCount count;
      std::string a = first, b = second;
      CaseInsensitiveCollator::prepare(a);
      CaseInsensitiveCollator::prepare(b);
      EXPECT_LT(collator.compare(a, b), 0);
      EXPECT_GT(collator.compare(b, a), 0);
      EXPECT_LE(count[internal::kMarkOrderingSteps], 4 * (first.size() + second.size()));
      EXPECT_GE(count[internal::kNormalizedBytes], first.size() + second.size());
    }
    for (const std::string& a : locale.words) {
      for (const std::string& b : locale.words) {
        std::string preparedA = a, preparedB = b;
        CaseInsensitiveCollator::prepare(preparedA);
        CaseInsensitiveCollator::prepare(preparedB);
        EXPECT_EQ(sign(collator.compare(preparedA, preparedB)), icuCollatorSign(locale.name, a, b))
            << a << " / " << b;
      }
    }
  }
  EXPECT_EQ(CaseInsensitiveCollator("vi_VN").compare("H\u00E0", "h\u00E0"), 0);
  EXPECT_LT(CaseInsensitiveCollator("en_US").compare("apple", "Banana"), 0);
}

}  // namespace
}  // namespace base

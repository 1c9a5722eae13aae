/*
 * Builds normalizers from configuration nodes and carries out their text rewriting. Callers go
 * through normalize, which runs the step's normalizeText and then settles its budget charge; a
 * sequence calls normalize on its members in turn, so each of them is charged under its own name.
 * Text is walked in two ways: BERT cleaning, ideograph spacing and Strip judge whole graphemes by
 * their first scalar, while accent removal and the precompiled rules look at every scalar. Moving
 * a step from one way to the other changes its output.
 */
#include "tokenizers/normalizers.h"

#include <unicode/uchar.h>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "tokenizers/config_reading.h"
#include "tokenizers/held_bytes_budget.h"
#include "tokenizers/tokenizer_error.h"

namespace tokenizers {

namespace internal {
namespace {

constexpr char32_t kFullwidthTilde = 0xFF5E;
constexpr char32_t kCombiningMarksFirst = 0x0300;
constexpr char32_t kCombiningMarksLast = 0x036F;

// The rest of the grapheme is ignored. Callers pass characters produced by grapheme splitting, not
// arbitrary text.
char32_t firstScalar(std::string_view character) {
  std::size_t offset = 0;
  return base::decodeUtf8(character, offset);
}

// What cleanText does with one character.
enum class CleanAction { keep, space, remove };

CleanAction cleanActionFor(char32_t c) {
  // This test must come before the category mask: these three are category Cc and would otherwise
  // be removed, joining the words on either side.
  if (c == U'\t' || c == U'\n' || c == U'\r') return CleanAction::space;
  // U+FFFD needs its own test, since its category (So) is not among the removed ones.
  if (c == 0 || c == base::kReplacementCharacter) return CleanAction::remove;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  constexpr auto kRemovedCategories =
      U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CS_MASK | U_GC_CO_MASK | U_GC_CN_MASK;
  return (mask & kRemovedCategories) ? CleanAction::remove : CleanAction::keep;
}

// Both ends are inclusive.
struct ScalarRange {
  char32_t first;
  char32_t last;
};

// The CJK ideograph blocks that BERT sets apart.
constexpr ScalarRange kChineseRanges[] = {
    {0x4E00, 0x9FFF},   {0x3400, 0x4DBF}, {0x20000, 0x2A6DF},
    {0x2A700, 0x2CEAF}, {0xF900, 0xFAFF}, {0x2F800, 0x2FA1F},
};

bool isChineseCharacter(char32_t c) {
  for (const auto& range : kChineseRanges) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

// The first rebuilding pass of the precompiled rule set: removed, a space, or kept.
enum class PrecompiledAction { keep, space, remove };

PrecompiledAction precompiledActionFor(char32_t c) {
  // The gaps between these ranges matter: 0x09, 0x0A, 0x0C and 0x0D fall through to the switch and
  // become spaces. NUL is not listed and is kept.
  if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
      c == 0x9F) {
    return PrecompiledAction::remove;
  }
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0C:
    case 0x0D:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x2581:
    case 0xFEFF:
    case 0xFFFD:
      return PrecompiledAction::space;
    default:
      break;
  }
  // This range takes in the zero-width space, the joiners and the direction marks, so a joiner
  // inside an emoji sequence also turns into a space.
  if (c >= 0x200B && c <= 0x200F) return PrecompiledAction::space;
  return PrecompiledAction::keep;
}

// A space carrying a combining mark counts as whitespace too, because only the first scalar is
// tested.
bool startsWithWhitespace(std::string_view character) {
  return base::isWhitespace(firstScalar(character));
}

}  // namespace
}  // namespace internal

// --- factory -------------------------------------------------------------------------------

std::string Normalizer::normalize(std::string_view text) const {
  // Read before the step runs, so that what the step charges by itself is not charged a second
  // time below.
  const std::size_t spentBefore = HeldBytesBudget::spent();
  std::string normalized = normalizeText(text);
  HeldBytesBudget::chargeRest(normalized.size(), spentBefore, step_);
  return normalized;
}

std::shared_ptr<Normalizer> NormalizerFactory::fromConfig(const hub::Config& config) {
  std::shared_ptr<Normalizer> made = build(config);
  // build returns null when there is no type text, so the dereference is reached only with a type
  // present. Type "NFC" gives "the NFC normalizer".
  if (made) made->step_ = "the " + *internal::componentType(config) + " normalizer";
  return made;
}

std::shared_ptr<Normalizer> NormalizerFactory::build(const hub::Config& config) {
  const auto type = internal::componentType(config);
  // A missing type is not an error and means no normalizer, while an unknown type reaches the
  // throw at the end.
  if (!type) return nullptr;
  if (*type == "Sequence") return std::make_shared<NormalizerSequence>(config);
  if (*type == "Prepend") return std::make_shared<PrependNormalizer>(config);
  if (*type == "Replace") return std::make_shared<ReplaceNormalizer>(config);
  if (*type == "Lowercase") return std::make_shared<LowercaseNormalizer>(config);
  if (*type == "NFD") return std::make_shared<NFDNormalizer>(config);
  if (*type == "NFC") return std::make_shared<NFCNormalizer>(config);
  if (*type == "NFKD") return std::make_shared<NFKDNormalizer>(config);
  if (*type == "NFKC") return std::make_shared<NFKCNormalizer>(config);
  if (*type == "Bert" || *type == "BertNormalizer") return std::make_shared<BertNormalizer>(config);
  if (*type == "Precompiled") return std::make_shared<PrecompiledNormalizer>(config);
  if (*type == "StripAccents") return std::make_shared<StripAccentsNormalizer>(config);
  if (*type == "Strip") return std::make_shared<StripNormalizer>(config);
  throw TokenizerConfigError("Unsupported Normalizer type: " + *type);
}

// --- simple normalizers --------------------------------------------------------------------

NormalizerSequence::NormalizerSequence(const hub::Config& config) {
  const auto list = config["normalizers"].array();
  if (!list) throw TokenizerConfigError("No normalizers in Sequence");
  for (const auto& entry : *list) {
    // Entries without a type are dropped here, so normalizeText can call every member without a
    // null test.
    if (auto member = NormalizerFactory::fromConfig(entry))
      normalizers_.push_back(std::move(member));
  }
}

std::string NormalizerSequence::normalizeText(std::string_view text) const {
  std::string current(text);
  // The order of the list is significant, as each member works on the output of the one before. An
  // empty list returns the text unchanged.
  for (const auto& member : normalizers_) current = member->normalize(current);
  return current;
}

PrependNormalizer::PrependNormalizer(const hub::Config& config)
    : prepend_(config["prepend"].string("")) {}

std::string PrependNormalizer::normalizeText(std::string_view text) const {
  // The size of the whole result is charged before the string is built.
  HeldBytesBudget::charge(prepend_.size() + text.size(), step());
  return prepend_ + std::string(text);
}

ReplaceNormalizer::ReplaceNormalizer(const hub::Config& config)
    : pattern_(StringReplacePattern::from(config)) {}

std::string ReplaceNormalizer::normalizeText(std::string_view text) const {
  // Without a usable pattern the text passes through unchanged. The step name goes along so that
  // the replacement can report under it.
  return pattern_ ? pattern_->apply(text, step()) : std::string(text);
}

std::string LowercaseNormalizer::normalizeText(std::string_view text) const {
  return base::toLower(text);
}

std::string NFDNormalizer::normalizeText(std::string_view text) const {
  return base::nfd(text);
}
std::string NFCNormalizer::normalizeText(std::string_view text) const {
  return base::nfc(text);
}
std::string NFKDNormalizer::normalizeText(std::string_view text) const {
  return base::nfkd(text);
}
std::string NFKCNormalizer::normalizeText(std::string_view text) const {
  return base::nfkc(text);
}

// --- Bert ----------------------------------------------------------------------------------

BertNormalizer::BertNormalizer(const hub::Config& config)
    : shouldCleanText_(internal::readFlag(config, "cleanText", true)),
      shouldHandleChineseChars_(internal::readFlag(config, "handleChineseChars", true)),
      shouldStripAccents_(false),
      shouldLowercase_(internal::readFlag(config, "lowercase", true)) {
  // The default follows the lowercase flag, so switching lower-casing off also keeps accents
  // unless the configuration says otherwise. It is set in the body because shouldStripAccents_ is
  // declared before shouldLowercase_: an initializer would read the latter before it has a value.
  shouldStripAccents_ = internal::readFlag(config, "stripAccents", shouldLowercase_);
}

std::string BertNormalizer::cleanText(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  // A grapheme is kept or dropped as a whole. A zero-width joiner, which is category Cf, therefore
  // survives inside an emoji sequence whose first scalar is kept.
  for (base::GraphemeIterator it(text); !it.done(); it.next()) {
    switch (internal::cleanActionFor(internal::firstScalar(it.current()))) {
      case internal::CleanAction::keep:
        result += it.current();
        break;
      case internal::CleanAction::space:
        result += ' ';
        break;
      case internal::CleanAction::remove:
        break;
    }
  }
  return result;
}

std::string BertNormalizer::handleChineseChars(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (base::GraphemeIterator it(text); !it.done(); it.next()) {
    // The spaces are not merged: "中文" becomes " 中  文 ", with two spaces in the middle.
    if (internal::isChineseCharacter(internal::firstScalar(it.current()))) {
      result += ' ';
      result += it.current();
      result += ' ';
    } else {
      result += it.current();
    }
  }
  return result;
}

std::string BertNormalizer::stripAccents(std::string_view text) {
  // Decomposing comes first because a precomposed letter such as U+00E9 lies outside the removed
  // range. As "e" plus U+0301 it loses the mark and leaves "e".
  const std::string decomposed = base::nfd(text);
  std::string result;
  result.reserve(decomposed.size());
  for (std::size_t offset = 0; offset < decomposed.size();) {
    const std::size_t start = offset;
    const char32_t c = base::decodeUtf8(decomposed, offset);
    // decodeUtf8 has already moved the offset, so skipping the append still makes progress.
    if (c >= internal::kCombiningMarksFirst && c <= internal::kCombiningMarksLast) continue;
    result.append(decomposed, start, offset - start);
  }
  return result;
}

std::string BertNormalizer::normalizeText(std::string_view text) const {
  std::string current(text);
  // Each step works on the result of the one before, and each flag drops only its own step. With
  // all four on, "É中" becomes "É 中 " after spacing, "E 中 " after accent removal and "e 中 " at the
  // end.
  if (shouldCleanText_) current = cleanText(current);
  if (shouldHandleChineseChars_) current = handleChineseChars(current);
  if (shouldStripAccents_) current = stripAccents(current);
  if (shouldLowercase_) current = base::toLower(current);
  return current;
}

// --- Precompiled ---------------------------------------------------------------------------

std::string PrecompiledNormalizer::normalizeText(std::string_view text) const {
  std::string rebuilt;
  rebuilt.reserve(text.size());
  bool hasFullwidthTilde = false;
  // The rules run before NFKC, so scalars that a removal brings together can still compose: "e",
  // U+0001, U+0301 ends up as "é".
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t c = base::decodeUtf8(text, offset);
    switch (internal::precompiledActionFor(c)) {
      case internal::PrecompiledAction::remove:
        break;
      case internal::PrecompiledAction::space:
        rebuilt += ' ';
        break;
      case internal::PrecompiledAction::keep:
        // Ill-formed bytes decode as U+FFFD, which became a space above: what is kept here
        // is always well-formed.
        if (c == internal::kFullwidthTilde) hasFullwidthTilde = true;
        rebuilt.append(text, start, offset - start);
        break;
    }
  }
  // The usual case normalizes the whole text in one call; the split below is needed only when a
  // tilde was kept.
  if (!hasFullwidthTilde) return base::nfkc(rebuilt);
  // NFKC would fold U+FF5E into "~": normalize the stretches around each one instead.
  std::string tilde;
  base::appendUtf8(tilde, internal::kFullwidthTilde);
  std::string result;
  std::size_t start = 0;
  // "Ａ～Ｂ" is handled as "Ａ", the tilde and "Ｂ", giving "A～B". Neighbouring tildes leave an empty
  // stretch between them, which adds nothing.
  for (std::size_t at = rebuilt.find(tilde); at != std::string::npos;
       at = rebuilt.find(tilde, start)) {
    result += base::nfkc(std::string_view(rebuilt).substr(start, at - start));
    result += tilde;
    start = at + tilde.size();
  }
  // The stretch after the last tilde is still pending here; the loop handles only text that has a
  // tilde behind it.
  result += base::nfkc(std::string_view(rebuilt).substr(start));
  return result;
}

// --- StripAccents, Strip -------------------------------------------------------------------

std::string StripAccentsNormalizer::normalizeText(std::string_view text) const {
  std::string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    const char32_t c = base::decodeUtf8(text, offset);
    // Nothing is decomposed here, so a precomposed "é" passes through whole; only marks that stand
    // as separate scalars are dropped.
    if (base::isNonspacingMark(c)) continue;
    result.append(text, start, offset - start);
  }
  return result;
}

StripNormalizer::StripNormalizer(const hub::Config& config)
    : leftStrip_(internal::readFlag(config, "stripLeft", true)),
      rightStrip_(internal::readFlag(config, "stripRight", true)) {}

std::string StripNormalizer::normalizeText(std::string_view text) const {
  // Splitting into graphemes means a trailing CR LF is stripped as one character.
  const std::vector<std::string_view> characters = base::graphemes(text);
  // first and last bound a half-open range. For "  hi " they end at 2 and 4 out of 5 characters,
  // and the comparisons keep them from crossing when all is whitespace.
  std::size_t first = 0;
  std::size_t last = characters.size();
  if (leftStrip_) {
    while (first < last && internal::startsWithWhitespace(characters[first])) ++first;
  }
  if (rightStrip_) {
    while (last > first && internal::startsWithWhitespace(characters[last - 1])) --last;
  }
  // Needed for empty or fully stripped text, where characters[first] may not exist and last - 1
  // could wrap around.
  if (first == last) return {};
  // The views point into text and follow one another there, so one copy from the first kept byte
  // to the last takes in everything between, inner whitespace included.
  const char* begin = characters[first].data();
  const char* end = characters[last - 1].data() + characters[last - 1].size();
  return std::string(begin, end);
}

}  // namespace tokenizers

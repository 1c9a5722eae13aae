/*
 * Holds free functions for trimming and normalising text, matching names, rounding, completing
 * paths and guessing a language from its script. They keep no state between calls, though
 * resolveAbsolutePath depends on the process's home folder and current directory. Text work is
 * done on graphemes or code points rather than bytes wherever a character may take more than one
 * byte. The language guess counts letters per script and names a language only when its script
 * outnumbers all the others that have no bucket of their own.
 */
#include "engine/core/text_helpers.h"

#include <fnmatch.h>
#include <unicode/uscript.h>

#include <array>
#include <cmath>
#include <filesystem>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "engine/core/constants.h"
#include "platform/paths.h"

namespace engine {

namespace {

constexpr float kDecimalBase = 10.0f;

// Characters of written Cantonese that standard written Chinese does not use: possessive
// 嘅, perfective 咗, plural 哋, "at" 喺, "come" 嚟, "not have" 冇, "he/she" 佢, "not" 唔, "thing"
// 嘢, "that" 嗰, "some" 啲.
constexpr std::u32string_view kCantoneseMarkers = U"嘅咗哋喺嚟冇佢唔嘢嗰啲";

}  // namespace

std::string trimmingFromEnd(std::string_view text, std::string_view character, std::int64_t count) {
  std::string_view rest = text;
  for (std::int64_t i = 0; i < count && !rest.empty(); ++i) {
    std::vector<std::size_t> bounds = base::graphemeBoundaries(rest);
    // The boundaries are taken to include both 0 and the end of the text, so the entry before the
    // last is where the final grapheme starts. In "abc..." that is 5, which leaves "abc.." for the
    // next round. A count of zero or less never gets here.
    std::size_t lastStart = bounds[bounds.size() - 2];
    if (!base::canonicallyEqual(rest.substr(lastStart), character)) break;
    rest = rest.substr(0, lastStart);
  }
  return std::string(rest);
}

std::string trimmingSpecialTokenCharacters(std::string_view text) {
  constexpr std::string_view kSet = Constants::specialTokenCharacters;
  std::size_t begin = text.find_first_not_of(kSet);
  // Text made up only of set characters ends here, so below there is at least one character to
  // keep. For "<|en|>" begin is 2 and end is 3, which gives a length of 2.
  if (begin == std::string_view::npos) return "";
  std::size_t end = text.find_last_not_of(kSet);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string normalized(std::string_view text) {
  std::u32string scalars = base::toUtf32(base::toLower(text));
  std::u32string kept;
  kept.reserve(scalars.size());
  for (char32_t c : scalars) {
    // The hyphen must become a blank before the punctuation test, which would otherwise drop it
    // and join "well-known" into one word. In "world - again" the three blanks this leaves then
    // collapse to one.
    if (c == U'-') c = U' ';
    if (base::isPunctuation(c)) continue;
    if (c == U' ' && !kept.empty() && kept.back() == U' ') continue;  // " +" becomes " "
    kept.push_back(c);
  }
  return std::string(base::trimWhitespaceAndNewlines(base::toUtf8(kept)));
}

std::vector<std::string> matching(const std::vector<std::string>& elements,
                                  const std::string& glob) {
  std::vector<std::string> kept;
  for (const std::string& element : elements) {
    // Without flags, `*` also matches slashes and a leading dot. An fnmatch error is nonzero as
    // well, so it drops the element just as a mismatch does.
    if (::fnmatch(glob.c_str(), element.c_str(), 0) == 0) kept.push_back(element);
  }
  return kept;
}

std::vector<std::optional<TranscriptionResults>> toOptionalArrays(
    const std::vector<base::TaskResult<TranscriptionResults>>& outcomes) {
  std::vector<std::optional<TranscriptionResults>> values;
  values.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    if (outcome.ok()) {
      // Copying the list copies its shared pointers, so both sides refer to the same results.
      values.emplace_back(outcome.value());
    } else {
      values.emplace_back(std::nullopt);
    }
  }
  return values;
}

bool contains(const std::vector<TranscriptionSegment>& segments,
              const TranscriptionSegment& segment) {
  for (const TranscriptionSegment& element : segments) {
    if (element.start == segment.start) return true;
  }
  return false;
}

float rounded(float value, std::int64_t places) {
  // With places = 2 the factor is 100: 3.14159 becomes 314.159, then 314, then 3.14. Negative
  // places round to the left of the point, so 26 with -1 gives 30.
  float factor = std::pow(kDecimalBase, static_cast<float>(places));
  return std::round(value * factor) / factor;
}

std::string resolveAbsolutePath(std::string_view path) {
  std::string expanded(path);
  // Only a bare "~" or "~/" counts; "~name" is treated as an ordinary relative name.
  if (expanded == "~" || expanded.starts_with("~/")) {
    std::string home = platform::homeDirectory().string();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    expanded = home + expanded.substr(1);
  }
  if (expanded.starts_with("/")) return expanded;
  std::string current = std::filesystem::current_path().string();
  if (expanded.empty()) return current;
  if (!current.ends_with("/")) current += "/";
  return current + expanded;
}

std::optional<std::string> dominantLanguage(std::string_view text) {
  enum Bucket { kHan, kKana, kThai, kLao, kMyanmar, kOther, kBucketCount };
  std::array<std::size_t, kBucketCount> counts{};
  bool cantonese = false;
  for (char32_t c : base::toUtf32(text)) {
    // The flag is gathered over the whole text but matters only when no kana is found, since kana
    // decides for "ja" first.
    cantonese = cantonese || kCantoneseMarkers.find(c) != std::u32string_view::npos;
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status)) continue;
    switch (script) {
      case USCRIPT_COMMON:
      case USCRIPT_INHERITED:
      case USCRIPT_UNKNOWN:
        break;  // digits, punctuation, marks: no vote
      case USCRIPT_HAN:
        ++counts[kHan];
        break;
      case USCRIPT_HIRAGANA:
      case USCRIPT_KATAKANA:
      case USCRIPT_KATAKANA_OR_HIRAGANA:
        ++counts[kKana];
        break;
      case USCRIPT_THAI:
        ++counts[kThai];
        break;
      case USCRIPT_LAO:
        ++counts[kLao];
        break;
      case USCRIPT_MYANMAR:
        ++counts[kMyanmar];
        break;
      default:
        ++counts[kOther];
        break;
    }
  }
  // Japanese mixes both scripts, so they vote together: "こんにちは世界" has 5 kana and 2 Han, giving 7
  // votes for "ja".
  std::size_t cjk = counts[kHan] + counts[kKana];
  struct Candidate {
    std::size_t count;
    const char* code;
  };
  const std::array<Candidate, 4> candidates = {{
      {cjk, counts[kKana] > 0 ? "ja" : (cantonese ? "yue" : "zh")},
      {counts[kThai], "th"},
      {counts[kLao], "lo"},
      {counts[kMyanmar], "my"},
  }};
  const Candidate* best = nullptr;
  for (const Candidate& candidate : candidates) {
    // The strict comparison lets the earlier candidate win a tie.
    if (candidate.count > 0 && (best == nullptr || candidate.count > best->count)) {
      best = &candidate;
    }
  }
  // A tie with the other scripts gives no answer either: "hello世界" has 5 against 2 and yields
  // nullopt.
  if (best == nullptr || best->count <= counts[kOther]) return std::nullopt;
  return std::string(best->code);
}

}  // namespace engine

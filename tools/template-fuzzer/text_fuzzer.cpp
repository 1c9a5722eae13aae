// Fuzzes the shared text roads beneath the templates and tokenizers: normalization, collation
// and regular-expression matching. The input is a text, optionally followed by a zero byte and
// a needle. Every answer must agree with ICU's own or with a plain byte search, and nothing
// may crash, hang or trip a sanitizer:
//   - the four normalization forms equal ICU's normalizer on the repaired text, and the
//     canonical operations agree with them (equality, order, hash);
//   - a collator of a locale that normalizes ranks a text and its composed form equal;
//   - the byte-level split pattern cuts the text into pieces that join back to it, and an
//     escaped needle is found exactly where a byte search finds it.

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/regex.h"
#include "base/unicode.h"
#include "base/utf.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::string icuForm(std::string_view text, const icu::Normalizer2* normalizer) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  check(U_SUCCESS(status));
  return out;
}

void checkNormalization(std::string_view text) {
  const std::string repaired = base::repairUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  const std::string nfc = base::nfc(text), nfd = base::nfd(text);
  check(nfc == icuForm(repaired, icu::Normalizer2::getNFCInstance(status)));
  check(nfd == icuForm(repaired, icu::Normalizer2::getNFDInstance(status)));
  check(base::nfkc(text) == icuForm(repaired, icu::Normalizer2::getNFKCInstance(status)));
  check(base::nfkd(text) == icuForm(repaired, icu::Normalizer2::getNFKDInstance(status)));
  check(base::isNfc(nfc));
  check(base::isNfc(text) == (text == nfc));
  check(base::canonicallyEqual(text, nfd) && base::canonicallyEqual(nfc, nfd));
  check(base::canonicalCompare(text, nfd) == 0);
  check(base::canonicalHash(text) == base::canonicalHash(nfd));
}

void checkCollation(std::string_view text) {
  static const base::CaseInsensitiveCollator vietnamese("vi_VN");
  std::string written(text), composed = base::nfc(text);
  base::CaseInsensitiveCollator::prepare(written);
  base::CaseInsensitiveCollator::prepare(composed);
  check(vietnamese.compare(written, composed) == 0);
}

void checkMatches(std::string_view text, std::string_view needle) {
  // The byte-level pre-tokenizer's split pattern: every character falls in some piece.
  static const base::Regex split(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  const std::string subject = base::repairUtf8(text);
  try {
    std::string joined;
    std::size_t next = 0;
    split.forEachMatch(subject, [&](base::RegexMatch&& match) {
      check(match.range.begin == next && match.range.end > match.range.begin);
      check(match.range.end <= subject.size());
      joined.append(subject, match.range.begin, match.range.size());
      next = match.range.end;
    });
    check(joined == subject);
  } catch (const base::RegexError&) {
    // a pass that ran out of its budget
  }
  if (needle.empty()) return;
  const std::string literal = base::repairUtf8(needle);
  try {
    const base::Regex escaped(base::Regex::escapedPattern(literal));
    std::size_t from = 0;
    escaped.forEachMatch(subject, [&](base::RegexMatch&& match) {
      check(match.range.begin == subject.find(literal, from));
      check(match.range.size() == literal.size());
      from = match.range.end;
    });
    check(subject.find(literal, from) == std::string::npos);
  } catch (const base::RegexError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  const std::string_view text = input.substr(0, zero);
  const std::string_view needle =
      zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);
  checkNormalization(text);
  checkCollation(text);
  checkMatches(text, needle);
  return 0;
}

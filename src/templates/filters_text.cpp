#include "templates/filters_text.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/checked.h"
#include "base/graphemes.h"
#include "base/hex.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/utf.h"
#include "templates/charged_text.h"
#include "templates/limits.h"
#include "templates/text_search.h"

namespace templates::internal {
namespace {

constexpr std::size_t kNotFound = std::string_view::npos;

// Calls visit(begin, end, scalar) for every scalar of `text`; an ill-formed byte run is one
// U+FFFD that covers the run.
template <typename Visit>
void forEachScalar(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    const char32_t c = byte < 0x80 ? (++i, static_cast<char32_t>(byte)) : base::decodeUtf8(text, i);
    visit(begin, i, c);
  }
}

bool isWhiteOrBreak(char32_t c) {
  return base::isBlank(c) || base::isNewline(c);
}

// The first scalar of a character decides whether the character is white space.
bool isWhitespaceCharacter(std::string_view character) {
  std::size_t offset = 0;
  const char32_t first = base::decodeUtf8(character, offset);
  return base::isWhitespace(first) || base::isNewline(first);
}

// "&", "<" and ">" as entities, the double quote as `quote`, the apostrophe as `apostrophe`
// (kept as it is when null).
std::string escapeMarkup(std::string_view text, const char* quote, const char* apostrophe) {
  // The result's size is settled (and bounded) before it is built, unless even the worst
  // case (every byte an entity) fits.
  constexpr std::size_t kLongestEntity = 5;
  std::size_t room = text.size() + text.size() / 8;
  if (text.size() > roomBytes() / kLongestEntity) {
    const std::size_t quoteGrowth = std::strlen(quote) - 1;
    const std::size_t apostropheGrowth = apostrophe ? std::strlen(apostrophe) - 1 : 0;
    std::size_t growth = 0;
    for (char c : text) {
      switch (c) {
        case '&':
          growth += 4;
          break;
        case '<':
        case '>':
          growth += 3;
          break;
        case '"':
          growth += quoteGrowth;
          break;
        case '\'':
          growth += apostropheGrowth;
          break;
        default:
          break;
      }
    }
    requireSizeSum(text.size(), growth);
    room = text.size() + growth;
  }
  std::string out;
  out.reserve(room);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quote;
        break;
      case '\'':
        if (apostrophe)
          out += apostrophe;
        else
          out.push_back(c);
        break;
      default:
        out.push_back(c);
        break;
    }
  }
  return out;
}

// Builds `source` with the first `limit` occurrences that find(from) reports replaced, or
// returns nothing when there is none.
template <typename Find>
std::optional<std::string> spliceOccurrences(std::string_view source, std::string_view replacement,
                                             std::int64_t limit, Find find) {
  std::string out;
  std::size_t copied = 0;
  bool any = false;
  for (std::int64_t replaced = 0; replaced < limit; ++replaced) {
    const std::optional<CharacterText::Match> at = find(copied);
    if (!at) break;
    if (!any) out.reserve(source.size());
    any = true;
    requireSizeSum(out.size() + (at->begin - copied), replacement.size());
    out.append(source, copied, at->begin - copied);
    out += replacement;
    copied = at->end;
  }
  if (!any) return std::nullopt;
  requireSizeSum(out.size(), source.size() - copied);
  out.append(source, copied, source.size() - copied);
  return out;
}

// Every byte of ASCII `text` for which hit(text, i) holds swapped for `replacement`, in one
// pass without a branch per byte: in chat text a one-letter `old` is as frequent as a letter,
// and a branch (or a search call) per occurrence mispredicts once the text outgrows what the
// predictor remembers. The restrict pointers let the compiler work on many bytes at once.
template <typename Hit>
std::string swapBytes(std::string_view text, char replacement, Hit hit) {
  std::string out(text.size(), '\0');
  const char* __restrict in = text.data();
  char* __restrict to = out.data();
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) to[i] = hit(in, size, i) ? replacement : in[i];
  return out;
}

// A one-byte `old` in ASCII text: every equal byte is an occurrence except a CR or LF that
// is half of a CR LF character.
std::string swapByte(std::string_view text, char old, char replacement) {
  if (old == '\n') {
    return swapBytes(text, replacement, [](const char* in, std::size_t, std::size_t i) {
      return (in[i] == '\n') & (i == 0 || in[i - 1] != '\r');
    });
  }
  if (old == '\r') {
    return swapBytes(text, replacement, [](const char* in, std::size_t size, std::size_t i) {
      return (in[i] == '\r') & (i + 1 == size || in[i + 1] != '\n');
    });
  }
  return swapBytes(text, replacement,
                   [old](const char* in, std::size_t, std::size_t i) { return in[i] == old; });
}

constexpr std::size_t kBlock = 64;

// The positions in text[from, from + kBlock) that hold `byte`, as bits (bit i for from + i);
// positions past the end of the text are never set.
std::uint64_t byteMask(std::string_view text, std::size_t from, char byte) {
  std::array<char, kBlock> padded;  // the last, short block with bytes that never match
  const char* block = text.data() + from;
  const std::size_t available = text.size() - from;
  if (available < kBlock) {
    padded.fill(static_cast<char>(~byte));
    std::memcpy(padded.data(), block, available);
    block = padded.data();
  }
#if defined(__SSE2__)
  constexpr std::size_t kLanes = 16;
  const __m128i pattern = _mm_set1_epi8(byte);
  std::uint64_t mask = 0;
  for (std::size_t lane = 0; lane < kBlock; lane += kLanes) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + lane));
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, pattern)));
    mask |= std::uint64_t{bits} << lane;
  }
  return mask;
#else
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) mask |= std::uint64_t{block[i] == byte} << i;
  return mask;
#endif
}

// Calls visit(at) for the first `limit` occurrences of `old` in ASCII `text` (whole
// characters: only CR LF spans two bytes; occurrences never overlap) and returns how many
// there were. The candidates of each 64-byte block are found at once, so frequent
// occurrences do not cost a search call each.
template <typename Visit>
std::int64_t forEachAsciiOccurrence(std::string_view text, std::string_view old, std::int64_t limit,
                                    Visit&& visit) {
  const std::size_t size = text.size();
  const auto isBoundary = [&](std::size_t at) {
    return at == 0 || at == size || text[at - 1] != '\r' || text[at] != '\n';
  };
  std::int64_t found = 0;
  if (old.size() > kShortNeedleBytes) {
    const auto whole = [&](std::size_t at) {
      return isBoundary(at) && isBoundary(at + old.size());
    };
    for (std::size_t from = 0; found < limit; ++found) {
      const auto at = findAccepted(text, old, from, whole);
      if (!at) break;
      visit(*at);
      from = *at + old.size();
    }
    return found;
  }
  std::size_t free = 0;  // where the next occurrence may start
  for (std::size_t block = 0; block < size && found < limit; block += kBlock) {
    for (std::uint64_t mask = byteMask(text, block, old[0]); mask != 0; mask &= mask - 1) {
      const std::size_t at = block + static_cast<std::size_t>(std::countr_zero(mask));
      if (at < free || old.size() > size - at) continue;
      if (old.size() > 1 && text.compare(at + 1, old.size() - 1, old.substr(1)) != 0) continue;
      if (!isBoundary(at) || !isBoundary(at + old.size())) continue;
      visit(at);
      free = at + old.size();
      if (++found == limit) break;
    }
  }
  return found;
}

// The first `limit` occurrences of `old` in ASCII `text` replaced, or nothing when there is
// none. The result's room is settled before it is built (checked against the size limit and
// the budget's room first), and the text between occurrences is copied in fixed
// 128-byte moves when it is that short, so a copy size that changes at every occurrence
// does not mispredict.
std::optional<std::string> replaceInAscii(std::string_view text, std::string_view old,
                                          std::string_view replacement, std::int64_t limit) {
  constexpr std::size_t kShortCopy = 128;
  const std::size_t size = text.size();
  std::size_t resultSize = size;
  if (replacement.size() > old.size()) {
    const std::size_t growth = replacement.size() - old.size();
    std::size_t candidates = 0;
    for (std::size_t block = 0; block < size; block += kBlock)
      candidates += static_cast<std::size_t>(std::popcount(byteMask(text, block, old[0])));
    candidates = std::min(candidates, static_cast<std::size_t>(limit));
    // Candidates are counted by their first byte only: where they could make the result more
    // than twice the text, or larger than the limit, the occurrences themselves are counted.
    const std::size_t room = roomBytes();
    if (candidates > size / growth || candidates > (room - std::min(size, room)) / growth)
      candidates =
          static_cast<std::size_t>(forEachAsciiOccurrence(text, old, limit, [](std::size_t) {}));
    requireSize(candidates, growth);
    requireSizeSum(size, candidates * growth);
    resultSize = size + candidates * growth;
  }
  std::string out;
  std::size_t written = 0;
  std::size_t copied = 0;
  const std::int64_t replaced = forEachAsciiOccurrence(text, old, limit, [&](std::size_t at) {
    if (out.empty()) out.resize(resultSize + kShortCopy);
    const std::size_t gap = at - copied;
    if (gap <= kShortCopy && copied + kShortCopy <= size)
      std::memcpy(out.data() + written, text.data() + copied, kShortCopy);
    else
      std::memcpy(out.data() + written, text.data() + copied, gap);
    written += gap;
    std::memcpy(out.data() + written, replacement.data(), replacement.size());
    written += replacement.size();
    copied = at + old.size();
  });
  if (replaced == 0) return std::nullopt;
  const std::size_t rest = size - copied;
  std::memcpy(out.data() + written, text.data() + copied, rest);
  out.resize(written + rest);
  return out;
}

// Occurrences are whole characters under canonical equivalence, so every text is searched for
// the composed (NFC) form of `old`: U+037E GREEK QUESTION MARK is ";" and U+212A KELVIN SIGN
// is "K". ASCII text is searched as it is (only CR LF spans two bytes), and holds no needle
// whose composed form is not ASCII; other text is searched character by character in composed
// form, and the result is spliced from the text as written.
std::string replaceNonEmpty(std::string_view text, std::string_view old,
                            std::string_view replacement, std::int64_t limit) {
  std::string composed;
  std::string_view needle = old;
  if (!base::isAscii(old)) {
    composed = nfcForm(old);
    needle = composed;
  }
  std::optional<std::string> replaced;
  if (base::isAscii(text)) {
    if (!base::isAscii(needle)) return std::string(text);
    // A limit of at least one per byte never stops the replacing.
    const bool unlimited = static_cast<std::uint64_t>(limit) >= text.size();
    if (needle.size() == 1 && replacement.size() == 1 && unlimited)
      return swapByte(text, needle[0], replacement[0]);
    replaced = replaceInAscii(text, needle, replacement, limit);
  } else {
    const CharacterText haystack(text);
    replaced = spliceOccurrences(text, replacement, limit,
                                 [&](std::size_t from) { return haystack.find(needle, from); });
  }
  return replaced ? std::move(*replaced) : std::string(text);
}

std::string insertBetweenCharacters(std::string_view text, std::string_view insertion,
                                    std::int64_t limit) {
  // One slot before every character and one at the end; the result is bounded before the
  // characters are walked.
  const auto slots = static_cast<std::int64_t>(base::graphemeCount(text)) + 1;
  const auto inserted = static_cast<std::size_t>(std::min(limit, slots));
  requireSize(inserted, insertion.size());
  requireSizeSum(text.size(), inserted * insertion.size());
  std::string out;
  out.reserve(text.size() + inserted * insertion.size());
  std::size_t copied = 0;
  std::size_t done = 0;
  for (base::GraphemeIterator it(text); done < inserted && !it.done(); it.next(), ++done) {
    out.append(text, copied, it.offset() - copied);
    out += insertion;
    copied = it.offset();
  }
  if (done < inserted) {
    out.append(text, copied, text.size() - copied);
    out += insertion;
    return out;
  }
  out.append(text, copied, text.size() - copied);
  return out;
}

// One digit of `radix`, or -1.
int digitValue(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'z')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z')
    value = c - 'A' + 10;
  return value < radix ? value : -1;
}

// An optional sign then one or more digits of `radix`, nothing else; absent on overflow.
std::optional<std::int64_t> parseRadix(std::string_view text, int radix) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so the most negative int64 is reachable.
  std::int64_t value = 0;
  for (char c : text) {
    const int digit = digitValue(c, radix);
    if (digit < 0) return std::nullopt;
    if (__builtin_mul_overflow(value, radix, &value) ||
        __builtin_sub_overflow(value, digit, &value))
      return std::nullopt;
  }
  if (negative) return value;
  return base::checkedNeg(value);
}

locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// "\\u" and the four lower-case digits of a UTF-16 code unit.
std::string hexEscape(char16_t unit) {
  constexpr unsigned kByteBits = 8;
  std::string escape = "\\u";
  base::appendHexByte(escape, static_cast<unsigned char>(unit >> kByteBits));
  base::appendHexByte(escape, static_cast<unsigned char>(unit));
  return escape;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string forceEscape(std::string_view text) {
  return escapeMarkup(text, "&#34;", "&#39;");
}

std::string attributeEscape(std::string_view text) {
  return escapeMarkup(text, "&quot;", nullptr);
}

std::string stripTags(std::string_view text) {
  // Tags first: a "<" followed by at least one character other than ">" up to the next ">".
  std::string untagged;
  untagged.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('<', i);
    if (open == kNotFound || open + 1 >= text.size()) break;
    if (text[open + 1] == '>') {
      untagged.append(text, i, open + 1 - i);
      i = open + 1;
      continue;
    }
    const std::size_t close = text.find('>', open + 1);
    if (close == kNotFound) break;  // no tag can end anywhere further on
    untagged.append(text, i, open - i);
    i = close + 1;
  }
  untagged.append(text, i, text.size() - i);

  // Then every run of white space and line breaks becomes one space, none at the ends.
  std::string out;
  out.reserve(untagged.size());
  std::size_t wordBegin = kNotFound;
  const auto endWord = [&](std::size_t end) {
    if (wordBegin == kNotFound) return;
    if (!out.empty()) out.push_back(' ');
    out.append(untagged, wordBegin, end - wordBegin);
    wordBegin = kNotFound;
  };
  forEachScalar(untagged, [&](std::size_t begin, std::size_t, char32_t c) {
    if (isWhiteOrBreak(c))
      endWord(begin);
    else if (wordBegin == kNotFound)
      wordBegin = begin;
  });
  endWord(untagged.size());
  return out;
}

std::string wordWrap(std::string_view text, const WrapOptions& options) {
  const std::int64_t width = options.width;
  // A piece of fewer than one character cannot exist: narrower widths cut single characters.
  const std::int64_t chunkWidth = std::max<std::int64_t>(width, 1);
  // Charged as it grows: a wrap string repeated at every word stays within the budget.
  ChargedText out;
  bool anyLine = false;
  std::string line;
  std::int64_t lineCharacters = 0;

  const auto emitLine = [&] {
    if (anyLine) out.append(options.wrapString);
    out.append(line);
    anyLine = true;
  };
  const auto addPiece = [&](std::string_view piece, std::int64_t characters) {
    if (line.empty()) {
      line.assign(piece);
      lineCharacters = characters;
    } else if (width < lineCharacters + characters + 1) {
      emitLine();
      line.assign(piece);
      lineCharacters = characters;
    } else {
      line.push_back(' ');
      line += piece;
      lineCharacters += characters + 1;
    }
  };
  const auto addPart = [&](std::string_view part) {
    const auto characters = static_cast<std::int64_t>(base::graphemeCount(part));
    if (characters <= chunkWidth) {
      addPiece(part, characters);
      return;
    }
    internal::HeldBytesCharge held;
    const std::vector<std::size_t> boundaries = internal::characterBoundaries(part, held);
    for (std::int64_t first = 0; first < characters; first += chunkWidth) {
      const std::int64_t last = std::min(first + chunkWidth, characters);
      addPiece(part.substr(boundaries[first], boundaries[last] - boundaries[first]), last - first);
    }
  };
  const auto addWord = [&](std::string_view word) {
    const auto characters = static_cast<std::int64_t>(base::graphemeCount(word));
    if (!options.breakLongWords || characters <= width) {
      addPiece(word, characters);
      return;
    }
    if (!options.breakOnHyphens || word.find('-') == kNotFound) {
      addPart(word);
      return;
    }
    // Each part keeps the hyphen that ended it: "well-known" -> "well-", "known".
    std::size_t begin = 0;
    for (std::size_t hyphen; (hyphen = word.find('-', begin)) != kNotFound; begin = hyphen + 1)
      addPart(word.substr(begin, hyphen + 1 - begin));
    addPart(word.substr(begin));
  };

  std::size_t wordBegin = kNotFound;
  const auto endWord = [&](std::size_t end) {
    if (wordBegin == kNotFound) return;
    addWord(text.substr(wordBegin, end - wordBegin));
    wordBegin = kNotFound;
  };
  const auto endLine = [&] {
    if (!line.empty()) emitLine();
    line.clear();
    lineCharacters = 0;
  };
  forEachScalar(text, [&](std::size_t begin, std::size_t, char32_t c) {
    if (base::isNewline(c)) {
      endWord(begin);
      endLine();
    } else if (base::isBlank(c)) {
      endWord(begin);
    } else if (wordBegin == kNotFound) {
      wordBegin = begin;
    }
  });
  endWord(text.size());
  endLine();
  return out.release();
}

std::string center(std::string_view text, std::int64_t width) {
  const auto characters = static_cast<std::int64_t>(base::graphemeCount(text));
  if (width <= characters) return std::string(text);
  const auto pad = static_cast<std::uint64_t>(width) - static_cast<std::uint64_t>(characters);
  requireSizeSum(text.size(), pad);
  const std::size_t left = pad / 2;
  std::string out;
  out.reserve(text.size() + pad);
  out.append(left, ' ');
  out += text;
  out.append(pad - left, ' ');
  return out;
}

std::string indent(std::string_view text, std::string_view indentation, bool first, bool blank) {
  // A line feed right after a carriage return belongs to the "\r\n" character: no split.
  const auto nextBreak = [&](std::size_t from) {
    for (std::size_t at = text.find('\n', from); at != kNotFound; at = text.find('\n', at + 1))
      if (at == 0 || text[at - 1] != '\r') return at;
    return kNotFound;
  };
  const auto indented = [&](std::size_t line, std::size_t begin, std::size_t end) {
    return (line > 0 || first) && (end > begin || blank);
  };
  // The indented lines are counted first, so the result is bounded before it is built.
  std::size_t lines = 0;
  std::size_t indentedLines = 0;
  for (std::size_t begin = 0;; ++lines) {
    const std::size_t end = nextBreak(begin);
    if (indented(lines, begin, end == kNotFound ? text.size() : end)) ++indentedLines;
    if (end == kNotFound) break;
    begin = end + 1;
  }
  ++lines;
  requireSize(indentedLines, indentation.size());
  requireSizeSum(text.size(), indentedLines * indentation.size());
  std::string out;
  out.reserve(text.size() + indentedLines * indentation.size());
  std::size_t begin = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t end = i + 1 < lines ? nextBreak(begin) : text.size();
    if (i > 0) out.push_back('\n');
    if (indented(i, begin, end)) out += indentation;
    out.append(text, begin, end - begin);
    begin = end + 1;
  }
  return out;
}

std::string truncate(std::string_view text, std::int64_t length, bool killWords,
                     std::string_view end, std::int64_t leeway) {
  length = std::max<std::int64_t>(length, 0);
  leeway = std::max<std::int64_t>(leeway, 0);
  const auto characters = static_cast<std::int64_t>(base::graphemeCount(text));
  if (characters <= length || characters - length <= leeway) return std::string(text);
  std::string_view cut =
      text.substr(0, base::graphemeOffset(text, static_cast<std::size_t>(length)));
  if (!killWords) {
    std::size_t lastSpace = kNotFound;
    if (base::isAscii(cut)) {
      for (std::size_t i = cut.size(); i-- > 0;) {
        if (base::isWhitespace(static_cast<unsigned char>(cut[i]))) {
          // "\r\n" is one character that starts at the carriage return.
          lastSpace = (cut[i] == '\n' && i > 0 && cut[i - 1] == '\r') ? i - 1 : i;
          break;
        }
      }
    } else {
      for (base::GraphemeIterator it(cut); !it.done(); it.next())
        if (isWhitespaceCharacter(it.current())) lastSpace = it.offset();
    }
    if (lastSpace != kNotFound) cut = cut.substr(0, lastSpace);
  }
  std::string out(cut);
  out += end;
  return out;
}

std::int64_t wordCount(std::string_view text) {
  std::int64_t words = 0;
  bool inWord = false;
  const auto visit = [&](bool separator) {
    if (!separator && !inWord) ++words;
    inWord = !separator;
  };
  if (base::isAscii(text)) {
    for (char c : text) visit(base::isWhitespace(static_cast<unsigned char>(c)));
  } else {
    for (base::GraphemeIterator it(text); !it.done(); it.next())
      visit(isWhitespaceCharacter(it.current()));
  }
  return words;
}

std::string replace(std::string_view text, std::string_view old, std::string_view replacement,
                    std::optional<std::int64_t> limit) {
  const std::int64_t count = limit.value_or(std::numeric_limits<std::int64_t>::max());
  if (count <= 0) return std::string(text);
  if (old.empty()) return insertBetweenCharacters(text, replacement, count);
  return replaceNonEmpty(text, old, replacement, count);
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  const std::size_t firstEnd = base::graphemeOffset(text, 1);
  std::string out = base::toUpper(text.substr(0, firstEnd));
  out += base::toLower(text.substr(firstEnd));
  return out;
}

std::string_view trim(std::string_view text, std::optional<std::string_view> chars) {
  if (!chars || chars->empty()) return base::trimWhitespaceAndNewlines(text);
  const std::u32string set = base::toUtf32(*chars);
  const auto inSet = [&](char32_t c) { return set.find(c) != std::u32string::npos; };
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!inSet(base::decodeUtf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last scalar (continuation bytes are 10xxxxxx).
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const char32_t c = base::decodeUtf8(text, next);
    if (next != end || !inSet(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty()) return std::nullopt;
  switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      break;
  }
  const std::string terminated(text);
  char* end = nullptr;
  const double value = strtod_l(terminated.c_str(), &end, cLocale());
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseIntegerText(std::string_view text, std::int64_t base) {
  constexpr int kDecimal = 10;
  constexpr std::int64_t kMinRadix = 2;
  constexpr std::int64_t kMaxRadix = 36;
  const std::string_view trimmed = base::trimWhitespaceAndNewlines(text);
  if (trimmed.size() >= 2 && trimmed[0] == '0') {
    int radix = 0;
    switch (trimmed[1]) {
      case 'b':
      case 'B':
        radix = 2;
        break;
      case 'o':
      case 'O':
        radix = 8;
        break;
      case 'x':
      case 'X':
        radix = 16;
        break;
      default:
        break;
    }
    if (radix != 0) return parseRadix(trimmed.substr(2), radix);
  }
  if (base != kDecimal && base >= kMinRadix && base <= kMaxRadix) {
    if (auto value = parseRadix(trimmed, static_cast<int>(base))) return value;
  }
  return parseRadix(trimmed, kDecimal);
}

std::optional<std::string> fileSize(double size, bool binary) {
  constexpr int kMaxExponent = 8;
  constexpr std::string_view kBinaryUnits = "KMGTPEZY";
  constexpr std::string_view kDecimalUnits = "kMGTPEZY";
  // One decimal of at most 1.8e308 / 1000^8: 301 digits, the point and the decimal.
  constexpr std::size_t kBufferSize = 320;
  if (!std::isfinite(size)) return std::nullopt;
  const double base = binary ? 1024.0 : 1000.0;
  if (size < base) {
    const auto whole = base::checkedToInt64(size);
    if (!whole) return std::nullopt;
    return std::to_string(*whole) + " Bytes";
  }
  const double exponent = std::trunc(std::log(size) / std::log(base));
  const int k = static_cast<int>(std::clamp(exponent, 1.0, static_cast<double>(kMaxExponent)));
  const char unit = (binary ? kBinaryUnits : kDecimalUnits)[k - 1];
  // Written with "." whatever the process locale.
  std::array<char, kBufferSize> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(),
                                     size / std::pow(base, k), std::chars_format::fixed, 1);
  std::string out(buffer.data(), written.ptr);
  out += ' ';
  out += unit;
  out += binary ? "iB" : "B";
  return out;
}

std::string escapeNonAscii(std::string_view text) {
  constexpr char32_t kBmpEnd = 0x10000;
  constexpr unsigned kHighSurrogate = 0xD800;
  constexpr unsigned kLowSurrogate = 0xDC00;
  constexpr unsigned kSurrogateBits = 10;
  constexpr unsigned kLowMask = 0x3FF;
  if (base::isAscii(text)) return std::string(text);
  // An escape takes at most three times the bytes of its scalar: the exact size is counted
  // (and bounded) only when that might not fit.
  constexpr std::size_t kEscapeBytes = 6;
  constexpr std::size_t kMostGrowth = 3;
  std::size_t size = base::utf16Length(text);
  if (text.size() > roomBytes() / kMostGrowth) {
    size = 0;
    forEachScalar(text, [&](std::size_t, std::size_t, char32_t c) {
      size += c < 0x80 ? 1 : (c < kBmpEnd ? kEscapeBytes : 2 * kEscapeBytes);
    });
    requireSize(size);
  }
  std::string out;
  out.reserve(size);
  forEachScalar(text, [&](std::size_t, std::size_t, char32_t c) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < kBmpEnd) {
      out += hexEscape(static_cast<char16_t>(c));
    } else {
      const unsigned offset = c - kBmpEnd;
      out += hexEscape(static_cast<char16_t>(kHighSurrogate + (offset >> kSurrogateBits)));
      out += hexEscape(static_cast<char16_t>(kLowSurrogate + (offset & kLowMask)));
    }
  });
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  constexpr unsigned char kFirstPrintable = 0x20;
  constexpr std::size_t kEscapeGrowth = 5;  // "\u0001" for one byte
  // Bounded before it grows: the exact size of the literal is known from its escapes (counted
  // only when even the worst case, every byte escaped, might not fit).
  constexpr std::size_t kLongestEscape = 6;
  const std::size_t limit = roomBytes();
  const bool mayNotFit = text.size() + 2 > (limit - std::min(out.size(), limit)) / kLongestEscape;
  std::size_t growth = 0;
  for (char ch : mayNotFit ? text : std::string_view()) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= kFirstPrintable && c != '"' && c != '\\') continue;
    const bool shortEscape =
        c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
    growth += shortEscape ? 1 : kEscapeGrowth;
  }
  requireSizeSum(out.size(), text.size() + growth + 2);
  out.push_back('"');
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= kFirstPrintable && c != '"' && c != '\\') continue;
    out.append(text, copied, i - copied);
    copied = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += hexEscape(c);
        break;
    }
  }
  out.append(text, copied, text.size() - copied);
  out.push_back('"');
}

std::string percentEncodeQuery(std::string_view text, bool queryItemPart) {
  const auto allowed = [&](unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':  // unreserved
      case '!':
      case '$':
      case '\'':
      case '(':
      case ')':
      case '*':  // sub-delimiters
      case ',':
      case ';':
      case ':':
      case '@':
      case '/':
      case '?':
        return true;
      case '&':
      case '=':
      case '+':
        return !queryItemPart;
      default:
        return false;
    }
  };
  // Each encoded byte takes three: the size is settled (and bounded) first, unless even
  // every byte encoded fits.
  constexpr std::size_t kEncodedBytes = 3;
  std::size_t room = text.size();
  if (text.size() > roomBytes() / kEncodedBytes) {
    std::size_t encoded = 0;
    for (char ch : text) encoded += allowed(static_cast<unsigned char>(ch)) ? 0 : 1;
    requireSizeSum(text.size(), 2 * encoded);
    room = text.size() + 2 * encoded;
  }
  std::string out;
  out.reserve(room);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (allowed(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      base::appendHexByte(out, c, base::HexCase::upper);
    }
  }
  return out;
}

std::string urlize(std::string_view text, const UrlizeOptions& options) {
  constexpr std::string_view kLeadCharacters = "([";
  constexpr std::string_view kTrailCharacters = ".,:;!?)]\"";
  constexpr std::array<std::string_view, 3> kSchemes = {"http", "https", "mailto"};
  constexpr std::string_view kEllipsis = "...";

  std::string attributes;
  if (options.nofollow) attributes += " rel=\"nofollow\"";
  if (options.target) attributes += " target=\"" + forceEscape(*options.target) + "\"";
  if (options.rel) attributes += " rel=\"" + forceEscape(*options.rel) + "\"";

  const auto inSchemes = [&](std::string_view scheme) {
    return std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end() ||
           std::find(options.extraSchemes.begin(), options.extraSchemes.end(), scheme) !=
               options.extraSchemes.end();
  };
  const auto linkTarget = [&](std::string_view word) -> std::optional<std::string> {
    const std::string lower = base::toLower(word);
    const bool hasAt = word.find('@') != kNotFound;
    if (startsWith(lower, "http://") || startsWith(lower, "https://")) return std::string(word);
    if (startsWith(lower, "www.")) return (hasAt ? "mailto:" : "https://") + std::string(word);
    if (startsWith(lower, "mailto:")) return std::string(word);
    if (hasAt) return "mailto:" + std::string(word);
    if (word.find(':') != kNotFound) {
      std::string_view rest = lower;
      while (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
      if (!rest.empty() && inSchemes(rest.substr(0, rest.find(':')))) return std::string(word);
    }
    return std::nullopt;
  };

  std::string out;
  out.reserve(text.size());
  const auto append = [&](std::string_view piece) {
    requireSize(out.size() + piece.size());
    out += piece;
  };
  const auto addToken = [&](std::string_view token) {
    std::string_view word = token;
    while (!word.empty() && kLeadCharacters.find(word.front()) != kNotFound) word.remove_prefix(1);
    const std::string_view lead = token.substr(0, token.size() - word.size());
    while (!word.empty() && kTrailCharacters.find(word.back()) != kNotFound) word.remove_suffix(1);
    const std::string_view trail = token.substr(lead.size() + word.size());
    const std::optional<std::string> target = word.empty() ? std::nullopt : linkTarget(word);
    if (!target) {
      append(token);
      return;
    }
    std::string label(word);
    if (options.trimUrlLimit) {
      const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(*options.trimUrlLimit, 0));
      if (base::graphemeCount(word) > limit) {
        label.assign(word.substr(0, base::graphemeOffset(word, limit)));
        label += kEllipsis;
      }
    }
    append(lead);
    append("<a href=\"");
    append(forceEscape(*target));
    append("\"");
    append(attributes);
    append(">");
    append(forceEscape(label));
    append("</a>");
    append(trail);
  };

  std::size_t tokenBegin = kNotFound;
  std::size_t copied = 0;
  forEachScalar(text, [&](std::size_t begin, std::size_t, char32_t c) {
    if (base::isWhitespace(c)) {
      if (tokenBegin != kNotFound) {
        addToken(text.substr(tokenBegin, begin - tokenBegin));
        tokenBegin = kNotFound;
        copied = begin;
      }
    } else if (tokenBegin == kNotFound) {
      append(text.substr(copied, begin - copied));
      tokenBegin = begin;
    }
  });
  if (tokenBegin != kNotFound)
    addToken(text.substr(tokenBegin));
  else
    append(text.substr(copied));
  return out;
}

}  // namespace templates::internal

#include "base/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/hasher.h"
#include "base/utf.h"

namespace base {
namespace internal {
namespace {

enum class Form { nfc, nfd, nfkc, nfkd };

// The decomposition a form starts from: the K forms also apply compatibility mappings
// (U+FF9E becomes the mark U+3099).
enum class Mapping { canonical, compatibility };

Mapping mappingOf(Form form) {
  return form == Form::nfkc || form == Form::nfkd ? Mapping::compatibility : Mapping::canonical;
}

// The normalizer singletons are owned by ICU and safe to use from any thread.
const icu::Normalizer2& normalizer(Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::nfc:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::nfd:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::nfkc:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::nfkd:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  if (U_FAILURE(status) || n == nullptr)
    throw std::runtime_error(std::string("ICU normalizer unavailable: ") + u_errorName(status));
  return *n;
}

const icu::Normalizer2& decomposer(Mapping mapping) {
  return normalizer(mapping == Mapping::canonical ? Form::nfd : Form::nfkd);
}

constexpr std::size_t kCombiningClasses = 256;  // a class is a byte

// No character below U+0300 has a combining class or decomposes into one that has.
constexpr char32_t kFirstCombiningMark = 0x300;

// Whether `c` ends the run of marks before it: its full decomposition starts with a character
// of combining class 0. U+0F73 has class 0 but decomposes into two marks, so it does not.
bool startsRun(const icu::Normalizer2& decomposer, char32_t c) {
  return c < kFirstCombiningMark || decomposer.hasBoundaryBefore(static_cast<UChar32>(c));
}

struct DecomposedMark {
  std::uint8_t combiningClass;
  char32_t scalar;
};

// Appends the full decomposition of `c` (the character itself when it has none).
void appendDecomposition(const icu::Normalizer2& decomposer, char32_t c,
                         std::vector<DecomposedMark>& out) {
  icu::UnicodeString mapping;
  if (!decomposer.getDecomposition(static_cast<UChar32>(c), mapping)) {
    out.push_back({u_getCombiningClass(static_cast<UChar32>(c)), c});
    return;
  }
  for (int32_t i = 0; i < mapping.length(); i = mapping.moveIndex32(i, 1)) {
    const UChar32 part = mapping.char32At(i);
    out.push_back({u_getCombiningClass(part), static_cast<char32_t>(part)});
  }
}

// --- work counting ---------------------------------------------------------------------------

// The number of marks of each class in the current run, as a Fenwick tree over the 256
// classes: "how many have a class above c" costs eight steps, not 256.
class ClassCounts {
 public:
  std::uint64_t above(std::uint8_t combiningClass) const {
    std::uint64_t atOrBelow = 0;
    for (std::size_t i = std::size_t{combiningClass} + 1; i > 0; i -= i & (~i + 1))
      atOrBelow += tree_[i];
    return total_ - atOrBelow;
  }
  void add(std::uint8_t combiningClass, int delta) {
    for (std::size_t i = std::size_t{combiningClass} + 1; i < tree_.size(); i += i & (~i + 1))
      tree_[i] += static_cast<std::uint64_t>(delta);
    total_ += static_cast<std::uint64_t>(delta);
  }

 private:
  std::array<std::uint64_t, kCombiningClasses + 1> tree_{};  // one-based
  std::uint64_t total_ = 0;
};

// The steps of the normalizer's insertion of every mark of the decomposed `text` in canonical
// order: for each mark, the marks before it in its run with a higher class.
std::uint64_t orderingSteps(std::string_view text, Mapping mapping) {
  const auto& d = decomposer(mapping);
  ClassCounts run;
  std::vector<std::uint8_t> runClasses;
  std::vector<DecomposedMark> parts;
  std::uint64_t steps = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    parts.clear();
    appendDecomposition(d, decodeUtf8(text, offset), parts);
    for (const DecomposedMark& part : parts) {
      if (part.combiningClass == 0) {
        for (const std::uint8_t c : runClasses) run.add(c, -1);
        runClasses.clear();
        continue;
      }
      steps += run.above(part.combiningClass);
      run.add(part.combiningClass, 1);
      runClasses.push_back(part.combiningClass);
    }
  }
  return steps;
}

void count(std::string_view text, Form form) {
  WorkCount* count = WorkCount::open();
  if (!count) return;
  count->add(kNormalizedTexts, 1);
  count->add(kNormalizedBytes, text.size());
  count->add(kMarkOrderingSteps, orderingSteps(text, mappingOf(form)));
}

// --- the normalizer's two entry points -------------------------------------------------------

icu::StringPiece piece(std::string_view text) {
  return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

bool icuIsNormalized(std::string_view text, Form form) {
  count(text, form);
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = normalizer(form).isNormalizedUTF8(piece(text), status);
  return U_SUCCESS(status) && normalized;
}

std::string icuNormalized(std::string_view text, Form form) {
  count(text, form);
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  normalizer(form).normalizeUTF8(0, piece(text), sink, nullptr, status);
  if (U_FAILURE(status))
    throw std::runtime_error(std::string("normalization failed: ") + u_errorName(status));
  return out;
}

// --- long runs of marks put in order first ---------------------------------------------------

// The normalizer puts the marks after a starter in canonical order by insertion, each one
// walking back over the marks before it with a higher class: a run in the wrong order costs
// the square of its length (one cluster of 100,000 alternating marks takes seconds). Runs of
// more characters than this are decomposed and sorted first; a shorter one (at most twice as
// many marks, as no character decomposes into more than two leading marks) costs a bounded
// number of steps per mark.
constexpr std::size_t kShortMarkRun = 32;

// Sorts marks[begin, end) by class, keeping the order within a class: a counting sort, since
// the classes are bytes.
void sortByClass(std::vector<DecomposedMark>& marks, std::size_t begin, std::size_t end,
                 std::vector<DecomposedMark>& scratch) {
  std::array<std::size_t, kCombiningClasses + 1> start{};
  for (std::size_t i = begin; i < end; ++i) ++start[marks[i].combiningClass + std::size_t{1}];
  for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];
  scratch.resize(end - begin);
  for (std::size_t i = begin; i < end; ++i) scratch[start[marks[i].combiningClass]++] = marks[i];
  std::copy(scratch.begin(), scratch.end(), marks.begin() + static_cast<std::ptrdiff_t>(begin));
}

// Appends `segment` (a starter and the run of marks after it) fully decomposed, with every
// run of marks in canonical order: a stable sort by class swaps only neighbouring marks of
// different classes, so the result is equivalent to the segment under `mapping`, and every
// form built on that mapping is the same for both.
void appendOrdered(std::string_view segment, const icu::Normalizer2& decomposer, std::string& out) {
  std::vector<DecomposedMark> marks, scratch;
  // Most characters of a run are one mark of two bytes.
  constexpr std::size_t kTypicalMarkBytes = 2;
  marks.reserve(segment.size() / kTypicalMarkBytes + 1);
  for (std::size_t offset = 0; offset < segment.size();)
    appendDecomposition(decomposer, decodeUtf8(segment, offset), marks);
  for (std::size_t begin = 0; begin < marks.size();) {
    if (marks[begin].combiningClass == 0) {
      ++begin;
      continue;
    }
    std::size_t end = begin;
    while (end < marks.size() && marks[end].combiningClass != 0) ++end;
    sortByClass(marks, begin, end, scratch);
    begin = end;
  }
  for (const DecomposedMark& mark : marks) appendUtf8(out, mark.scalar);
}

// The well-formed `text` with every long run of marks (and the starter before it) decomposed
// under `mapping` and put in canonical order; empty when no run needs it.
std::string withLongMarkRunsOrdered(std::string_view text, Mapping mapping) {
  // Every mark takes two bytes or more, so a short text (most keys and names) has no long run.
  constexpr std::size_t kShortestMarkBytes = 2;
  if (text.size() <= kShortMarkRun * kShortestMarkBytes) return {};
  const auto& d = decomposer(mapping);
  std::string out;
  std::size_t copied = 0, starterBegin = 0, runLength = 0;
  const auto endRun = [&](std::size_t runEnd) {
    if (runLength > kShortMarkRun) {
      if (out.empty()) out.reserve(text.size() + text.size() / 2);
      out.append(text.substr(copied, starterBegin - copied));
      appendOrdered(text.substr(starterBegin, runEnd - starterBegin), d, out);
      copied = runEnd;
    }
    runLength = 0;
  };
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t begin = offset;
    if (startsRun(d, decodeUtf8(text, offset))) {
      endRun(begin);
      starterBegin = begin;
    } else {
      ++runLength;
    }
  }
  endRun(text.size());
  if (copied > 0) out.append(text.substr(copied));
  return out;
}

// What the normalizer is handed for `text`: the text itself, or a copy with ill-formed bytes
// repaired (each maximal subpart becomes U+FFFD, which ICU's UTF-8 entry points expect) and
// long runs of marks ordered for `form`. Every road to the normalizer passes here first.
class Handed {
 public:
  Handed(std::string_view text, Form form) : text_(text) {
    if (!isValidUtf8(text)) {
      storage_ = repairUtf8(text);
      text_ = storage_;
    }
    std::string ordered = withLongMarkRunsOrdered(text_, mappingOf(form));
    if (!ordered.empty()) {
      storage_ = std::move(ordered);
      text_ = storage_;
    }
  }
  Handed(const Handed&) = delete;
  Handed& operator=(const Handed&) = delete;
  std::string_view text() const { return text_; }
  bool isOriginal(std::string_view text) const { return text_.data() == text.data(); }

 private:
  std::string storage_;
  std::string_view text_;
};

// Whether the well-formed `text` is in `form`.
bool isInForm(std::string_view text, Form form) {
  const Handed handed(text, form);
  if (handed.isOriginal(text)) return icuIsNormalized(text, form);
  return icuIsNormalized(handed.text(), form) ? handed.text() == text
                                              : icuNormalized(handed.text(), form) == text;
}

// `text` in `form`, or nothing when it is in that form already.
std::optional<std::string> changedByForm(std::string_view text, Form form) {
  if (isAscii(text)) return std::nullopt;  // ASCII is invariant under all four forms
  const Handed handed(text, form);
  if (handed.isOriginal(text)) {
    if (icuIsNormalized(text, form)) return std::nullopt;
    return icuNormalized(text, form);
  }
  std::string normalized = icuIsNormalized(handed.text(), form)
                               ? std::string(handed.text())
                               : icuNormalized(handed.text(), form);
  if (normalized == text) return std::nullopt;
  return normalized;
}

std::string normalize(std::string_view text, Form form) {
  auto changed = changedByForm(text, form);
  return changed ? std::move(*changed) : std::string(text);
}

// The NFC form of a text, viewing the text itself when it is in NFC.
class Nfc {
 public:
  explicit Nfc(std::string_view text) : changed_(changedByForm(text, Form::nfc)), text_(text) {
    if (changed_) text_ = *changed_;
  }
  Nfc(const Nfc&) = delete;
  Nfc& operator=(const Nfc&) = delete;
  std::string_view text() const { return text_; }
  bool isSame() const { return !changed_; }

 private:
  std::optional<std::string> changed_;
  std::string_view text_;
};

// The bytes of the precomposed Hangul syllable (U+AC00 to U+D7A3, written EA B0 80 to ED 9E A3)
// that begins at `at` in `text`: 3, or 0 when none does. Each syllable decomposes into two or
// three jamo, which the collator reads the same as the syllable.
std::size_t hangulSyllableBytes(std::string_view text, std::size_t at) {
  constexpr unsigned char kFirstLead = 0xEA, kLastLead = 0xED;  // the leads of U+A000 to U+DFFF
  constexpr char32_t kFirst = 0xAC00, kLast = 0xD7A3;
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < kFirstLead || lead > kLastLead) return 0;
  std::size_t end = at;
  const char32_t scalar = decodeUtf8(text, end);
  return scalar >= kFirst && scalar <= kLast ? end - at : 0;
}

std::unique_ptr<icu::Collator> caseInsensitiveCollator(const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator)
    throw std::runtime_error(std::string("ICU collator unavailable: ") + u_errorName(status));
  collator->setStrength(icu::Collator::SECONDARY);
  return collator;
}

}  // namespace

}  // namespace internal

std::string nfc(std::string_view text) {
  return internal::normalize(text, internal::Form::nfc);
}
std::string nfd(std::string_view text) {
  return internal::normalize(text, internal::Form::nfd);
}
std::string nfkc(std::string_view text) {
  return internal::normalize(text, internal::Form::nfkc);
}
std::string nfkd(std::string_view text) {
  return internal::normalize(text, internal::Form::nfkd);
}

bool isNfc(std::string_view text) {
  if (isAscii(text)) return true;
  if (!isValidUtf8(text)) return false;  // ill-formed bytes are in no normalization form
  return internal::isInForm(text, internal::Form::nfc);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Two different NFC texts are never canonically equal, so a text in NFC is compared as is.
  const internal::Nfc first(a), second(b);
  if (first.isSame() && second.isSame()) return false;
  return first.text() == second.text();
}

int canonicalCompare(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // Byte order of UTF-8 is scalar order, so comparing NFC bytes compares scalars.
  const int c = internal::Nfc(a).text().compare(internal::Nfc(b).text());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::uint64_t canonicalHash(std::string_view text) {
  return Hasher::hashBytes(internal::Nfc(text).text());
}

CaseInsensitiveCollator::CaseInsensitiveCollator() {
  static const std::unique_ptr<icu::Collator> prototype = [] {
    const icu::Locale& current = icu::Locale::getDefault();
    const bool posix = std::string_view(current.getVariant()) == "POSIX";
    return internal::caseInsensitiveCollator(posix ? icu::Locale::getRoot() : current);
  }();
  collator_.reset(prototype->clone());
  if (!collator_) throw std::bad_alloc();
}

CaseInsensitiveCollator::CaseInsensitiveCollator(const char* locale)
    : collator_(internal::caseInsensitiveCollator(icu::Locale(locale))) {}

CaseInsensitiveCollator::~CaseInsensitiveCollator() = default;

void CaseInsensitiveCollator::prepare(std::string& text) {
  if (isAscii(text)) return;
  // A syllable is a starter that decomposes into starters alone, so the text between two
  // syllables decomposes on its own (and no ill-formed sequence runs into a syllable, whose first
  // byte continues nothing). The text is copied only once a part of it changes.
  std::optional<std::string> prepared;
  std::size_t pending = 0;  // where the text not yet decomposed begins
  const auto decomposeUpTo = [&](std::size_t end) {
    if (end == pending) return;
    const std::string_view part = std::string_view(text).substr(pending, end - pending);
    auto decomposed = internal::changedByForm(part, internal::Form::nfd);
    if (decomposed && !prepared) {
      prepared.emplace();
      prepared->reserve(text.size() + decomposed->size());
      prepared->append(text, 0, pending);
    }
    if (prepared) prepared->append(decomposed ? std::string_view(*decomposed) : part);
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t syllable = internal::hangulSyllableBytes(text, at);
    if (syllable == 0) {
      ++at;
      continue;
    }
    decomposeUpTo(at);
    if (prepared) prepared->append(text, at, syllable);
    at += syllable;
    pending = at;
  }
  if (pending == 0) {  // no syllable: the text decomposes whole
    if (auto decomposed = internal::changedByForm(text, internal::Form::nfd))
      text = std::move(*decomposed);
    return;
  }
  decomposeUpTo(text.size());
  if (prepared) text = std::move(*prepared);
}

int CaseInsensitiveCollator::compare(std::string_view a, std::string_view b) const {
  internal::count(a, internal::Form::nfd);
  internal::count(b, internal::Form::nfd);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult result =
      collator_->compareUTF8(internal::piece(a), internal::piece(b), status);
  return U_FAILURE(status) ? 0 : static_cast<int>(result);
}

}  // namespace base

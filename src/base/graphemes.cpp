#include "base/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/utf.h"

namespace base {
namespace internal {
namespace {

// In ASCII the only cluster longer than one byte is "\r\n"; everything else breaks.
std::size_t asciiClusterEnd(std::string_view text, std::size_t from) {
  if (text[from] == '\r' && from + 1 < text.size() && text[from + 1] == '\n') return from + 2;
  return from + 1;
}

struct UTextCloser {
  void operator()(UText* t) const { utext_close(t); }
};
using UTextPtr = std::unique_ptr<UText, UTextCloser>;

// Building a character break iterator loads rules; cloning the prototype is far cheaper.
// ICU iterators are not thread-safe, so every user gets its own clone.
std::unique_ptr<icu::BreakIterator> newCharacterIterator() {
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it)
      throw std::runtime_error(std::string("ICU character break iterator unavailable: ") +
                               u_errorName(status));
    return it;
  }();
  std::unique_ptr<icu::BreakIterator> clone(prototype->clone());
  if (!clone) throw std::bad_alloc();
  return clone;
}

UTextPtr openUtf8(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UTextPtr ut(utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
  if (U_FAILURE(status)) throw std::runtime_error("cannot open UTF-8 text for segmentation");
  return ut;
}

// A per-thread iterator for the one-shot functions below, so they do not clone per call.
icu::BreakIterator& threadIterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = newCharacterIterator();
  return *iterator;
}

// Calls `visit(start)` for every cluster start of `text`, in order; stops early when visit
// returns false. Boundaries are UTF-8 byte offsets (ICU's native index over UTF-8 text).
template <typename Visit>
void forEachClusterStart(std::string_view text, Visit visit) {
  if (isAscii(text)) {
    for (std::size_t i = 0; i < text.size(); i = asciiClusterEnd(text, i))
      if (!visit(i)) return;
    return;
  }
  UTextPtr ut = openUtf8(text);
  icu::BreakIterator& it = threadIterator();
  UErrorCode status = U_ZERO_ERROR;
  it.setText(ut.get(), status);
  if (U_FAILURE(status)) throw std::runtime_error("cannot segment text");
  std::size_t previous = 0;
  for (int32_t b = it.first(); b != icu::BreakIterator::DONE; b = it.next()) {
    const auto start = static_cast<std::size_t>(b);
    if (start >= text.size()) break;
    // Monotonic by contract; the check keeps a surprise from ever yielding an empty cluster.
    if (start < previous) continue;
    previous = start + 1;
    if (!visit(start)) break;
  }
  // Detach the iterator from the text before the UText (and the caller's bytes) go away.
  UErrorCode ignored = U_ZERO_ERROR;
  UTextPtr empty(utext_openUTF8(nullptr, "", 0, &ignored));
  it.setText(empty.get(), ignored);
}

}  // namespace
}  // namespace internal

std::size_t graphemeCount(std::string_view text) {
  std::size_t count = 0;
  internal::forEachClusterStart(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
  std::vector<std::size_t> boundaries;
  internal::forEachClusterStart(text, [&](std::size_t start) {
    boundaries.push_back(start);
    return true;
  });
  boundaries.push_back(text.size());
  return boundaries;
}

std::vector<std::string_view> graphemes(std::string_view text) {
  const auto bounds = graphemeBoundaries(text);
  std::vector<std::string_view> clusters;
  clusters.reserve(bounds.size() - 1);
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
    clusters.push_back(text.substr(bounds[i], bounds[i + 1] - bounds[i]));
  return clusters;
}

std::size_t graphemeOffset(std::string_view text, std::size_t index) {
  std::size_t seen = 0;
  std::size_t offset = text.size();
  internal::forEachClusterStart(text, [&](std::size_t start) {
    if (seen++ == index) {
      offset = start;
      return false;
    }
    return true;
  });
  return offset;
}

std::string_view graphemeSlice(std::string_view text, std::size_t from, std::size_t to) {
  if (to <= from) return text.substr(std::min(graphemeOffset(text, from), text.size()), 0);
  std::size_t seen = 0;
  std::size_t begin = text.size(), end = text.size();
  internal::forEachClusterStart(text, [&](std::size_t start) {
    if (seen == from) begin = start;
    if (seen == to) {
      end = start;
      return false;
    }
    ++seen;
    return true;
  });
  return text.substr(begin, end - begin);
}

// ICU state of one iterator over non-ASCII text: its own break iterator bound to its UText.
struct GraphemeIterator::Icu {
  internal::UTextPtr text;
  std::unique_ptr<icu::BreakIterator> breaks;
};

GraphemeIterator::GraphemeIterator(std::string_view text) : text_(text), ascii_(isAscii(text)) {
  if (!ascii_ && !text_.empty()) {
    auto icu = std::make_unique<Icu>();
    icu->text = internal::openUtf8(text_);
    icu->breaks = internal::newCharacterIterator();
    UErrorCode status = U_ZERO_ERROR;
    icu->breaks->setText(icu->text.get(), status);
    if (U_FAILURE(status)) throw std::runtime_error("cannot segment text");
    icu_ = std::move(icu);
  }
  end_ = text_.empty() ? 0 : findEnd(0);
}

GraphemeIterator::~GraphemeIterator() = default;

GraphemeIterator::GraphemeIterator(GraphemeIterator&& other) noexcept
    : text_(other.text_),
      start_(other.start_),
      end_(other.end_),
      ascii_(other.ascii_),
      icu_(std::move(other.icu_)) {
  other.start_ = other.end_ = other.text_.size();
}

GraphemeIterator& GraphemeIterator::operator=(GraphemeIterator&& other) noexcept {
  if (this != &other) {
    text_ = other.text_;
    start_ = other.start_;
    end_ = other.end_;
    ascii_ = other.ascii_;
    icu_ = std::move(other.icu_);
    other.start_ = other.end_ = other.text_.size();
  }
  return *this;
}

void GraphemeIterator::next() {
  if (done()) return;
  start_ = end_;
  end_ = done() ? start_ : findEnd(start_);
}

std::size_t GraphemeIterator::findEnd(std::size_t from) {
  if (ascii_) return internal::asciiClusterEnd(text_, from);
  const int32_t b = icu_->breaks->following(static_cast<int32_t>(from));
  if (b == icu::BreakIterator::DONE || static_cast<std::size_t>(b) > text_.size())
    return text_.size();
  return std::max(static_cast<std::size_t>(b), from + 1);
}

}  // namespace base

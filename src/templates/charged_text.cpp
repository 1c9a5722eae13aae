#include "templates/charged_text.h"

#include <algorithm>
#include <utility>

namespace templates::internal {

void ChargedText::reserve(std::size_t capacity) {
  if (capacity <= text_.capacity()) return;
  requireSize(capacity);
  chargeUpTo(capacity);
  text_.reserve(capacity);
  chargeUpTo(text_.capacity());
}

void ChargedText::append(std::string_view piece) {
  requireSizeSum(text_.size(), piece.size());
  const std::size_t needed = text_.size() + piece.size();
  // Doubling keeps appends amortised constant, as std::string's own growth does.
  if (needed > text_.capacity()) {
    reserve(std::max(needed, std::min(maxValueBytes(), 2 * text_.capacity())));
  }
  text_.append(piece);
}

void ChargedText::chargeUpTo(std::size_t capacity) {
  if (capacity > charged_) {
    charge_.add(capacity - charged_);
    charged_ = capacity;
  }
}

std::string ChargedText::release() {
  charge_.refundAll();
  charged_ = 0;
  return std::move(text_);
}

}  // namespace templates::internal

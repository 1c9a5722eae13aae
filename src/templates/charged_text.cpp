#include "templates/charged_text.h"

#include <algorithm>
#include <utility>

namespace templates::internal {

void ChargedText::reserve(std::size_t capacity) {
  if (capacity <= text_.capacity()) return;
  // The old buffer stays until the text is copied into the new one: both must fit at once.
  requireSize(capacity);
  chargeUpTo(capacity);
  // A fresh string takes exactly the capacity asked for (reserving on a non-empty one may
  // take twice its old capacity instead).
  std::string grown;
  grown.reserve(capacity);
  grown.append(text_);
  text_.swap(grown);
  chargeUpTo(text_.capacity());
}

void ChargedText::append(std::string_view piece) {
  const std::size_t needed = text_.size() + piece.size();
  // Past the size bound a text is refused even where its spare capacity would hold it.
  if (needed > maxValueBytes()) requireSize(needed);
  // Doubling keeps appends amortised constant, as std::string's own growth does; it stops
  // at what the budget has room for, so a text that fits is never refused for its spare.
  if (needed > text_.capacity()) {
    reserve(std::max(needed, std::min(roomBytes(), 2 * text_.capacity())));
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

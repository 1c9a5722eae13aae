#pragma once
// ChargedText: a text that grows within the memory budget of the render on this thread, for
// the render's output and every buffer a nested body renders into (macro calls, set blocks,
// call blocks, filter blocks) and every result built piece by piece (join). Its whole
// capacity is charged while it lives: growth is charged before the bytes are allocated, and
// the charge is refunded when the text is released or destroyed.
//
//   capacity  [ text ........ | spare ]   charged: capacity bytes (refunded by release())
//
//   ChargedText out;
//   out.append("hello");               // charges its first block
//   Value body(out.release());         // refunds; the value charges its string itself

#include <cstddef>
#include <string>
#include <string_view>

#include "templates/limits.h"

namespace templates::internal {

class ChargedText {
 public:
  ChargedText() = default;
  ChargedText(const ChargedText&) = delete;
  ChargedText& operator=(const ChargedText&) = delete;

  // Throws TemplateError (runtime) past maxValueBytes() or the memory budget, before
  // allocating.
  void reserve(std::size_t capacity);
  void append(std::string_view piece);
  // Appends what `write` appends to the string it is given (a description of unknown size).
  // It writes into a piece of its own, checked against the budget's room as it grows
  // (requireSize), so the text grows only by charged bytes.
  template <typename Write>
  void appendBy(Write&& write) {
    std::string piece;
    write(piece);
    append(piece);
  }
  std::size_t size() const { return text_.size(); }
  // The text, its charge refunded (whoever keeps it charges it again).
  std::string release();

 private:
  // Charges the bytes up to `capacity` not charged yet (nothing outside a render).
  void chargeUpTo(std::size_t capacity);

  std::string text_;
  HeldBytesCharge charge_;
  std::size_t charged_ = 0;  // the capacity charge_ covers
};

}  // namespace templates::internal

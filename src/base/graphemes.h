#pragma once
// Extended grapheme clusters ("characters"): counting, iterating, indexing and slicing.
//
// A character is what a reader sees as one: "e\u0301", an emoji ZWJ sequence, a flag (two
// regional indicators) and "\r\n" each count as one. Segmentation follows ICU's rules; pure
// ASCII text takes a fast path (one byte, one character, except "\r\n"). Ill-formed bytes
// are segmented as U+FFFD would be and never split a cluster boundary outside the text.
// The one-shot functions are safe from any thread; a GraphemeIterator belongs to one thread.
//
// Offsets are UTF-8 byte offsets into the string; character indices count clusters.
//
//   graphemeCount("👋🏽 café") == 6
//   graphemeSlice("héllo", 1, 3) == "él"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::size_t graphemeCount(std::string_view text);

// Byte offsets where each cluster starts, followed by text.size(): a text of n clusters gives
// n + 1 boundaries ({0} for the empty text).
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The clusters themselves, as views into `text`.
std::vector<std::string_view> graphemes(std::string_view text);

// Characters [from, to) of `text`, clamped to its length.
std::string_view graphemeSlice(std::string_view text, std::size_t from, std::size_t to);

// Byte offset of character `index` (text.size() when index >= count).
std::size_t graphemeOffset(std::string_view text, std::size_t index);

// Walks clusters one at a time without materialising all boundaries:
//   for (GraphemeIterator it(text); !it.done(); it.next()) use(it.current());
class GraphemeIterator {
 public:
  explicit GraphemeIterator(std::string_view text);
  ~GraphemeIterator();
  GraphemeIterator(GraphemeIterator&&) noexcept;
  GraphemeIterator& operator=(GraphemeIterator&&) noexcept;

  bool done() const { return start_ >= text_.size(); }
  std::string_view current() const { return text_.substr(start_, end_ - start_); }
  std::size_t offset() const { return start_; }
  void next();

 private:
  struct Icu;
  std::size_t findEnd(std::size_t from);

  std::string_view text_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ascii_ = true;
  std::unique_ptr<Icu> icu_;  // created only for non-ASCII text
};

}  // namespace base

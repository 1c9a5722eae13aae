#include "tokenizers/byte_level_scanner.h"

#include <unicode/uchar.h>

#include "base/utf.h"

namespace tokenizers::internal {
namespace {

enum class Class { space, letter, number, other };

// The pattern's classes: \s is ICU's white space, \p{L} and \p{N} general categories.
Class classify(char32_t c) {
  if (u_isUWhiteSpace(static_cast<UChar32>(c))) return Class::space;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  if (mask & U_GC_L_MASK) return Class::letter;
  if (mask & U_GC_N_MASK) return Class::number;
  return Class::other;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::vector<base::TextRange> run() {
    std::vector<base::TextRange> result;
    std::size_t position = 0;
    while (position < text_.size()) {
      const std::size_t end = matchAt(position);
      result.push_back({position, end});
      position = end;
    }
    return result;
  }

 private:
  struct Scalar {
    Class kind;
    std::size_t end;  // byte offset after the scalar
  };

  Scalar scalarAt(std::size_t offset) const {
    std::size_t next = offset;
    const char32_t c = base::decodeUtf8(text_, next);
    return {classify(c), next};
  }

  // End of the run of `kind` scalars starting at `offset`.
  std::size_t runEnd(std::size_t offset, Class kind) const {
    while (offset < text_.size()) {
      const Scalar s = scalarAt(offset);
      if (s.kind != kind) break;
      offset = s.end;
    }
    return offset;
  }

  // The contraction alternatives, tried in the pattern's order.
  std::size_t contractionEnd(std::size_t position) const {
    const std::string_view rest = text_.substr(position);
    static constexpr std::string_view kContractions[] = {"'s", "'t",  "'re", "'ve",
                                                         "'m", "'ll", "'d"};
    for (const auto contraction : kContractions) {
      if (rest.starts_with(contraction)) return position + contraction.size();
    }
    return position;
  }

  std::size_t matchAt(std::size_t position) const {
    if (text_[position] == '\'') {
      if (const std::size_t end = contractionEnd(position); end > position) return end;
    }
    const Scalar first = scalarAt(position);
    // " ?X+" for the three non-space classes: an optional ASCII space, then a run.
    if (text_[position] == ' ' && first.end < text_.size()) {
      const Scalar second = scalarAt(first.end);
      if (second.kind != Class::space) return runEnd(first.end, second.kind);
    }
    if (first.kind != Class::space) return runEnd(position, first.kind);
    // White space: "\s+(?!\S)" backs off one character when text follows the run; a run of
    // one followed by text falls to "\s+".
    const std::size_t end = runEnd(position, Class::space);
    if (end == text_.size()) return end;
    std::size_t lastStart = position;
    for (std::size_t offset = position; offset < end;) {
      lastStart = offset;
      offset = scalarAt(offset).end;
    }
    return lastStart > position ? lastStart : end;
  }

  std::string_view text_;
};

}  // namespace

std::vector<base::TextRange> byteLevelSplitRanges(std::string_view text) {
  return Scanner(text).run();
}

}  // namespace tokenizers::internal

#pragma once
// A hand-written matcher for the byte-level split pattern
//
//   's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
//
// giving exactly the successive matches the regular expression gives, without a regex engine
// on the hottest road of encoding. The alternatives together cover every character, so the
// matches tile the text. A run of white space followed by more text leaves its last character
// to the next match (" ?\p{L}+" and friends take it as their optional space):
//
//   "a  b"  ->  "a" | " " | " b"

#include <string_view>
#include <vector>

#include "base/regex.h"

namespace tokenizers::internal {

inline constexpr std::string_view kByteLevelSplitPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The ranges (UTF-8 byte offsets) of the successive matches of kByteLevelSplitPattern.
std::vector<base::TextRange> byteLevelSplitRanges(std::string_view text);

}  // namespace tokenizers::internal

#pragma once
// How a dictation's typed text follows its transcription: the smallest trailing correction
// that turns what was typed into the new text, and the joining of frozen and new text.
//
// Texts are compared character by character (grapheme clusters, canonically: "é" typed as
// one scalar equals "e" + U+0301), so a correction never splits a character.
//
//   textCorrection("Hello word", "Hello world")  == {1, "ld"}   // one Delete, then "ld"
//   joinChunks("Hello.", "How are you")          == "Hello. How are you"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillo {

struct TextCorrection {
  std::int64_t deletions = 0;  // backward deletes, one per character
  std::string insertion;       // typed after the deletes
  bool operator==(const TextCorrection&) const = default;
};

// What turns `typed` into `wanted`: delete back to the first differing character, then type
// the rest of `wanted`. Equal texts need nothing.
TextCorrection textCorrection(std::string_view typed, std::string_view wanted);

// `text` less its last `count` characters (all of it for a count beyond its length; nothing
// for 0 or less): what backward deletes leave of it.
std::string withoutLastCharacters(std::string_view text, std::int64_t count);

// `committed` and `text` joined, with one blank between them when both are non-empty and
// neither has white space at the seam.
std::string joinChunks(std::string_view committed, std::string_view text);

}  // namespace quillo

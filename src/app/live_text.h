#pragma once
// How a dictation's typed text follows its transcription: the smallest trailing correction
// that turns what was typed into the new text, the joining of frozen and new text, what the
// window lacks when a correction could not go out, and how text a window holds stands for a
// later pass's text.
//
// Texts are compared character by character (grapheme clusters, canonically: "é" typed as
// one scalar equals "e" + U+0301), so a correction never splits a character.
//
//   textCorrection("Hello word", "Hello world")  == {1, "ld"}   // one Delete, then "ld"
//   joinChunks("Hello.", "How are you")          == "Hello. How are you"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Whether a window's BackSpace may take `character` apart: it has several scalars (a letter
// with a combining accent, an emoji with a skin tone, a ZWJ sequence, an Indic syllable with its
// signs), and a window deletes one scalar of it or the whole, as it chooses, and cannot be
// asked which. A line break "\r\n" goes out as one key and is not.
bool hasSeveralScalars(std::string_view character);

// Whether `count` backward deletes take exactly the last `count` characters of `text` in every
// window: none of them has several scalars.
bool deletesExactly(std::string_view text, std::int64_t count);

// What of `wanted` a live pass types while the passes have not settled it, the window holding
// `typed`: `wanted` up to the word (a run of characters between white space) with its first
// character of several scalars beyond what the window already holds alike, from the start of
// that word or from the end of what the window holds alike, whichever comes later, and never
// less than its first `from` bytes. All of `wanted` when it has no such character there.
//
//   settledPart("", "ok 👍🏽 team", 0)        == "ok "
//   settledPart("ok 👍🏽", "ok 👍🏽 team", 0)  == "ok 👍🏽 team"   // typed alike
std::string_view settledPart(std::string_view typed, std::string_view wanted, std::size_t from);

// `committed` and `text` joined, with one blank between them when both are non-empty and
// neither has white space at the seam.
std::string joinChunks(std::string_view committed, std::string_view text);

// The number of runs of characters between white space in `text`.
std::int64_t wordCount(std::string_view text);

// What a window holding `typed` lacks of `wanted`. When `typed` is the start of `wanted`, the
// rest was never typed: it belongs at the caret (`replaced` is empty). Otherwise a correction
// was not made: the window's words `replaced` should read `text`, the span of whole words
// between the words both texts start with and those they end with. A window whose differing
// part is only white space lacks `text` there, as words never typed.
//
// A correction that reaches the window's end (no word of the window follows `replaced`) can
// carry more words than it replaces: its words take the place of the window's one for one, and
// those beyond go at the caret after them, never typed (`untypedWords` counts them; at least
// that many of its words the window never had). Between words the window holds, the whole of
// `text` is the correction.
//
//   missingText("Hello wor", "Hello world.")                     == {"", "ld."}
//   missingText("left window zero door", "left world zero door") == {"window", "world"}
//   missingText("left window zero", "left world zero door")      == {"window zero",
//                                                                    "world zero door", 1}
//   missingText("go up", "go go down call")                      == {"up", "go down call", 2}
//   missingText("left door", "left big red door")                == {"door", "big red door", 2}
//   missingText("a window zero", "a big world zero")             == {"window", "big world"}
struct MissingText {
  std::string replaced;  // the window's words to be replaced; empty: `text` goes at the caret
  std::string text;
  std::int64_t untypedWords = 0;  // the words at the end of `text` that go at the caret
  bool operator==(const MissingText&) const = default;
};
MissingText missingText(std::string_view typed, std::string_view wanted);

// Texts a window holds and texts passes hear are compared in units: the words of spaced text
// (runs of characters between white space) and each character of a script written without
// spaces (Chinese, Japanese, Thai), canonically and aligned rather than matched from the start,
// so a unit heard otherwise, put in or left out does not undo the agreement of the rest.

// How the text a window holds of some audio's text, `held`, stands for `text`, a later pass's
// text of the same audio: aligned unit by unit (a unit heard otherwise counts as held, one in
// either text only as missing from the other). A held unit unlike its counterpart stands for it
// only where both have the same neighbours' spacing (a blank before and after it in both, or in
// neither; the end of `held` counts as a blank when `heldEndsWhole`), so it never takes the
// place of the first unit of the text's next word, nor reaches across a blank `held` lacks.
// When `heldEndsWhole` (the window's last keys were not cut short), a last unit unlike its
// counterpart is taken for one heard otherwise. Else it may be a piece of a word: one that is
// the start of its counterpart was cut partway and stands for nothing (the rest goes on from
// that word, whole), and one unlike any is taken for a piece the text lacks, so no word is lost.
// The `leftovers` of `held` (byte spans: the rest of a correction whose deletes a move cut
// short) stand for nothing, and so does each unit with any of them in it: a word the correction
// began inside holds a piece of the corrected word, and the text goes on from that word, whole.
//
//   alignHeld("hello there world", "hello their world foo", true).textEnd  == 17  // " foo"
//   alignHeld("hello wor", "hello world foo", false).textEnd             == 5   // " world foo"
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const TextSpan&) const = default;
};
struct HeldAlignment {
  std::size_t heldEnd = 0;  // where the part of `held` that stands for text ends
  std::size_t textEnd = 0;  // where the part of `text` the window holds ends
  // Each stretch where `held` and the part of `text` it stands for differ: the held units
  // (`replaced`: units heard otherwise, and units that stand for nothing) and the text's units
  // in their place, each with the units alike next to it, so that it can be found: a word on
  // either side, or up to four characters of a script written without spaces. Stretches whose
  // context would meet are one.
  std::vector<MissingText> differences;
};
HeldAlignment alignHeld(std::string_view held, std::string_view text, bool heldEndsWhole,
                        const std::vector<TextSpan>& leftovers = {});

// What goes at the caret after a window's text `shown`, which ends with what the window holds
// of `text` up to `textEnd`, for the window to read on as `text` does: the rest of `text` with
// its own white space at the seam (none within a word or between characters written without
// spaces), none doubled; joined as joinChunks() joins when nothing of `text` is held.
std::string continuation(std::string_view shown, std::string_view text, std::size_t textEnd);

// The start of `text` that `previous`, the text the pass before heard of the same audio, agrees
// with: its first units alike in both, none of them the last unit of `text` (which may still
// grow), with the white space after them.
//
//   agreedPart("ok 👍🏽 te", "ok 👍🏽 team go")  == "ok 👍🏽 "
std::string_view agreedPart(std::string_view previous, std::string_view text);

// Where a window's text `typed` stays as it is when the correction to `wanted` would delete
// into a character of several scalars: the end of the unit that holds the last such character
// the correction deletes (0 when it deletes none). The characters after it have one scalar.
std::size_t keptEnd(std::string_view typed, std::string_view wanted);

}  // namespace quillo

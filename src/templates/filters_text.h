#pragma once
// Text algorithms behind the built-in string filters, on plain UTF-8 strings.
//
// The filter functions (filters_*.cpp) settle their arguments from template values and hand
// the text work to these functions, which know nothing of values. Lengths, widths and counts
// are in characters (extended grapheme clusters) unless a function says otherwise. Every
// function that can grow its input far beyond its size checks the result against the
// runtime's size limit before allocating, so a small template cannot
// ask for terabytes.
//
//   wordWrap("The quick brown fox", {.width = 10}) == "The quick\nbrown fox"
//   forceEscape("a < b") == "a &lt; b"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace templates::internal {

// "&", "<", ">", '"', "'" as "&amp;", "&lt;", "&gt;", "&#34;", "&#39;".
std::string forceEscape(std::string_view text);
// "&", "<", ">", '"' as "&amp;", "&lt;", "&gt;", "&quot;"; the apostrophe stays.
std::string attributeEscape(std::string_view text);

// Removes every "<...>" with at least one character inside, then joins the remaining words
// (split at white space and line breaks) with one space.
std::string stripTags(std::string_view text);

struct WrapOptions {
  std::int64_t width = 79;
  bool breakLongWords = true;
  std::string_view wrapString = "\n";
  bool breakOnHyphens = true;
};
// Greedy wrapping of each input line; blank lines disappear. A width below 1 with
// breakLongWords cuts words into one-character pieces (a piece can never be shorter).
std::string wordWrap(std::string_view text, const WrapOptions& options);

// The text padded with spaces on both sides to `width` characters (extra space on the
// right); the text itself when it is already that wide.
std::string center(std::string_view text, std::int64_t width);

// Every line but the first (and the first too when `first`) prefixed with `indentation`;
// lines split at line feeds that are not part of "\r\n"; empty lines only when `blank`.
std::string indent(std::string_view text, std::string_view indentation, bool first, bool blank);

// The first `length` characters, cut back to the last white space unless `killWords`,
// followed by `end`; the text unchanged when it has at most length + leeway characters.
std::string truncate(std::string_view text, std::int64_t length, bool killWords,
                     std::string_view end, std::int64_t leeway);

// Runs of characters that are neither white space nor line breaks.
std::int64_t wordCount(std::string_view text);

// Replaces occurrences of `old` scanning forward, at most `limit` of them (no limit when
// absent; a limit of 0 or less replaces nothing). An empty `old` inserts `replacement`
// before the first character and after each character.
std::string replace(std::string_view text, std::string_view old, std::string_view replacement,
                    std::optional<std::int64_t> limit);

// The first character upper-cased, the rest lower-cased (full mappings).
std::string capitalize(std::string_view text);

// Leading and trailing scalars found in `chars` removed (white space and line breaks when
// `chars` is absent).
std::string_view trim(std::string_view text, std::optional<std::string_view> chars);

// strtod in the C locale over the whole text; no leading white space.
std::optional<double> parseDouble(std::string_view text);
// The integer text rules of the int filter: prefixes 0b/0o/0x, then radix `base`, then
// decimal; the text is trimmed of white space and line breaks first.
std::optional<std::int64_t> parseIntegerText(std::string_view text, std::int64_t base);

// "1.5 kB", "1.0 MiB", "12 Bytes"; absent for a size with no such form (not finite, or an
// integer part outside int64).
std::optional<std::string> fileSize(double size, bool binary);

// Every scalar outside ASCII as "\uXXXX" (lower-case hex; two escapes beyond the BMP).
std::string escapeNonAscii(std::string_view text);
// Appends `text` as a JSON string literal (quotes included). Absent bytes are never added:
// the caller checks the text is valid UTF-8.
void appendJsonString(std::string& out, std::string_view text);

// Percent-encodes everything outside the URL query's allowed characters; in a query item's
// name or value ("&", "=", "+" and "#" are encoded too, so the pairs stay apart).
std::string percentEncodeQuery(std::string_view text, bool queryItemPart);

struct UrlizeOptions {
  std::optional<std::int64_t> trimUrlLimit;
  bool nofollow = false;
  std::optional<std::string_view> target;
  std::optional<std::string_view> rel;
  std::vector<std::string> extraSchemes;  // lower-cased
};
std::string urlize(std::string_view text, const UrlizeOptions& options);

}  // namespace templates::internal

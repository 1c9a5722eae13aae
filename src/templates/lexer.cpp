#include "templates/lexer.h"

#include <unicode/uchar.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "base/graphemes.h"
#include "base/text.h"
#include "base/utf.h"
#include "templates/limits.h"
#include "templates/template_error.h"

namespace templates {

namespace internal {
namespace {

// One quarter of the character count: templates average a few characters per token.
constexpr std::size_t kCharactersPerReservedToken = 4;
// Every tag delimiter ("{{", "%}", "{#", ...) is two characters long.
constexpr std::size_t kDelimiterLength = 2;

// Character classes of a grapheme cluster, taken from its first code point.
char32_t firstScalar(std::string_view cluster) {
  std::size_t offset = 0;
  return base::decodeUtf8(cluster, offset);
}

bool isWhitespaceCluster(std::string_view cluster) {
  return base::isWhitespace(firstScalar(cluster));
}

bool isNumericScalar(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isLetterScalar(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

bool isNumericCluster(std::string_view cluster) {
  return isNumericScalar(firstScalar(cluster));
}

bool isIdentifierCluster(std::string_view cluster) {
  if (cluster == "_") return true;
  char32_t c = firstScalar(cluster);
  return isLetterScalar(c) || isNumericScalar(c);
}

// The preprocessed text cut into characters: character i spans bytes
// [bounds[i], bounds[i + 1]) of *text.
class CharacterView {
 public:
  explicit CharacterView(std::shared_ptr<const std::string> text)
      : text_(std::move(text)), bounds_(base::graphemeBoundaries(*text_)) {}

  const std::shared_ptr<const std::string>& storage() const { return text_; }
  std::size_t count() const { return bounds_.size() - 1; }

  // Character i, or empty past the end.
  std::string_view at(std::size_t i) const {
    if (i >= count()) return {};
    return std::string_view(*text_).substr(bounds_[i], bounds_[i + 1] - bounds_[i]);
  }
  bool is(std::size_t i, char c) const {
    std::string_view character = at(i);
    return character.size() == 1 && character[0] == c;
  }
  // Characters [from, to).
  std::string_view slice(std::size_t from, std::size_t to) const {
    return std::string_view(*text_).substr(bounds_[from], bounds_[to] - bounds_[from]);
  }

  Token token(Token::Kind kind, std::size_t from, std::size_t to) const {
    return Token(kind, text_, slice(from, to), static_cast<std::int64_t>(from));
  }

 private:
  std::shared_ptr<const std::string> text_;
  std::vector<std::size_t> bounds_;
};

struct Extracted {
  Token token;
  std::size_t next;  // the character just past the token
};

std::string positionText(std::size_t position) {
  return std::to_string(position);
}

std::size_t skipWhitespace(const CharacterView& text, std::size_t at) {
  while (at < text.count() && isWhitespaceCluster(text.at(at))) ++at;
  return at;
}

// Pairs that end a run of plain text.
bool isTextStop(const CharacterView& text, std::size_t at) {
  std::string_view c = text.at(at);
  std::string_view n = text.at(at + 1);
  if (c.size() != 1 || n.size() != 1) return false;
  switch (c[0]) {
    case '{':
      return n[0] == '{' || n[0] == '%' || n[0] == '#';
    case '}':
      return n[0] == '}';
    case '%':
    case '#':
      return n[0] == '}';
    default:
      return false;
  }
}

Extracted extractTextToken(const CharacterView& text, std::size_t start) {
  std::size_t end = start;
  // A "#}" outside a comment, or a "}}" while braces of the previous tag are still open, is
  // taken by no token rule; keep it as text so the scanner always moves on.
  if (isTextStop(text, end)) end += kDelimiterLength;
  while (end < text.count() && !isTextStop(text, end)) ++end;
  return {text.token(Token::Kind::text, start, end), end};
}

Extracted extractCommentToken(const CharacterView& text, std::size_t start) {
  std::size_t contentStart = start + kDelimiterLength;
  for (std::size_t i = contentStart; i < text.count(); ++i) {
    if (text.is(i, '#') && text.is(i + 1, '}')) {
      Token token(Token::Kind::comment, text.storage(), text.slice(contentStart, i),
                  static_cast<std::int64_t>(start));
      return {std::move(token), i + kDelimiterLength};
    }
  }
  throw TemplateError::lexer("Unclosed comment at position " + positionText(start));
}

std::optional<char> escapedCharacter(std::string_view escape) {
  if (escape.size() != 1) return std::nullopt;
  switch (escape[0]) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'v':
      return '\v';
    default:
      return std::nullopt;  // any other escaped character stands for itself
  }
}

Extracted extractStringToken(const CharacterView& text, std::size_t start, char delimiter) {
  std::string value;
  bool escaped = false;
  std::size_t i = start + 1;
  while (i < text.count()) {
    std::string_view c = text.at(i);
    if (c.size() == 1 && c[0] == delimiter) {
      auto position = static_cast<std::int64_t>(start);
      Token token =
          escaped ? Token(Token::Kind::string, value, position)
                  : Token(Token::Kind::string, text.storage(), text.slice(start + 1, i), position);
      return {std::move(token), i + 1};
    }
    if (c.size() == 1 && c[0] == '\\') {
      if (i + 1 >= text.count()) break;
      std::string_view escape = text.at(i + 1);
      if (std::optional<char> control = escapedCharacter(escape)) {
        value += *control;
      } else {
        value += escape;
      }
      escaped = true;
      i += 2;
      continue;
    }
    value += c;
    ++i;
  }
  throw TemplateError::lexer("Unclosed string at position " + positionText(start));
}

Extracted extractNumberToken(const CharacterView& text, std::size_t start) {
  std::size_t end = start;
  bool sawDot = false;
  while (end < text.count()) {
    if (isNumericCluster(text.at(end))) {
      ++end;
    } else if (!sawDot && text.is(end, '.')) {
      sawDot = true;
      ++end;
    } else {
      break;
    }
  }
  return {text.token(Token::Kind::number, start, end), end};
}

Extracted extractIdentifierToken(const CharacterView& text, std::size_t start) {
  std::size_t end = start;
  while (end < text.count() && isIdentifierCluster(text.at(end))) ++end;
  std::string_view word = text.slice(start, end);
  const auto& keywords = Lexer::keywords();
  auto keyword = keywords.find(word);
  Token::Kind kind = keyword == keywords.end() ? Token::Kind::identifier : keyword->second;
  return {text.token(kind, start, end), end};
}

std::optional<Token::Kind> punctuationKind(std::string_view c) {
  if (c.size() != 1) return std::nullopt;
  switch (c[0]) {
    case '(':
      return Token::Kind::openParen;
    case ')':
      return Token::Kind::closeParen;
    case '[':
      return Token::Kind::openBracket;
    case ']':
      return Token::Kind::closeBracket;
    case '{':
      return Token::Kind::openBrace;
    case '}':
      return Token::Kind::closeBrace;
    case ',':
      return Token::Kind::comma;
    case '.':
      return Token::Kind::dot;
    case ':':
      return Token::Kind::colon;
    case '|':
      return Token::Kind::pipe;
    default:
      return std::nullopt;
  }
}

Extracted extractToken(const CharacterView& text, std::size_t at, bool inTag,
                       std::int64_t curlyBracketDepth) {
  if (at >= text.count()) {
    return {Token(Token::Kind::eof, std::string_view(), static_cast<std::int64_t>(at)), at};
  }
  std::string_view c = text.at(at);
  std::string_view n = text.at(at + 1);
  auto isPair = [&](char first, char second) {
    return c.size() == 1 && c[0] == first && n.size() == 1 && n[0] == second;
  };
  if (isPair('{', '{')) {
    return {text.token(Token::Kind::openExpression, at, at + 2), at + 2};
  }
  if (isPair('{', '%')) {
    return {text.token(Token::Kind::openStatement, at, at + 2), at + 2};
  }
  if (isPair('{', '#')) return extractCommentToken(text, at);
  if (isPair('}', '}') && curlyBracketDepth == 0) {
    return {text.token(Token::Kind::closeExpression, at, at + 2), at + 2};
  }
  if (isPair('%', '}')) {
    return {text.token(Token::Kind::closeStatement, at, at + 2), at + 2};
  }
  if (!inTag) return extractTextToken(text, at);

  if (std::optional<Token::Kind> kind = punctuationKind(c)) {
    return {text.token(*kind, at, at + 1), at + 1};
  }
  const auto& operators = Lexer::operators();
  if (!n.empty()) {
    std::string pair(c);
    pair += n;
    if (auto twoCharacter = operators.find(pair); twoCharacter != operators.end()) {
      return {text.token(twoCharacter->second, at, at + 2), at + 2};
    }
  }
  if (auto oneCharacter = operators.find(c); oneCharacter != operators.end()) {
    return {text.token(oneCharacter->second, at, at + 1), at + 1};
  }
  if (c == "'" || c == "\"") return extractStringToken(text, at, c[0]);
  if (isNumericCluster(c)) return extractNumberToken(text, at);
  if (c == "_" || isLetterScalar(firstScalar(c))) return extractIdentifierToken(text, at);
  throw TemplateError::lexer("Unexpected character '" + std::string(c) + "' at position " +
                             positionText(at));
}

// Whitespace control. Each rewrite is one left-to-right pass with no backtracking; written as
// a regular expression, the fifth, ([^{])\s*\{%-, would retry its \s* from every character of
// a long run of blanks and take time quadratic in the run's length. Whitespace here is the
// White_Space property of a code point (what \s means to the regular-expression engine), and
// "a character" in the rules below is one code point, as in a regular expression.
namespace whitespace_control {

constexpr std::size_t kMarkerLength = 3;  // "-%}", "{%-", ...

// Byte offset just past the run of whitespace that starts at `from`.
std::size_t spaceRunEnd(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    std::size_t next = from;
    if (!base::isWhitespace(base::decodeUtf8(text, next))) break;
    from = next;
  }
  return from;
}

// Start of the code point that ends at `end` (text is well-formed UTF-8).
std::size_t previousScalar(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// Byte offset where the run of whitespace that ends at `end` starts, looking back no further
// than `floor`.
std::size_t spaceRunStart(std::string_view text, std::size_t floor, std::size_t end) {
  while (end > floor) {
    std::size_t start = previousScalar(text, end);
    std::size_t next = start;
    if (!base::isWhitespace(base::decodeUtf8(text, next))) break;
    end = start;
  }
  return end;
}

// "-%}" and all whitespace after it become "%}".
std::string trimAfter(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t m; (m = text.find(marker, pos)) != std::string_view::npos;) {
    out.append(text.substr(pos, m - pos));
    out.append(marker.substr(1));
    pos = spaceRunEnd(text, m + kMarkerLength);
  }
  out.append(text.substr(pos));
  return out;
}

// A "{", whitespace, then "{%-": the whitespace becomes one blank and the dash goes, so the
// literal "{" cannot fuse with the tag.
std::string squeezeAfterBrace(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t m; (m = text.find(marker, pos)) != std::string_view::npos;) {
    std::size_t run = spaceRunStart(text, pos, m);
    if (run < m && run > pos && text[run - 1] == '{') {
      out.append(text.substr(pos, run - 1 - pos));
      out.append("{ ");
      out.append(marker.substr(0, 2));
      pos = m + kMarkerLength;
    } else {
      out.append(text.substr(pos, m + 1 - pos));
      pos = m + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

// "{%-" at the very start, after nothing but whitespace: the whitespace and the dash go.
std::string trimAtStart(std::string_view text, std::string_view marker) {
  std::size_t run = spaceRunEnd(text, 0);
  if (text.substr(run, kMarkerLength) != marker) return std::string(text);
  std::string out(marker.substr(0, 2));
  out.append(text.substr(run + kMarkerLength));
  return out;
}

// Elsewhere: one character other than "{", any whitespace, "{%-" keep only that character and
// "{%". Matches are leftmost and do not overlap: the character is the one before the whitespace
// when that is not a "{", else the first whitespace character itself.
std::string trimBefore(std::string_view text, std::string_view marker) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t m; (m = text.find(marker, pos)) != std::string_view::npos;) {
    std::size_t run = spaceRunStart(text, pos, m);
    std::size_t keptEnd = 0;  // end of the kept character, 0 when nothing matches here
    if (run > pos && text[previousScalar(text, run)] != '{') {
      keptEnd = run;
    } else if (run < m) {
      keptEnd = run;
      base::decodeUtf8(text, keptEnd);
    }
    if (keptEnd == 0) {
      out.append(text.substr(pos, m + 1 - pos));
      pos = m + 1;
      continue;
    }
    out.append(text.substr(pos, keptEnd - pos));
    out.append(marker.substr(0, 2));
    pos = m + kMarkerLength;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace whitespace_control

}  // namespace
}  // namespace internal

const std::unordered_map<std::string_view, Token::Kind>& Lexer::keywords() {
  using K = Token::Kind;
  static const std::unordered_map<std::string_view, Token::Kind> table = {
      {"if", K::if_},
      {"else", K::else_},
      {"elif", K::elif},
      {"endif", K::endif},
      {"for", K::for_},
      {"endfor", K::endfor},
      {"in", K::in},
      {"not", K::not_},
      {"and", K::and_},
      {"or", K::or_},
      {"is", K::is},
      {"set", K::set},
      {"endset", K::endset},
      {"macro", K::macro},
      {"endmacro", K::endmacro},
      {"break", K::break_},
      {"continue", K::continue_},
      {"call", K::call},
      {"endcall", K::endcall},
      {"filter", K::filter},
      {"endfilter", K::endfilter},
      {"generation", K::generation},
      {"endgeneration", K::endgeneration},
      {"true", K::boolean},
      {"false", K::boolean},
      {"True", K::boolean},
      {"False", K::boolean},
      {"null", K::null},
      {"none", K::null},
      {"None", K::null},
  };
  return table;
}

const std::unordered_map<std::string_view, Token::Kind>& Lexer::operators() {
  using K = Token::Kind;
  static const std::unordered_map<std::string_view, Token::Kind> table = {
      {"+", K::plus},         {"-", K::minus},         {"*", K::multiply}, {"/", K::divide},
      {"//", K::floorDivide}, {"**", K::power},        {"%", K::modulo},   {"~", K::concat},
      {"==", K::equal},       {"!=", K::notEqual},     {"<", K::less},     {"<=", K::lessEqual},
      {">", K::greater},      {">=", K::greaterEqual}, {"=", K::equals},   {"|", K::pipe},
  };
  return table;
}

std::string Lexer::preprocess(std::string_view source) {
  namespace wc = internal::whitespace_control;
  std::string text = base::isValidUtf8(source) ? std::string(source) : base::repairUtf8(source);
  // The eight passes, in this order, each over the whole result of the one before.
  text = wc::trimAfter(text, "-%}");
  text = wc::trimAfter(text, "-}}");
  text = wc::squeezeAfterBrace(text, "{%-");
  text = wc::trimAtStart(text, "{%-");
  text = wc::trimBefore(text, "{%-");
  text = wc::squeezeAfterBrace(text, "{{-");
  text = wc::trimAtStart(text, "{{-");
  text = wc::trimBefore(text, "{{-");
  return text;
}

std::vector<Token> Lexer::tokenize(std::string_view source) {
  // Every compile reads its text here: the bound keeps the tokens and the tree they become
  // within a bounded multiple of it.
  if (source.size() > kMaxTemplateBytes) {
    throw TemplateError::lexer("Template larger than the limit of " +
                               std::to_string(kMaxTemplateBytes) + " bytes");
  }
  internal::CharacterView text(std::make_shared<const std::string>(preprocess(source)));

  std::vector<Token> tokens;
  tokens.reserve(text.count() / internal::kCharactersPerReservedToken);
  std::size_t position = 0;
  bool inTag = false;
  std::int64_t curlyBracketDepth = 0;
  while (position < text.count()) {
    if (inTag) {
      position = internal::skipWhitespace(text, position);
      if (position >= text.count()) break;
    }
    internal::Extracted extracted =
        internal::extractToken(text, position, inTag, curlyBracketDepth);
    position = extracted.next;
    Token& token = extracted.token;
    switch (token.kind()) {
      case Token::Kind::text:
        if (token.value().empty()) continue;
        break;
      case Token::Kind::openExpression:
      case Token::Kind::openStatement:
        inTag = true;
        curlyBracketDepth = 0;
        break;
      case Token::Kind::closeExpression:
      case Token::Kind::closeStatement:
        inTag = false;
        break;
      case Token::Kind::openBrace:
        ++curlyBracketDepth;
        break;
      case Token::Kind::closeBrace:
        --curlyBracketDepth;
        break;
      default:
        break;
    }
    tokens.push_back(std::move(token));
  }
  if (tokens.empty() || tokens.back().kind() != Token::Kind::eof) {
    tokens.emplace_back(Token::Kind::eof, std::string_view(),
                        static_cast<std::int64_t>(text.count()));
  }
  return tokens;
}

}  // namespace templates

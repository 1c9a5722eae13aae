#pragma once
// Token: one lexical unit of a template (what it is, its text, where it starts).
//
// The lexer turns a template into an array of tokens that always ends with one `eof` token;
// the parser reads that array front to back and never looks at the source again.
//
// `value` is a view, not a copy: a token keeps its text's storage alive through a shared
// pointer, so the tokens of one template all point into the one preprocessed source, and
// copying a token never copies text.
//
//     storage_ ──► "ab{{ x }}"          (shared by every token of the template)
//                    ▲ ▲
//     value_   ──────┘ └─ "x"           (string_view into storage_)
//
// `position` counts user-perceived characters (grapheme clusters) of the preprocessed source
// before the token's first character. Equality compares kinds, values under canonical
// equivalence ("é" == "e\u0301") and positions; hashing is consistent with it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/hasher.h"

namespace templates {

class Token {
 public:
  // 61 kinds in declaration order; the order is the kind's identity for hashing and the order
  // of allKinds(). Names that are C++ keywords carry a trailing underscore; kindName() gives
  // the spelling without it ("and", "if", ...).
  enum class Kind : std::uint8_t {
    text,
    openExpression,
    closeExpression,
    openStatement,
    closeStatement,
    string,
    number,
    boolean,
    null,
    identifier,
    openParen,
    closeParen,
    openBracket,
    closeBracket,
    openBrace,
    closeBrace,
    comma,
    dot,
    colon,
    pipe,
    equals,
    plus,
    minus,
    multiply,
    divide,
    floorDivide,
    power,
    modulo,
    concat,
    equal,
    notEqual,
    less,
    lessEqual,
    greater,
    greaterEqual,
    and_,
    or_,
    not_,
    in,
    notIn,
    is,
    if_,
    else_,
    elif,
    endif,
    for_,
    endfor,
    set,
    endset,
    macro,
    endmacro,
    break_,
    continue_,
    call,
    endcall,
    filter,
    endfilter,
    generation,
    endgeneration,
    comment,
    eof,
  };
  static constexpr std::size_t kKindCount = static_cast<std::size_t>(Kind::eof) + 1;
  static_assert(kKindCount == 61, "the token kinds are a fixed set of 61");

  // Owns a copy of `value`.
  Token(Kind kind, std::string_view value, std::int64_t position);
  // A view into `storage`, which the token keeps alive. `value` must lie inside *storage.
  Token(Kind kind, std::shared_ptr<const std::string> storage, std::string_view value,
        std::int64_t position);

  Kind kind() const { return kind_; }
  std::string_view value() const { return value_; }
  std::int64_t position() const { return position_; }

  bool operator==(const Token& other) const;

  // Feeds the kind number, the value (canonically) and the position.
  void hash(base::Hasher& hasher) const;
  std::uint64_t hashValue() const;

 private:
  Kind kind_;
  std::shared_ptr<const std::string> storage_;
  std::string_view value_;
  std::int64_t position_;
};

using TokenKind = Token::Kind;

// The case name of a kind as written in messages and serialized forms ("openExpression",
// "and", "eof").
std::string_view kindName(Token::Kind kind);
// The kind whose case name equals `name` exactly (case-sensitive), if any.
std::optional<Token::Kind> kindNamed(std::string_view name);
// All 61 kinds in declaration order.
const std::array<Token::Kind, Token::kKindCount>& allKinds();

}  // namespace templates

template <>
struct std::hash<templates::Token> {
  std::size_t operator()(const templates::Token& token) const { return token.hashValue(); }
};

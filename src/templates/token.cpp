/*
 * Builds tokens, compares and hashes them, and converts between kinds and their spelled names. A
 * single name table, indexed by a kind's number, serves kindName() directly and is inverted once
 * into a map for kindNamed(). Tokens hold shared, constant text, so a copied token's view stays
 * valid for as long as the copy lives. Equality and hashing both treat the value canonically,
 * which keeps them consistent with each other.
 */
#include "templates/token.h"

#include <unordered_map>

#include "base/unicode.h"

namespace templates {

namespace {

// Entry i names the kind numbered i, so a new or moved kind needs the same change here. A surplus
// entry fails to compile, but a forgotten one only leaves an empty name at the end and shifts the
// names after the gap.
constexpr std::array<std::string_view, Token::kKindCount> kKindNames = {
    "text",
    "openExpression",
    "closeExpression",
    "openStatement",
    "closeStatement",
    "string",
    "number",
    "boolean",
    "null",
    "identifier",
    "openParen",
    "closeParen",
    "openBracket",
    "closeBracket",
    "openBrace",
    "closeBrace",
    "comma",
    "dot",
    "colon",
    "pipe",
    "equals",
    "plus",
    "minus",
    "multiply",
    "divide",
    "floorDivide",
    "power",
    "modulo",
    "concat",
    "equal",
    "notEqual",
    "less",
    "lessEqual",
    "greater",
    "greaterEqual",
    "and",
    "or",
    "not",
    "in",
    "notIn",
    "is",
    "if",
    "else",
    "elif",
    "endif",
    "for",
    "endfor",
    "set",
    "endset",
    "macro",
    "endmacro",
    "break",
    "continue",
    "call",
    "endcall",
    "filter",
    "endfilter",
    "generation",
    "endgeneration",
    "comment",
    "eof",
};

}  // namespace

Token::Token(Kind kind, std::string_view value, std::int64_t position)
    : kind_(kind), position_(position) {
  if (!value.empty()) {
    storage_ = std::make_shared<const std::string>(value);
    // The view must point into the token's own copy, since the caller's bytes may go away. An
    // empty value allocates nothing and leaves both members empty.
    value_ = *storage_;
  }
}

Token::Token(Kind kind, std::shared_ptr<const std::string> storage, std::string_view value,
             std::int64_t position)
    : kind_(kind), storage_(std::move(storage)), value_(value), position_(position) {}

bool Token::operator==(const Token& other) const {
  // The two integer comparisons come first, so the canonical comparison runs only when kind and
  // position already agree.
  return kind_ == other.kind_ && position_ == other.position_ &&
         base::canonicallyEqual(value_, other.value_);
}

void Token::hash(base::Hasher& hasher) const {
  hasher.combine(static_cast<std::uint64_t>(kind_));
  hasher.combine(base::canonicalHash(value_));
  hasher.combine(static_cast<std::uint64_t>(position_));
}

std::uint64_t Token::hashValue() const {
  base::Hasher hasher;
  hash(hasher);
  return hasher.finalize();
}

std::string_view kindName(Token::Kind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<Token::Kind> kindNamed(std::string_view name) {
  // Built on the first call and only read afterwards. Its keys are views of string literals, so
  // they never dangle.
  static const std::unordered_map<std::string_view, Token::Kind> byName = [] {
    std::unordered_map<std::string_view, Token::Kind> map;
    for (std::size_t i = 0; i < Token::kKindCount; ++i) {
      map.emplace(kKindNames[i], static_cast<Token::Kind>(i));
    }
    return map;
  }();
  auto found = byName.find(name);
  if (found == byName.end()) return std::nullopt;
  return found->second;
}

const std::array<Token::Kind, Token::kKindCount>& allKinds() {
  static const std::array<Token::Kind, Token::kKindCount> kinds = [] {
    std::array<Token::Kind, Token::kKindCount> all{};
    for (std::size_t i = 0; i < Token::kKindCount; ++i) all[i] = static_cast<Token::Kind>(i);
    return all;
  }();
  return kinds;
}

}  // namespace templates

/*
 * Gives expression trees their equality, hashing and freeing, and maps operators and cases to
 * their strings. Whole trees are compared and hashed by wrapping them in a TreeItem for the shared
 * tree walk, while the helpers in the internal namespace fix how texts, doubles, counts and
 * dictionaries take part. Equality and hash rules come in pairs and must change together, or equal
 * trees could hash differently. The string tables are indexed by enum value, so their order must
 * follow the enums.
 */
#include "templates/expression.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/unicode.h"
#include "templates/deferred_delete.h"
#include "templates/syntax_tree_walk.h"

namespace templates {

namespace internal {

// Has to agree with textEqual: two spellings that compare equal there must feed the same hash
// here.
void hashText(base::Hasher& hasher, std::string_view text) {
  hasher.combine(base::canonicalHash(text));
}

void hashDouble(base::Hasher& hasher, double value) {
  // -0.0 == 0.0, so both feed the pattern of +0.0.
  std::uint64_t bits = value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value);
  hasher.combine(bits);
}

void hashCount(base::Hasher& hasher, std::size_t count) {
  hasher.combine(static_cast<std::uint64_t>(count));
}

bool textEqual(std::string_view a, std::string_view b) {
  return base::canonicallyEqual(a, b);
}

// Compares pair by pair in iteration order, so {a: 1, b: 2} differs from {b: 2, a: 1}. The size
// check comes first because the loop tests only the left iterator for its end.
bool dictionariesEqual(const ExpressionDictionary& a, const ExpressionDictionary& b) {
  if (a.size() != b.size()) return false;
  auto left = a.begin();
  auto right = b.begin();
  for (; left != a.end(); ++left, ++right) {
    const auto& [leftKey, leftValue] = *left;
    const auto& [rightKey, rightValue] = *right;
    if (!textEqual(leftKey, rightKey) || !(leftValue == rightValue)) return false;
  }
  return true;
}

// The count goes in ahead of the entries so that where one dictionary ends is part of the hash.
void hashDictionary(base::Hasher& hasher, const ExpressionDictionary& dictionary) {
  hashCount(hasher, dictionary.size());
  for (const auto& [key, value] : dictionary) {
    hashText(hasher, key);
    value.hashInto(hasher);
  }
}

}  // namespace internal

// Goes through set, so a repeated name in the list collapses: a=1, a=2 leaves one entry a holding
// 2.
KeywordArguments::KeywordArguments(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

void KeywordArguments::set(std::string name, Expression value) {
  for (Entry& entry : entries_) {
    if (internal::textEqual(entry.first, name)) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

const Expression* KeywordArguments::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    if (internal::textEqual(entry.first, name)) return &entry.second;
  }
  return nullptr;
}

namespace {

constexpr std::array<std::string_view, kUnaryOpCount> kUnaryOpStrings = {"not", "-", "+", "*"};
constexpr std::array<std::string_view, kBinaryOpCount> kBinaryOpStrings = {
    "+",  "-", "*",  "/", "//", "**",  "%",  "~",  "==",
    "!=", "<", "<=", ">", ">=", "and", "or", "in", "not in"};

constexpr std::array<std::string_view, 17> kExpressionCaseNames = {
    "string", "number", "integer", "boolean", "null",   "array", "tuple",  "object", "identifier",
    "unary",  "binary", "ternary", "call",    "member", "slice", "filter", "test"};
// Catches a case added to the variant without a name. It checks the count only, so the order has
// to be kept by hand.
static_assert(kExpressionCaseNames.size() == std::variant_size_v<Expression::Variant>);

}  // namespace

bool Expression::operator==(const Expression& other) const {
  return internal::treesEqual(internal::TreeItem(*this), internal::TreeItem(other));
}

void Expression::hashInto(base::Hasher& hasher) const {
  internal::hashTree(hasher, internal::TreeItem(*this));
}

std::shared_ptr<const Expression::Cell> Expression::cellFor(Variant value) {
  // Chains make tall trees; freeing one must not recurse through its height.
  return std::shared_ptr<const Cell>(new Cell{std::move(value)}, internal::DeferredDelete<Cell>{});
}

std::uint64_t Expression::hashValue() const {
  base::Hasher hasher;
  hashInto(hasher);
  return hasher.finalize();
}

std::string_view rawValue(Expression::UnaryOp op) {
  return kUnaryOpStrings[static_cast<std::size_t>(op)];
}

std::string_view rawValue(Expression::BinaryOp op) {
  return kBinaryOpStrings[static_cast<std::size_t>(op)];
}

// The strings "-", "+" and "*" occur in both operator tables, so a caller must know from context
// whether to ask for a unary or a binary operator.
std::optional<Expression::UnaryOp> unaryOpFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kUnaryOpCount; ++i) {
    if (kUnaryOpStrings[i] == text) return static_cast<Expression::UnaryOp>(i);
  }
  return std::nullopt;
}

std::optional<Expression::BinaryOp> binaryOpFromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < kBinaryOpCount; ++i) {
    if (kBinaryOpStrings[i] == text) return static_cast<Expression::BinaryOp>(i);
  }
  return std::nullopt;
}

const std::array<Expression::UnaryOp, kUnaryOpCount>& allUnaryOps() {
  static constexpr std::array<Expression::UnaryOp, kUnaryOpCount> ops = {
      Expression::UnaryOp::not_, Expression::UnaryOp::minus, Expression::UnaryOp::plus,
      Expression::UnaryOp::splat};
  return ops;
}

const std::array<Expression::BinaryOp, kBinaryOpCount>& allBinaryOps() {
  // The enum values run from 0 without gaps, so casting each index gives the operators in
  // declaration order. The local static is filled once, on the first call.
  static const std::array<Expression::BinaryOp, kBinaryOpCount> ops = [] {
    std::array<Expression::BinaryOp, kBinaryOpCount> all{};
    for (std::size_t i = 0; i < kBinaryOpCount; ++i) all[i] = static_cast<Expression::BinaryOp>(i);
    return all;
  }();
  return ops;
}

std::string_view caseName(Expression::Kind kind) {
  return kExpressionCaseNames[static_cast<std::size_t>(kind)];
}

}  // namespace templates

#include "templates/expression.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/unicode.h"
#include "templates/deferred_delete.h"

namespace templates {

namespace internal {

void hashText(base::Hasher& hasher, std::string_view text) {
  hasher.combine(base::canonicalHash(text));
}

void hashDouble(base::Hasher& hasher, double value) {
  // -0.0 == 0.0, so both feed the pattern of +0.0.
  std::uint64_t bits = value == 0.0 ? 0 : std::bit_cast<std::uint64_t>(value);
  hasher.combine(bits);
}

void hashBool(base::Hasher& hasher, bool value) {
  const unsigned char byte = value ? 1 : 0;
  hasher.combineBytes(&byte, sizeof byte);
}

void hashCount(base::Hasher& hasher, std::size_t count) {
  hasher.combine(static_cast<std::uint64_t>(count));
}

bool textEqual(std::string_view a, std::string_view b) {
  return base::canonicallyEqual(a, b);
}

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

void hashDictionary(base::Hasher& hasher, const ExpressionDictionary& dictionary) {
  hashCount(hasher, dictionary.size());
  for (const auto& [key, value] : dictionary) {
    hashText(hasher, key);
    value.hashInto(hasher);
  }
}

namespace {

template <typename T>
void hashOptional(base::Hasher& hasher, const std::optional<T>& value) {
  hashBool(hasher, value.has_value());
  if (value) value->hashInto(hasher);
}

void hashExpressions(base::Hasher& hasher, const Expressions& expressions) {
  hashCount(hasher, expressions.size());
  for (const Expression& e : expressions) e.hashInto(hasher);
}

}  // namespace
}  // namespace internal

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

bool KeywordArguments::operator==(const KeywordArguments& other) const {
  if (size() != other.size()) return false;
  for (const Entry& entry : entries_) {
    const Expression* match = other.find(entry.first);
    if (match == nullptr || !(*match == entry.second)) return false;
  }
  return true;
}

void KeywordArguments::hashInto(base::Hasher& hasher) const {
  std::uint64_t combined = 0;
  for (const Entry& entry : entries_) {
    base::Hasher entryHasher = hasher;
    internal::hashText(entryHasher, entry.first);
    entry.second.hashInto(entryHasher);
    combined ^= entryHasher.finalize();
  }
  hasher.combine(combined);
}

namespace {

template <typename T>
bool optionalsEqual(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Payload equality, one overload per case; both sides are the same case.
struct SameCaseEqual {
  bool operator()(const Expression::String& a, const Expression::String& b) const {
    return internal::textEqual(a.value, b.value);
  }
  bool operator()(const Expression::Number& a, const Expression::Number& b) const {
    return a.value == b.value;
  }
  bool operator()(const Expression::Integer& a, const Expression::Integer& b) const {
    return a.value == b.value;
  }
  bool operator()(const Expression::Boolean& a, const Expression::Boolean& b) const {
    return a.value == b.value;
  }
  bool operator()(const Expression::Null&, const Expression::Null&) const { return true; }
  bool operator()(const Expression::Array& a, const Expression::Array& b) const {
    return a.items == b.items;
  }
  bool operator()(const Expression::Tuple& a, const Expression::Tuple& b) const {
    return a.items == b.items;
  }
  bool operator()(const Expression::Object& a, const Expression::Object& b) const {
    return internal::dictionariesEqual(a.entries, b.entries);
  }
  bool operator()(const Expression::Identifier& a, const Expression::Identifier& b) const {
    return internal::textEqual(a.name, b.name);
  }
  bool operator()(const Expression::Unary& a, const Expression::Unary& b) const {
    return a.op == b.op && a.operand == b.operand;
  }
  bool operator()(const Expression::Binary& a, const Expression::Binary& b) const {
    return a.op == b.op && a.left == b.left && a.right == b.right;
  }
  bool operator()(const Expression::Ternary& a, const Expression::Ternary& b) const {
    return a.value == b.value && a.test == b.test && optionalsEqual(a.alternate, b.alternate);
  }
  bool operator()(const Expression::Call& a, const Expression::Call& b) const {
    return a.callee == b.callee && a.arguments == b.arguments &&
           a.keywordArguments == b.keywordArguments;
  }
  bool operator()(const Expression::Member& a, const Expression::Member& b) const {
    return a.object == b.object && a.property == b.property && a.computed == b.computed;
  }
  bool operator()(const Expression::Slice& a, const Expression::Slice& b) const {
    return a.object == b.object && optionalsEqual(a.start, b.start) &&
           optionalsEqual(a.stop, b.stop) && optionalsEqual(a.step, b.step);
  }
  bool operator()(const Expression::Filter& a, const Expression::Filter& b) const {
    return a.operand == b.operand && internal::textEqual(a.name, b.name) &&
           a.arguments == b.arguments && a.keywordArguments == b.keywordArguments;
  }
  bool operator()(const Expression::Test& a, const Expression::Test& b) const {
    return a.operand == b.operand && internal::textEqual(a.name, b.name) &&
           a.arguments == b.arguments && a.negated == b.negated;
  }
  template <typename A, typename B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

struct PayloadHasher {
  base::Hasher& hasher;

  void operator()(const Expression::String& e) const { internal::hashText(hasher, e.value); }
  void operator()(const Expression::Number& e) const { internal::hashDouble(hasher, e.value); }
  void operator()(const Expression::Integer& e) const {
    hasher.combine(static_cast<std::uint64_t>(e.value));
  }
  void operator()(const Expression::Boolean& e) const { internal::hashBool(hasher, e.value); }
  void operator()(const Expression::Null&) const {}
  void operator()(const Expression::Array& e) const { internal::hashExpressions(hasher, e.items); }
  void operator()(const Expression::Tuple& e) const { internal::hashExpressions(hasher, e.items); }
  void operator()(const Expression::Object& e) const {
    internal::hashDictionary(hasher, e.entries);
  }
  void operator()(const Expression::Identifier& e) const { internal::hashText(hasher, e.name); }
  void operator()(const Expression::Unary& e) const {
    internal::hashText(hasher, rawValue(e.op));
    e.operand.hashInto(hasher);
  }
  void operator()(const Expression::Binary& e) const {
    internal::hashText(hasher, rawValue(e.op));
    e.left.hashInto(hasher);
    e.right.hashInto(hasher);
  }
  void operator()(const Expression::Ternary& e) const {
    e.value.hashInto(hasher);
    e.test.hashInto(hasher);
    internal::hashOptional(hasher, e.alternate);
  }
  void operator()(const Expression::Call& e) const {
    e.callee.hashInto(hasher);
    internal::hashExpressions(hasher, e.arguments);
    e.keywordArguments.hashInto(hasher);
  }
  void operator()(const Expression::Member& e) const {
    e.object.hashInto(hasher);
    e.property.hashInto(hasher);
    internal::hashBool(hasher, e.computed);
  }
  void operator()(const Expression::Slice& e) const {
    e.object.hashInto(hasher);
    internal::hashOptional(hasher, e.start);
    internal::hashOptional(hasher, e.stop);
    internal::hashOptional(hasher, e.step);
  }
  void operator()(const Expression::Filter& e) const {
    e.operand.hashInto(hasher);
    internal::hashText(hasher, e.name);
    internal::hashExpressions(hasher, e.arguments);
    e.keywordArguments.hashInto(hasher);
  }
  void operator()(const Expression::Test& e) const {
    e.operand.hashInto(hasher);
    internal::hashText(hasher, e.name);
    internal::hashExpressions(hasher, e.arguments);
    internal::hashBool(hasher, e.negated);
  }
};

// The height of the tallest sub-expression of a payload (0 for a leaf). Children already know
// their own heights, so this looks one level down only.
struct SubtreeHeight {
  static std::size_t of(const Expression& e) { return e.height(); }
  static std::size_t of(const std::optional<Expression>& e) { return e ? e->height() : 0; }
  static std::size_t of(const Expressions& items) {
    std::size_t tallest = 0;
    for (const Expression& e : items) tallest = std::max(tallest, e.height());
    return tallest;
  }
  static std::size_t of(const ExpressionDictionary& entries) {
    std::size_t tallest = 0;
    for (const auto& [key, value] : entries) tallest = std::max(tallest, value.height());
    return tallest;
  }
  static std::size_t of(const KeywordArguments& keywords) {
    std::size_t tallest = 0;
    for (const auto& [name, value] : keywords) tallest = std::max(tallest, value.height());
    return tallest;
  }

  std::size_t operator()(const Expression::String&) const { return 0; }
  std::size_t operator()(const Expression::Number&) const { return 0; }
  std::size_t operator()(const Expression::Integer&) const { return 0; }
  std::size_t operator()(const Expression::Boolean&) const { return 0; }
  std::size_t operator()(const Expression::Null&) const { return 0; }
  std::size_t operator()(const Expression::Identifier&) const { return 0; }
  std::size_t operator()(const Expression::Array& e) const { return of(e.items); }
  std::size_t operator()(const Expression::Tuple& e) const { return of(e.items); }
  std::size_t operator()(const Expression::Object& e) const { return of(e.entries); }
  std::size_t operator()(const Expression::Unary& e) const { return of(e.operand); }
  std::size_t operator()(const Expression::Binary& e) const {
    return std::max(of(e.left), of(e.right));
  }
  std::size_t operator()(const Expression::Ternary& e) const {
    return std::max({of(e.value), of(e.test), of(e.alternate)});
  }
  std::size_t operator()(const Expression::Call& e) const {
    return std::max({of(e.callee), of(e.arguments), of(e.keywordArguments)});
  }
  std::size_t operator()(const Expression::Member& e) const {
    return std::max(of(e.object), of(e.property));
  }
  std::size_t operator()(const Expression::Slice& e) const {
    return std::max({of(e.object), of(e.start), of(e.stop), of(e.step)});
  }
  std::size_t operator()(const Expression::Filter& e) const {
    return std::max({of(e.operand), of(e.arguments), of(e.keywordArguments)});
  }
  std::size_t operator()(const Expression::Test& e) const {
    return std::max(of(e.operand), of(e.arguments));
  }
};

constexpr std::array<std::string_view, kUnaryOpCount> kUnaryOpStrings = {"not", "-", "+", "*"};
constexpr std::array<std::string_view, kBinaryOpCount> kBinaryOpStrings = {
    "+",  "-", "*",  "/", "//", "**",  "%",  "~",  "==",
    "!=", "<", "<=", ">", ">=", "and", "or", "in", "not in"};

constexpr std::array<std::string_view, 17> kExpressionCaseNames = {
    "string", "number", "integer", "boolean", "null",   "array", "tuple",  "object", "identifier",
    "unary",  "binary", "ternary", "call",    "member", "slice", "filter", "test"};
static_assert(kExpressionCaseNames.size() == std::variant_size_v<Expression::Variant>);

}  // namespace

bool Expression::operator==(const Expression& other) const {
  // No shortcut for a shared cell: a NaN literal is unequal even to itself.
  return std::visit(SameCaseEqual{}, cell_->value, other.cell_->value);
}

void Expression::hashInto(base::Hasher& hasher) const {
  hasher.combine(static_cast<std::uint64_t>(cell_->value.index()));
  std::visit(PayloadHasher{hasher}, cell_->value);
}

std::shared_ptr<const Expression::Cell> Expression::cellFor(Variant value) {
  std::size_t height = 1 + std::visit(SubtreeHeight{}, value);
  // Chains make tall trees; freeing one must not recurse through its height.
  return std::shared_ptr<const Cell>(new Cell{std::move(value), height},
                                     internal::DeferredDelete<Cell>{});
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

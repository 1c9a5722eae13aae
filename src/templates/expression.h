#pragma once
// Expression: the expression half of a template's syntax tree.
//
// An Expression is a shared, immutable cell holding one of 17 cases and its payload. Copying
// an expression copies one pointer and shares the whole sub-tree; no operation ever changes a
// tree once built, so trees may be read from any number of threads at once.
//
//     Expression ──► shared_ptr<const Variant> ──► Binary{ add, left ──► cell, right ──► cell }
//
// The variant's index is the case number (Kind), which hashing feeds. There are no parent
// links and no source positions in the tree. A flat chain (a ~ b ~ ...) makes a tree as tall
// as the chain is long, so nothing walks a tree by recursion: freeing queues the cells
// (deferred_delete.h), comparing and hashing read it as a flat stream (syntax_tree_walk.h).
//
// Equality is structural: strings compare under canonical equivalence, doubles by IEEE-754
// (so a NaN literal equals nothing, not even a copy of itself, and 0.0 == -0.0), object
// literals in order, keyword arguments as an unordered map. Hashing feeds the case number and
// then each payload in order, consistently with equality.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/hasher.h"
#include "collections/ordered_dictionary.h"

namespace templates {

class Expression;

namespace internal {
template <typename T, typename Variant>
struct IsCaseOf : std::false_type {};
template <typename T, typename... Cases>
struct IsCaseOf<T, std::variant<Cases...>> : std::bool_constant<(std::is_same_v<T, Cases> || ...)> {
};
// True when T (after decay) is one of the alternatives of Variant.
template <typename T, typename Variant>
concept CaseOf = IsCaseOf<std::decay_t<T>, Variant>::value;
}  // namespace internal

using Expressions = std::vector<Expression>;
// Object literals and macro defaults: string keys in source order.
using ExpressionDictionary = collections::OrderedDictionary<std::string, Expression>;

class Expression {
 public:
  enum class Kind : std::uint8_t {
    string,
    number,
    integer,
    boolean,
    null,
    array,
    tuple,
    object,
    identifier,
    unary,
    binary,
    ternary,
    call,
    member,
    slice,
    filter,
    test,
  };

  // Operator strings: not_ "not", minus "-", plus "+", splat "*".
  enum class UnaryOp : std::uint8_t { not_, minus, plus, splat };
  // Operator strings "+", "-", "*", "/", "//", "**", "%", "~", "==", "!=", "<", "<=", ">", ">=",
  // "and", "or", "in", "not in".
  enum class BinaryOp : std::uint8_t {
    add,
    subtract,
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
    in,
    notIn,
  };

  // The cases, in declaration order; each is defined below the class.
  struct String;   // string literal
  struct Number;   // literal written with a decimal point
  struct Integer;  // literal written without one
  struct Boolean;
  struct Null;
  struct Array;       // [a, b]
  struct Tuple;       // (a, b), (), and comma lists of set statements
  struct Object;      // {k: v}, entries in source order
  struct Identifier;  // a variable name
  struct Unary;
  struct Binary;
  struct Ternary;  // value if test else alternate
  struct Call;     // callee(arguments, name=value)
  struct Member;   // object.name (computed false) or object[expr] (computed true)
  struct Slice;    // object[start:stop:step]
  struct Filter;   // operand | name(arguments)
  struct Test;     // operand is [not] name arguments
  using Variant =
      std::variant<String, Number, Integer, Boolean, Null, Array, Tuple, Object, Identifier, Unary,
                   Binary, Ternary, Call, Member, Slice, Filter, Test>;

  // Implicit on purpose: a case is an expression, so trees read as they are written:
  //   Expression(Expression::Binary{BinaryOp::add, Expression::Integer{1}, Expression::Integer{2}})
  template <internal::CaseOf<Variant> Case>
  Expression(Case&& payload) : cell_(makeCell(std::forward<Case>(payload))) {}

  Kind kind() const;
  const Variant& variant() const;
  template <typename Case>
  const Case* getIf() const;
  // Throws std::bad_variant_access when the expression is another case.
  template <typename Case>
  const Case& get() const;

  bool operator==(const Expression& other) const;
  void hashInto(base::Hasher& hasher) const;
  std::uint64_t hashValue() const;

 private:
  struct Cell;  // the variant; defined below the cases
  template <typename Case>
  static std::shared_ptr<const Cell> makeCell(Case&& payload);
  static std::shared_ptr<const Cell> cellFor(Variant value);

  std::shared_ptr<const Cell> cell_;
};

// Keyword arguments of calls and filters: an unordered map as far as the tree's equality and
// hashing go (they read it in canonical name order, syntax_tree_walk.h), but kept in the order
// written so that anything derived from it is deterministic. A name set
// twice keeps its first place and takes the last value. Argument lists are short, so lookups
// are a linear scan under canonical equivalence. (Declared after Expression: its inline members
// need Expression complete.)
class KeywordArguments {
 public:
  using Entry = std::pair<std::string, Expression>;

  KeywordArguments() = default;
  KeywordArguments(std::initializer_list<Entry> entries);

  void set(std::string name, Expression value);
  const Expression* find(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

struct Expression::String {
  std::string value;
};
struct Expression::Number {
  double value;
};
struct Expression::Integer {
  std::int64_t value;
};
struct Expression::Boolean {
  bool value;
};
struct Expression::Null {};
struct Expression::Array {
  Expressions items;
};
struct Expression::Tuple {
  Expressions items;
};
struct Expression::Object {
  ExpressionDictionary entries;
};
struct Expression::Identifier {
  std::string name;
};
struct Expression::Unary {
  UnaryOp op;
  Expression operand;
};
struct Expression::Binary {
  BinaryOp op;
  Expression left;
  Expression right;
};
struct Expression::Ternary {
  Expression value;
  Expression test;
  std::optional<Expression> alternate;  // absent without an else part
};
struct Expression::Call {
  Expression callee;
  Expressions arguments;
  KeywordArguments keywordArguments;
};
struct Expression::Member {
  Expression object;
  Expression property;  // an Identifier holding the name when not computed
  bool computed;
};
struct Expression::Slice {
  Expression object;
  std::optional<Expression> start;
  std::optional<Expression> stop;
  std::optional<Expression> step;
};
struct Expression::Filter {
  Expression operand;
  std::string name;
  Expressions arguments;
  KeywordArguments keywordArguments;
};
struct Expression::Test {
  Expression operand;
  std::string name;
  Expressions arguments;
  bool negated;
};

struct Expression::Cell {
  Variant value;
};

template <typename Case>
std::shared_ptr<const Expression::Cell> Expression::makeCell(Case&& payload) {
  return cellFor(Variant(std::forward<Case>(payload)));
}

template <typename Case>
const Case* Expression::getIf() const {
  return std::get_if<Case>(&cell_->value);
}
template <typename Case>
const Case& Expression::get() const {
  return std::get<Case>(cell_->value);
}
inline Expression::Kind Expression::kind() const {
  return static_cast<Kind>(cell_->value.index());
}
inline const Expression::Variant& Expression::variant() const {
  return cell_->value;
}

inline constexpr std::size_t kUnaryOpCount = 4;
inline constexpr std::size_t kBinaryOpCount = 18;

std::string_view rawValue(Expression::UnaryOp op);
std::string_view rawValue(Expression::BinaryOp op);
// The operator whose string equals `text` exactly (no trimming, no case folding).
std::optional<Expression::UnaryOp> unaryOpFromRawValue(std::string_view text);
std::optional<Expression::BinaryOp> binaryOpFromRawValue(std::string_view text);
const std::array<Expression::UnaryOp, kUnaryOpCount>& allUnaryOps();
const std::array<Expression::BinaryOp, kBinaryOpCount>& allBinaryOps();

// The case name as serialized ("string", "ternary", ...).
std::string_view caseName(Expression::Kind kind);

namespace internal {
// Shared by every tree type: the payload rules of structural equality and hashing.
void hashText(base::Hasher& hasher, std::string_view text);
void hashDouble(base::Hasher& hasher, double value);
void hashCount(base::Hasher& hasher, std::size_t count);
bool textEqual(std::string_view a, std::string_view b);
bool dictionariesEqual(const ExpressionDictionary& a, const ExpressionDictionary& b);
void hashDictionary(base::Hasher& hasher, const ExpressionDictionary& dictionary);
}  // namespace internal

}  // namespace templates

template <>
struct std::hash<templates::Expression> {
  std::size_t operator()(const templates::Expression& e) const { return e.hashValue(); }
};

#pragma once
// Equality and hashing of syntax trees without recursion.
//
// A flat chain (a ~ b ~ ..., a run of elifs) builds a tree as tall as the chain is long, and
// else bodies nest such runs inside each other, so a walk that recursed through the height
// would let the template choose how much stack it takes. Instead a tree is read as one flat
// stream of items in pre-order, expanded one cell at a time on a heap-allocated worklist:
//
//   Binary{add, a, 1}  ──►  [word case binary] [word add] [tree a] [tree 1]
//   tree a             ──►  [word case identifier] [text "a"]
//
// A sub-tree (an Expression, Statement or Node) expands into its case number and its payload
// in the order of the case's fields: words (case numbers, operators, counts, integers, flags),
// texts (compared under canonical equivalence) and doubles (compared as IEEE-754, so a NaN
// literal equals nothing), each list led by its count and each optional by a presence flag.
// Keyword arguments, which compare as an unordered map, are read in canonical name order.
// Two trees are equal when their streams match item by item, and hashing feeds the stream
// in order, so equal trees hash alike:
//
//   internal::treesEqual(TreeItem(left), TreeItem(right))
//   internal::hashTree(hasher, TreeItem(expression))
//
// Every cell a walk expands counts its items and text bytes as work on the current render
// (limits.h), so a render that compares, hashes or writes large trees over and over runs out
// of steps like any other work.

#include <cstdint>
#include <string_view>

#include "base/hasher.h"
#include "templates/expression.h"
#include "templates/node.h"

namespace templates::internal {

// One item of a tree's stream: a scalar, or a sub-tree still to expand. It points into the
// tree it was read from, which must outlive it.
class TreeItem {
 public:
  enum class Kind : std::uint8_t { word, text, number, expression, statement, node };

  explicit TreeItem(const Expression& expression) : kind_(Kind::expression), tree_(&expression) {}
  explicit TreeItem(const Statement& statement) : kind_(Kind::statement), tree_(&statement) {}
  explicit TreeItem(const Node& node) : kind_(Kind::node), tree_(&node) {}
  static TreeItem word(std::uint64_t value);
  static TreeItem text(std::string_view value);
  static TreeItem number(double value);

  Kind kind() const { return kind_; }
  bool isTree() const { return kind_ >= Kind::expression; }
  // Same scalar kind and value (texts canonically, doubles by IEEE-754).
  bool scalarEquals(const TreeItem& other) const;
  void hashScalar(base::Hasher& hasher) const;
  const Expression& expression() const { return *static_cast<const Expression*>(tree_); }
  const Statement& statement() const { return *static_cast<const Statement*>(tree_); }
  const Node& node() const { return *static_cast<const Node*>(tree_); }

 private:
  TreeItem(Kind kind) : kind_(kind) {}  // NOLINT: only for the scalar factories

  Kind kind_;
  std::uint64_t word_ = 0;
  double number_ = 0;
  std::string_view text_;
  const void* tree_ = nullptr;
};

bool treesEqual(const TreeItem& a, const TreeItem& b);
void hashTree(base::Hasher& hasher, const TreeItem& root);
// Counts the work of reading one cell of a tree (its case, payload items and text bytes) on
// the current render, as comparing and hashing count each cell they expand; a walk that
// writes a tree out calls it once per cell it writes. Throws TemplateError (runtime) once
// the render's steps are spent.
void visitCell(const TreeItem& cell);

}  // namespace templates::internal

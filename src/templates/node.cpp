/*
 * Gives Node and Statement their equality, hashing and case names. Comparison and hashing wrap the
 * object in a TreeItem and hand it to the shared tree walk, which runs in loops, so a tall tree
 * does not use up the call stack. hashValue() is hashInto() on a fresh Hasher, and the case names
 * are table lookups by the enum's number.
 */
#include "templates/node.h"

#include <array>

#include "templates/syntax_tree_walk.h"

namespace templates {

namespace {

// Indexed by Kind, so the order must follow the enum and the Variant: for_ is 3 and yields "for".
// The assertion below compares counts and would not notice two swapped names.
constexpr std::array<std::string_view, 10> kStatementCaseNames = {
    "program", "set", "if", "for", "macro", "break", "continue", "call", "filter", "generation"};
static_assert(kStatementCaseNames.size() == std::variant_size_v<Statement::Variant>);
constexpr std::array<std::string_view, 2> kLoopVarCaseNames = {"single", "tuple"};
constexpr std::array<std::string_view, 4> kNodeCaseNames = {"text", "expression", "statement",
                                                            "comment"};
static_assert(kNodeCaseNames.size() == std::variant_size_v<Node::Variant>);

}  // namespace

bool Statement::operator==(const Statement& other) const {
  return internal::treesEqual(internal::TreeItem(*this), internal::TreeItem(other));
}

void Statement::hashInto(base::Hasher& hasher) const {
  internal::hashTree(hasher, internal::TreeItem(*this));
}

std::uint64_t Statement::hashValue() const {
  base::Hasher hasher;
  hashInto(hasher);
  return hasher.finalize();
}

bool Node::operator==(const Node& other) const {
  return internal::treesEqual(internal::TreeItem(*this), internal::TreeItem(other));
}

void Node::hashInto(base::Hasher& hasher) const {
  internal::hashTree(hasher, internal::TreeItem(*this));
}

std::uint64_t Node::hashValue() const {
  base::Hasher hasher;
  hashInto(hasher);
  return hasher.finalize();
}

std::string_view caseName(Statement::Kind kind) {
  return kStatementCaseNames[static_cast<std::size_t>(kind)];
}

std::string_view caseName(Statement::LoopVar::Kind kind) {
  return kLoopVarCaseNames[static_cast<std::size_t>(kind)];
}

std::string_view caseName(Node::Kind kind) {
  return kNodeCaseNames[static_cast<std::size_t>(kind)];
}

}  // namespace templates

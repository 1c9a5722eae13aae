#include "templates/node.h"

#include <array>

namespace templates {

namespace {

void hashNodes(base::Hasher& hasher, const Nodes& nodes) {
  internal::hashCount(hasher, nodes.size());
  for (const Node& node : nodes) node.hashInto(hasher);
}

void hashNames(base::Hasher& hasher, const std::vector<std::string>& names) {
  internal::hashCount(hasher, names.size());
  for (const std::string& name : names) internal::hashText(hasher, name);
}

bool namesEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!internal::textEqual(a[i], b[i])) return false;
  }
  return true;
}

template <typename T>
bool optionalsEqual(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

void hashOptional(base::Hasher& hasher, const std::optional<Expression>& value) {
  internal::hashBool(hasher, value.has_value());
  if (value) value->hashInto(hasher);
}

struct StatementEqual {
  bool operator()(const Statement::Program& a, const Statement::Program& b) const {
    return a.body == b.body;
  }
  bool operator()(const Statement::Set& a, const Statement::Set& b) const {
    return a.target == b.target && optionalsEqual(a.value, b.value) && a.body == b.body;
  }
  bool operator()(const Statement::If& a, const Statement::If& b) const {
    return a.test == b.test && a.body == b.body && a.alternate == b.alternate;
  }
  bool operator()(const Statement::For& a, const Statement::For& b) const {
    return a.loopVar == b.loopVar && a.iterable == b.iterable && a.body == b.body &&
           a.defaultBlock == b.defaultBlock && optionalsEqual(a.test, b.test);
  }
  bool operator()(const Statement::Macro& a, const Statement::Macro& b) const {
    return internal::textEqual(a.name, b.name) && namesEqual(a.parameters, b.parameters) &&
           internal::dictionariesEqual(a.defaults, b.defaults) && a.body == b.body;
  }
  bool operator()(const Statement::Break&, const Statement::Break&) const { return true; }
  bool operator()(const Statement::Continue&, const Statement::Continue&) const { return true; }
  bool operator()(const Statement::Call& a, const Statement::Call& b) const {
    return a.callable == b.callable && optionalsEqual(a.callerArgs, b.callerArgs) &&
           a.body == b.body;
  }
  bool operator()(const Statement::Filter& a, const Statement::Filter& b) const {
    return a.filterExpr == b.filterExpr && a.body == b.body;
  }
  bool operator()(const Statement::Generation& a, const Statement::Generation& b) const {
    return a.body == b.body;
  }
  template <typename A, typename B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

struct StatementHasher {
  base::Hasher& hasher;

  void operator()(const Statement::Program& s) const { hashNodes(hasher, s.body); }
  void operator()(const Statement::Set& s) const {
    s.target.hashInto(hasher);
    hashOptional(hasher, s.value);
    hashNodes(hasher, s.body);
  }
  void operator()(const Statement::If& s) const {
    s.test.hashInto(hasher);
    hashNodes(hasher, s.body);
    hashNodes(hasher, s.alternate);
  }
  void operator()(const Statement::For& s) const {
    s.loopVar.hashInto(hasher);
    s.iterable.hashInto(hasher);
    hashNodes(hasher, s.body);
    hashNodes(hasher, s.defaultBlock);
    hashOptional(hasher, s.test);
  }
  void operator()(const Statement::Macro& s) const {
    internal::hashText(hasher, s.name);
    hashNames(hasher, s.parameters);
    internal::hashDictionary(hasher, s.defaults);
    hashNodes(hasher, s.body);
  }
  void operator()(const Statement::Break&) const {}
  void operator()(const Statement::Continue&) const {}
  void operator()(const Statement::Call& s) const {
    s.callable.hashInto(hasher);
    internal::hashBool(hasher, s.callerArgs.has_value());
    if (s.callerArgs) {
      internal::hashCount(hasher, s.callerArgs->size());
      for (const Expression& e : *s.callerArgs) e.hashInto(hasher);
    }
    hashNodes(hasher, s.body);
  }
  void operator()(const Statement::Filter& s) const {
    s.filterExpr.hashInto(hasher);
    hashNodes(hasher, s.body);
  }
  void operator()(const Statement::Generation& s) const { hashNodes(hasher, s.body); }
};

struct NodeEqual {
  bool operator()(const Node::Text& a, const Node::Text& b) const {
    return internal::textEqual(a.value, b.value);
  }
  bool operator()(const Expression& a, const Expression& b) const { return a == b; }
  bool operator()(const Statement& a, const Statement& b) const { return a == b; }
  bool operator()(const Node::Comment& a, const Node::Comment& b) const {
    return internal::textEqual(a.value, b.value);
  }
  template <typename A, typename B>
  bool operator()(const A&, const B&) const {
    return false;
  }
};

struct NodeHasher {
  base::Hasher& hasher;

  void operator()(const Node::Text& n) const { internal::hashText(hasher, n.value); }
  void operator()(const Expression& e) const { e.hashInto(hasher); }
  void operator()(const Statement& s) const { s.hashInto(hasher); }
  void operator()(const Node::Comment& n) const { internal::hashText(hasher, n.value); }
};

constexpr std::array<std::string_view, 10> kStatementCaseNames = {
    "program", "set", "if", "for", "macro", "break", "continue", "call", "filter", "generation"};
static_assert(kStatementCaseNames.size() == std::variant_size_v<Statement::Variant>);
constexpr std::array<std::string_view, 2> kLoopVarCaseNames = {"single", "tuple"};
constexpr std::array<std::string_view, 4> kNodeCaseNames = {"text", "expression", "statement",
                                                            "comment"};
static_assert(kNodeCaseNames.size() == std::variant_size_v<Node::Variant>);

}  // namespace

bool Statement::LoopVar::operator==(const LoopVar& other) const {
  if (value_.index() != other.value_.index()) return false;
  if (const auto* single = std::get_if<Single>(&value_)) {
    return internal::textEqual(single->name, std::get<Single>(other.value_).name);
  }
  return namesEqual(std::get<Tuple>(value_).names, std::get<Tuple>(other.value_).names);
}

void Statement::LoopVar::hashInto(base::Hasher& hasher) const {
  hasher.combine(static_cast<std::uint64_t>(value_.index()));
  if (const auto* single = std::get_if<Single>(&value_)) {
    internal::hashText(hasher, single->name);
  } else {
    hashNames(hasher, std::get<Tuple>(value_).names);
  }
}

bool Statement::operator==(const Statement& other) const {
  return std::visit(StatementEqual{}, *cell_, *other.cell_);
}

void Statement::hashInto(base::Hasher& hasher) const {
  hasher.combine(static_cast<std::uint64_t>(cell_->index()));
  std::visit(StatementHasher{hasher}, *cell_);
}

std::uint64_t Statement::hashValue() const {
  base::Hasher hasher;
  hashInto(hasher);
  return hasher.finalize();
}

bool Node::operator==(const Node& other) const {
  return std::visit(NodeEqual{}, *cell_, *other.cell_);
}

void Node::hashInto(base::Hasher& hasher) const {
  hasher.combine(static_cast<std::uint64_t>(cell_->index()));
  std::visit(NodeHasher{hasher}, *cell_);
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

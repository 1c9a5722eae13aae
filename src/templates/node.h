#pragma once
// Node and Statement: the template half of the syntax tree.
//
// A compiled template is a list of Nodes: literal text, output tags (an Expression), statement
// tags together with the nodes they govern, and comments. Node and Statement are shared,
// immutable cells like Expression: copying one shares the sub-tree, nothing changes a tree
// once built, and any number of threads may read it.
//
//     Node ──► cell: Statement ──► cell: If{ test, body: [Node, ...], alternate: [Node] }
//                                                                          │
//                                     an elif chain nests here ──► Node(Statement(If{...}))
//
// Equality is structural (strings by canonical equivalence, macro defaults in order); hashing
// feeds the case number and then each payload in the order of the case's fields.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/hasher.h"
#include "templates/deferred_delete.h"
#include "templates/expression.h"

namespace templates {

class Node;
using Nodes = std::vector<Node>;

class Statement {
 public:
  enum class Kind : std::uint8_t {
    program,
    set,
    if_,
    for_,
    macro,
    break_,
    continue_,
    call,
    filter,
    generation,
  };

  // The target of a for loop: one name, or names that each item is unpacked into.
  class LoopVar {
   public:
    enum class Kind : std::uint8_t { single, tuple };
    struct Single {
      std::string name;
    };
    struct Tuple {
      std::vector<std::string> names;
    };
    using Variant = std::variant<Single, Tuple>;

    LoopVar(Single single) : value_(std::move(single)) {}  // NOLINT: a case is a loop target
    LoopVar(Tuple tuple) : value_(std::move(tuple)) {}     // NOLINT

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Variant& variant() const { return value_; }
    template <typename Case>
    const Case* getIf() const {
      return std::get_if<Case>(&value_);
    }

   private:
    Variant value_;
  };

  struct Program;  // a whole node sequence; the parser never builds it
  struct Set;      // {% set target = value %} or {% set target %}body{% endset %}
  struct If;       // alternate holds the else nodes, or one node with the elif's If
  struct For;
  struct Macro;
  struct Break;
  struct Continue;
  struct Call;        // {% call(callerArgs) callable %}body{% endcall %}
  struct Filter;      // {% filter filterExpr %}body{% endfilter %}
  struct Generation;  // {% generation %}body{% endgeneration %}
  using Variant =
      std::variant<Program, Set, If, For, Macro, Break, Continue, Call, Filter, Generation>;

  // Defined below the cases: making the cell needs them complete.
  template <internal::CaseOf<Variant> Case>
  Statement(Case&& payload);  // NOLINT: a case is a statement

  Kind kind() const;
  const Variant& variant() const;
  template <typename Case>
  const Case* getIf() const;
  template <typename Case>
  const Case& get() const;

  bool operator==(const Statement& other) const;
  void hashInto(base::Hasher& hasher) const;
  std::uint64_t hashValue() const;

 private:
  std::shared_ptr<const Variant> cell_;
};

class Node {
 public:
  enum class Kind : std::uint8_t { text, expression, statement, comment };

  struct Text {
    std::string value;  // copied to the output unchanged
  };
  struct Comment {
    std::string value;  // renders nothing
  };
  using Variant = std::variant<Text, Expression, Statement, Comment>;

  template <internal::CaseOf<Variant> Case>
  Node(Case&& payload)  // NOLINT: a case is a node
      : cell_(std::make_shared<const Variant>(std::forward<Case>(payload))) {}

  Kind kind() const { return static_cast<Kind>(cell_->index()); }
  const Variant& variant() const { return *cell_; }
  template <typename Case>
  const Case* getIf() const {
    return std::get_if<Case>(cell_.get());
  }
  template <typename Case>
  const Case& get() const {
    return std::get<Case>(*cell_);
  }

  bool operator==(const Node& other) const;
  void hashInto(base::Hasher& hasher) const;
  std::uint64_t hashValue() const;

 private:
  std::shared_ptr<const Variant> cell_;
};

struct Statement::Program {
  Nodes body;
};
struct Statement::Set {
  Expression target;
  std::optional<Expression> value;  // absent in the block form
  Nodes body;                       // empty in the inline form
};
struct Statement::If {
  Expression test;
  Nodes body;
  Nodes alternate;
};
struct Statement::For {
  LoopVar loopVar;
  Expression iterable;
  Nodes body;
  Nodes defaultBlock;              // the else part; empty when there is none
  std::optional<Expression> test;  // the condition written after the iterable
};
struct Statement::Macro {
  std::string name;
  std::vector<std::string> parameters;  // every parameter, in declaration order
  ExpressionDictionary defaults;        // only the parameters that have one, in source order
  Nodes body;
};
struct Statement::Break {};
struct Statement::Continue {};
struct Statement::Call {
  Expression callable;
  std::optional<Expressions> callerArgs;  // absent without parentheses after "call"
  Nodes body;
};
struct Statement::Filter {
  Expression filterExpr;
  Nodes body;
};
struct Statement::Generation {
  Nodes body;
};

template <internal::CaseOf<Statement::Variant> Case>
Statement::Statement(Case&& payload)
    : cell_(new Variant(std::forward<Case>(payload)), internal::DeferredDelete<Variant>{}) {}
template <typename Case>
const Case* Statement::getIf() const {
  return std::get_if<Case>(cell_.get());
}
template <typename Case>
const Case& Statement::get() const {
  return std::get<Case>(*cell_);
}
inline Statement::Kind Statement::kind() const {
  return static_cast<Kind>(cell_->index());
}
inline const Statement::Variant& Statement::variant() const {
  return *cell_;
}

// Case names as serialized ("program", "if", "for", ...; "text", "expression", ...).
std::string_view caseName(Statement::Kind kind);
std::string_view caseName(Statement::LoopVar::Kind kind);
std::string_view caseName(Node::Kind kind);

}  // namespace templates

template <>
struct std::hash<templates::Node> {
  std::size_t operator()(const templates::Node& node) const { return node.hashValue(); }
};
template <>
struct std::hash<templates::Statement> {
  std::size_t operator()(const templates::Statement& s) const { return s.hashValue(); }
};

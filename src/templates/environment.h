#pragma once
// Environment: one scope of a render, a table of variables with a link to its enclosing scope.
//
//   root (globals + context) ◄── loop scope ◄── macro scope ◄── ...
//
// Lookup walks from a scope through its ancestors and yields undefined when no scope holds the
// name; assignment writes into one scope. A root scope (no parent) starts out holding every
// built-in global, which replaces an initial entry of the same name; a child holds only what
// is passed to it or assigned in it.
//
// Scopes are shared: a child keeps its parent alive, and a function value that captured a
// scope (a call block's caller) keeps that scope alive. Releasing the last reference to the
// innermost of a long chain frees the chain in a loop, never by recursion. A scope belongs to
// one thread at a time; nothing locks it.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "templates/value.h"

namespace templates {

class Environment {
 public:
  // A root scope when `parent` is null (the built-in globals are added), a child otherwise.
  static EnvironmentPtr make(EnvironmentPtr parent = nullptr, ValueDictionary initial = {});
  explicit Environment(EnvironmentPtr parent, ValueDictionary initial = {});
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  const EnvironmentPtr& parent() const { return parent_; }
  ValueDictionary& variables() { return variables_; }
  const ValueDictionary& variables() const { return variables_; }

  // The nearest binding of `name` through the ancestors, or undefined.
  Value lookup(std::string_view name) const;
  // As lookup, without a copy; nullptr when no scope holds the name.
  const Value* find(std::string_view name) const;
  // Stores in this scope's own variables (undefined is stored, not removed).
  void set(std::string name, Value value);
  // In-place update: runs body(Value&) once on this scope's own entry for `name` and returns
  // its result. A name this scope does not hold yet starts from its lookup through the
  // ancestors (undefined when none holds it), so an inherited value gains a modified local
  // copy and the ancestor keeps its own.
  template <typename Body>
  decltype(auto) update(std::string_view name, Body&& body) {
    return variables_.updateValueWithDefault(
        std::string(name), [&] { return parent_ ? parent_->lookup(name) : Value(); },
        std::forward<Body>(body));
  }
  // Updates the nearest scope that holds `name`, or creates it in the root scope.
  void setInChain(std::string_view name, Value value);

  // Flags kept for callers that set them; the engine reads neither.
  bool lstripBlocks = false;
  bool trimBlocks = false;

 private:
  EnvironmentPtr parent_;
  ValueDictionary variables_;
};

}  // namespace templates

/*
 * Implements the scope chain: a scope without a parent is seeded with the built-ins, find walks
 * outward to read a name, and setInChain walks outward to choose where a write lands.
 */
#include "templates/environment.h"

#include <utility>

#include "templates/globals.h"

namespace templates {

EnvironmentPtr Environment::make(EnvironmentPtr parent, ValueDictionary initial) {
  return std::make_shared<Environment>(std::move(parent), std::move(initial));
}

Environment::Environment(EnvironmentPtr parent, ValueDictionary initial)
    : parent_(std::move(parent)), variables_(std::move(initial)) {
  if (parent_) return;
  for (const auto& [name, function] : Globals::builtIn()) variables_.set(name, function);
}

Environment::~Environment() {
  // Unlink the ancestors one by one: each one that only this chain referenced is destroyed
  // with its own parent already detached, so no destructor recurses.
  EnvironmentPtr ancestor = std::move(parent_);
  // A use count of 1 means the local pointer is the last owner. A scope that something else still
  // holds ends the loop and keeps its own parent link intact.
  while (ancestor && ancestor.use_count() == 1) {
    EnvironmentPtr next = std::move(ancestor->parent_);
    ancestor.reset();
    ancestor = std::move(next);
  }
}

const Value* Environment::find(std::string_view name) const {
  for (const Environment* scope = this; scope; scope = scope->parent_.get()) {
    if (const Value* value = scope->variables_.find(name)) return value;
  }
  return nullptr;
}

Value Environment::lookup(std::string_view name) const {
  const Value* value = find(name);
  return value ? *value : Value();
}

void Environment::set(std::string name, Value value) {
  variables_.set(std::move(name), std::move(value));
}

void Environment::setInChain(std::string_view name, Value value) {
  // Stops at the first holder or at the root: with x held only by the parent, setInChain("x", 2)
  // on a child changes the parent's entry.
  Environment* scope = this;
  while (!scope->variables_.contains(name) && scope->parent_) scope = scope->parent_.get();
  scope->variables_.set(std::string(name), std::move(value));
}

}  // namespace templates

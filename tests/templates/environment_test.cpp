// Scopes: lookup through ancestors, local and chained assignment, globals in root scopes.

#include <gtest/gtest.h>

#include "render_helpers.h"
#include "templates/environment.h"

namespace templates {
namespace {

using namespace testing_render;

TEST(EnvironmentTest, RootScopesHoldTheGlobalsOverInitialEntries) {
  const auto root = Environment::make(nullptr, context({{"range", Value(1)}, {"x", Value(2)}}));
  EXPECT_TRUE(root->lookup("range").isFunction());
  EXPECT_EQ(root->lookup("x"), Value(2));
  const auto child = Environment::make(root, context({{"range", Value(1)}}));
  EXPECT_EQ(child->lookup("range"), Value(1));
  EXPECT_EQ(child->variables().size(), 1u);
  for (const char* name : {"raise_exception", "range", "lipsum", "dict", "cycler", "joiner",
                           "namespace", "strftime_now"}) {
    EXPECT_TRUE(root->lookup(name).isFunction()) << name;
  }
}

TEST(EnvironmentTest, LookupAndAssignment) {
  const auto root = Environment::make();
  EXPECT_TRUE(root->lookup("nowhere").isUndefined());
  root->set("a", Value(1));
  {
    const auto child = Environment::make(root);
    child->set("a", Value(2));
    EXPECT_EQ(child->lookup("a"), Value(2));
    EXPECT_EQ(root->lookup("a"), Value(1));
    child->set("hidden", Value());
    root->set("hidden", Value(3));
    EXPECT_TRUE(child->lookup("hidden").isUndefined());  // a stored undefined hides the parent's
  }
  EXPECT_EQ(root->lookup("a"), Value(1));
}

TEST(EnvironmentTest, SetInChainUpdatesTheNearestHolderOrTheRoot) {
  const auto root = Environment::make();
  const auto parent = Environment::make(root);
  const auto child = Environment::make(parent);
  const auto grandchild = Environment::make(child);
  parent->set("held", Value(1));
  grandchild->setInChain("held", Value(2));
  EXPECT_EQ(parent->lookup("held"), Value(2));
  EXPECT_FALSE(grandchild->variables().contains("held"));
  grandchild->setInChain("fresh", Value(3));
  EXPECT_TRUE(root->variables().contains("fresh"));
  EXPECT_FALSE(parent->variables().contains("fresh"));
}

// Freeing a long chain must not recurse once per scope.
TEST(EnvironmentTest, InPlaceUpdateStartsFromTheInheritedValueAndStoresLocally) {
  const auto root = Environment::make(nullptr, context({{"n", Value(1)}}));
  const auto child = Environment::make(root);
  // Inherited: the child gains a modified copy, the root keeps its own.
  const Value returned = child->update("n", [](Value& n) {
    n = n.add(Value(10));
    return n;
  });
  EXPECT_EQ(returned, Value(11));
  EXPECT_EQ(child->lookup("n"), Value(11));
  EXPECT_EQ(root->lookup("n"), Value(1));
  // Own: changed where it is, keeping its position.
  child->set("m", Value(2));
  child->update("n", [](Value& n) { n = Value(12); });
  EXPECT_EQ(child->variables().size(), 2u);
  EXPECT_EQ((*child->variables().begin()).key, "n");
  EXPECT_EQ(child->lookup("n"), Value(12));
  // Held nowhere: the body sees undefined and its result is stored locally.
  bool sawUndefined = false;
  child->update("fresh", [&](Value& v) {
    sawUndefined = v.isUndefined();
    v = Value("x");
  });
  EXPECT_TRUE(sawUndefined);
  EXPECT_EQ(child->lookup("fresh"), Value("x"));
  EXPECT_FALSE(root->variables().contains("fresh"));
}

TEST(EnvironmentTest, ReleasingALongChainDoesNotRecurse) {
  std::weak_ptr<Environment> root;
  {
    EnvironmentPtr scope = Environment::make();
    root = scope;
    for (int i = 0; i < 1'000'000; ++i) scope = Environment::make(scope);
  }
  EXPECT_TRUE(root.expired());
}

}  // namespace
}  // namespace templates

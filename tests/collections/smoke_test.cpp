/*
 * Checks that both collections keep insertion order, the dictionary also through a JSON round
 * trip.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collections/ordered_dictionary.h"
#include "collections/ordered_set.h"

namespace collections {
namespace {

TEST(Smoke, Basics) {
  OrderedSet<int> s{3, 1, 3, 2, 1};
  EXPECT_EQ(s.description(), "[3, 1, 2]");
  OrderedDictionary<std::string, int> d;
  d.set("b", 2);
  d.set("a", 1);
  EXPECT_EQ(d.description(), "[\"b\": 2, \"a\": 1]");
  nlohmann::json j = d;
  // Keys and values alternate in one array; a default nlohmann object would sort "a" before "b".
  EXPECT_EQ(j.dump(), "[\"b\",2,\"a\",1]");
  auto back = j.get<OrderedDictionary<std::string, int>>();
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace collections

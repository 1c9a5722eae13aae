/*
 * Pins down when two template syntax trees count as equal and when they hash alike. Small trees
 * made with the builder helpers are compared in pairs, each pair usually differing in one detail:
 * order, an optional part, a flag, or the way a character is encoded. Where trees are equal,
 * several tests also compare hashes, since equal values with unequal hashes would break hashed
 * lookups. Two tests stand apart: one checks that copies share storage, the other that operators
 * convert to their written form and back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "templates/tree_builders.h"

namespace templates {
namespace {

using namespace testing_trees;

// Takes expressions only, so the tests on nodes and statements spell out the same two checks
// themselves. Both expectations are non-fatal, so a failed comparison still lets the hash check
// run.
void expectEqualAndHashAlike(const Expression& a, const Expression& b) {
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
}

// An object literal keeps its written order as part of its identity, while keyword arguments of
// calls and filters match by name. The hash must ignore keyword order too, or equal calls would
// hash apart.
TEST(SyntaxTreeTest, ObjectLiteralsCompareInOrderKeywordArgumentsDoNot) {
  Expression ab = object({{"a", integer(1)}, {"b", integer(2)}});
  Expression ba = object({{"b", integer(2)}, {"a", integer(1)}});
  EXPECT_NE(ab, ba);

  Expression callAB = call(id("f"), {}, {{"a", integer(1)}, {"b", integer(2)}});
  Expression callBA = call(id("f"), {}, {{"b", integer(2)}, {"a", integer(1)}});
  expectEqualAndHashAlike(callAB, callBA);
  expectEqualAndHashAlike(filter(id("x"), "f", {}, {{"a", integer(1)}, {"b", integer(2)}}),
                          filter(id("x"), "f", {}, {{"b", integer(2)}, {"a", integer(1)}}));
  // A changed value, a missing key and no keywords at all must each make calls differ, so
  // comparing names alone or accepting a subset is not enough.
  EXPECT_NE(callAB, call(id("f"), {}, {{"a", integer(1)}, {"b", integer(3)}}));
  EXPECT_NE(callAB, call(id("f"), {}, {{"a", integer(1)}}));
  EXPECT_NE(call(id("f")), call(id("f"), {}, {{"a", integer(1)}}));
}

TEST(SyntaxTreeTest, NumbersFollowIeeeEquality) {
  // The literal's kind counts: integer 1 and floating 1.0 are different trees even though their
  // values are numerically equal.
  EXPECT_NE(integer(1), number(1.0));
  // 0.0 and -0.0 compare equal but have different bit patterns, so a hash taken over the raw bits
  // would fail here.
  expectEqualAndHashAlike(number(0.0), number(-0.0));
  Expression nan = number(std::numeric_limits<double>::quiet_NaN());
  Expression copy = nan;  // shares the cell, still unequal
  // A shortcut that calls two handles equal because they point to the same cell would break this;
  // NaN has to reach the number comparison, also when nested in an array as below.
  EXPECT_NE(nan, copy);
  EXPECT_NE(array({nan}), array({nan}));
  EXPECT_EQ(integer(-5), integer(-5));
}

TEST(SyntaxTreeTest, AbsentOptionalsDifferFromPresentNullOrEmpty) {
  EXPECT_NE(ternary(id("a"), id("b")), ternary(id("a"), id("b"), null()));
  // Equality alone does not demand different hashes; this pins that the presence of the optional
  // part goes into the hash.
  EXPECT_NE(ternary(id("a"), id("b")).hashValue(), ternary(id("a"), id("b"), null()).hashValue());
  EXPECT_NE(slice(id("x"), std::nullopt, std::nullopt, std::nullopt),
            slice(id("x"), null(), std::nullopt, std::nullopt));
  // The same 1 stands in different slice positions, so an absent part must keep its place rather
  // than being skipped.
  EXPECT_NE(slice(id("x"), std::nullopt, integer(1), std::nullopt),
            slice(id("x"), std::nullopt, std::nullopt, integer(1)));
  // An absent argument list and a present but empty one are two different statements.
  Node withoutArgs = statement(Statement::Call{call(id("m")), std::nullopt, {}});
  Node withEmptyArgs = statement(Statement::Call{call(id("m")), Expressions{}, {}});
  EXPECT_NE(withoutArgs, withEmptyArgs);
  EXPECT_NE(setNode(id("x"), std::nullopt), setNode(id("x"), null()));
}

TEST(SyntaxTreeTest, StructuralDifferences) {
  // Only the boolean differs between these two members, so leaving it out of the comparison would
  // make them equal.
  EXPECT_NE(Expression(Expression::Member{id("a"), id("b"), false}),
            Expression(Expression::Member{id("a"), id("b"), true}));
  EXPECT_NE(text("x"), comment("x"));
  // A single loop name is not the same target as a list holding that one name.
  EXPECT_NE(forNode(single("x"), id("xs"), {}), forNode(names({"x"}), id("xs"), {}));
  EXPECT_NE(test(id("x"), "odd"), test(id("x"), "odd", {}, true));
  EXPECT_NE(array({id("a")}), tuple({id("a")}));
  // Operands compare by position, even for an operator such as add.
  EXPECT_NE(binary(Op::add, id("a"), id("b")), binary(Op::add, id("b"), id("a")));
  EXPECT_NE(unary(UOp::minus, id("a")), unary(UOp::plus, id("a")));
}

TEST(SyntaxTreeTest, BreakAndContinue) {
  // These statements are built without any data, so the case itself has to tell break from
  // continue, in equality and in the hash.
  Statement breakA = Statement::Break{};
  Statement breakB = Statement::Break{};
  Statement cont = Statement::Continue{};
  EXPECT_EQ(breakA, breakB);
  EXPECT_EQ(breakA.hashValue(), breakB.hashValue());
  EXPECT_EQ(cont, Statement(Statement::Continue{}));
  EXPECT_NE(breakA, cont);
  EXPECT_NE(breakA.hashValue(), cont.hashValue());
}

TEST(SyntaxTreeTest, MacroDefaultsCompareInOrder) {
  // Defaults come in as a vector of pairs so that the caller's written order survives until each
  // is set in the dictionary.
  auto macro = [](std::vector<std::pair<std::string, Expression>> defaults) {
    ExpressionDictionary dictionary;
    for (auto& [key, value] : defaults) dictionary.set(key, value);
    return Statement(Statement::Macro{"m", {"a", "b"}, dictionary, {text("x")}});
  };
  Statement ab = macro({{"a", integer(1)}, {"b", integer(2)}});
  Statement ba = macro({{"b", integer(2)}, {"a", integer(1)}});
  // Unlike keyword arguments in a call, the same defaults in another order make a different macro.
  EXPECT_NE(ab, ba);
  EXPECT_EQ(ab, macro({{"a", integer(1)}, {"b", integer(2)}}));
  EXPECT_EQ(ab.hashValue(), macro({{"a", integer(1)}, {"b", integer(2)}}).hashValue());
}

TEST(SyntaxTreeTest, StringsCompareUnderCanonicalEquivalence) {
  // The first string holds one precomposed character, the second an e followed by a combining
  // accent. Their bytes differ, so both equality and hashing must work on a normalized form.
  expectEqualAndHashAlike(str("caf\u00e9"), str("cafe\u0301"));
  expectEqualAndHashAlike(id("\u00e9"), id("e\u0301"));
  Node a = text("\u00c5");
  Node b = text("A\u030a");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashValue(), b.hashValue());
  EXPECT_EQ(forNode(names({"\u00e9", "k"}), id("d"), {}),
            forNode(names({"e\u0301", "k"}), id("d"), {}));
}

TEST(SyntaxTreeTest, CopiesShareTheirCell) {
  Expression big = array({integer(1), integer(2), integer(3)});
  Expression copy = big;
  // Equal addresses show that copying an expression does not clone its tree; wrapping it in an
  // output node below keeps the same cell as well.
  EXPECT_EQ(&big.variant(), &copy.variant());
  Node node = output(big);
  EXPECT_EQ(&node.get<Expression>().variant(), &big.variant());
}

TEST(SyntaxTreeTest, OperatorRawValues) {
  // Fatal checks, because front() and back() below need lists that are not empty.
  ASSERT_EQ(allBinaryOps().size(), 18u);
  ASSERT_EQ(allUnaryOps().size(), 4u);
  EXPECT_EQ(allBinaryOps().front(), Op::add);
  EXPECT_EQ(allBinaryOps().back(), Op::notIn);
  EXPECT_EQ(allUnaryOps().front(), UOp::not_);
  EXPECT_EQ(allUnaryOps().back(), UOp::splat);
  // Each listed operator must come back from its own raw value, so two operators sharing one
  // spelling would fail here.
  for (Op op : allBinaryOps()) EXPECT_EQ(binaryOpFromRawValue(rawValue(op)), op);
  for (UOp op : allUnaryOps()) EXPECT_EQ(unaryOpFromRawValue(rawValue(op)), op);
  EXPECT_EQ(binaryOpFromRawValue("not in"), Op::notIn);
  EXPECT_EQ(binaryOpFromRawValue("//"), Op::floorDivide);
  EXPECT_EQ(unaryOpFromRawValue("-"), UOp::minus);
  // Near misses with doubled, missing or leading spaces, or with capitals, must give no operator:
  // the match is exact.
  for (const char* invalid : {"not  in", "notin", " not in", "NOT", "", "And", "=", "!"}) {
    EXPECT_FALSE(binaryOpFromRawValue(invalid).has_value()) << invalid;
    EXPECT_FALSE(unaryOpFromRawValue(invalid).has_value()) << invalid;
  }
}

// Compares hashes directly, because an equality check would not notice a hash that ignores the
// case or the nesting. The last pair holds the same pieces grouped as [[a], []] and [[], [a]].
TEST(SyntaxTreeTest, HashingFeedsCasesDistinctly) {
  // Same payload text, different cases: the case number keeps them apart.
  EXPECT_NE(str("a").hashValue(), id("a").hashValue());
  EXPECT_NE(text("a").hashValue(), comment("a").hashValue());
  // Array boundaries are part of the stream.
  EXPECT_NE(array({array({id("a")}), array({})}).hashValue(),
            array({array({}), array({id("a")})}).hashValue());
}

}  // namespace
}  // namespace templates

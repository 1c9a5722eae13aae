/*
 * Checks counters that form a tree: a child added with some pending units contributes its fraction
 * of them while it runs, and the whole units to its parent's completed count once it finishes. The
 * tests go from a lone counter through nested ones to many threads sharing a parent.
 */
#include "base/progress.h"

#include <gtest/gtest.h>

#include "support/comma_locale.h"

#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ProgressTest, FractionIsCompletedOverTotal) {
  auto progress = Progress::make(4);
  EXPECT_EQ(progress->fractionCompleted(), 0.0);
  progress->setCompletedUnitCount(1);
  // The fractions used here are exact in binary, so plain equality is enough.
  EXPECT_EQ(progress->fractionCompleted(), 0.25);
  EXPECT_FALSE(progress->isFinished());
  progress->setCompletedUnitCount(4);
  EXPECT_TRUE(progress->isFinished());
  EXPECT_EQ(progress->description(), "Fraction completed: 1.0000 / Completed: 4 of 4");
}

TEST(ProgressTest, DescriptionKeepsItsPointInACommaDecimalLocale) {
  const quillo_test::ScopedCommaDecimalLocale german;
  // Without a comma locale in force the check below would prove nothing.
  if (!german.active()) GTEST_SKIP() << german.failure();
  auto progress = Progress::make(8);
  progress->setCompletedUnitCount(3);
  EXPECT_EQ(progress->description(), "Fraction completed: 0.3750 / Completed: 3 of 8");
}

TEST(ProgressTest, NoTotalMeansNoFractionAndNotFinished) {
  // With no total there is nothing to divide by, so 3 completed units still read as 0.0.
  auto progress = Progress::make();
  progress->setCompletedUnitCount(3);
  EXPECT_EQ(progress->fractionCompleted(), 0.0);
  EXPECT_FALSE(progress->isFinished());
}

TEST(ProgressTest, ChildrenCountTheirPendingUnitsShareByShare) {
  auto overall = Progress::make(2);
  auto first = Progress::make(100);
  overall->addChild(first, 1);
  first->setCompletedUnitCount(50);
  // Half of the child's one unit, out of two: 0.5 / 2 = 0.25.
  EXPECT_EQ(overall->fractionCompleted(), 0.25);
  first->setCompletedUnitCount(100);
  // On finishing, the share turns into a completed unit and must stop counting as a fraction too,
  // or the parent would read 1.0 instead of 0.5.
  EXPECT_EQ(overall->completedUnitCount(), 1);
  EXPECT_EQ(overall->fractionCompleted(), 0.5);

  auto second = Progress::make(100);
  overall->addChild(second, 1);
  second->setCompletedUnitCount(50);
  // One completed unit plus half of the second: 1.5 / 2 = 0.75.
  EXPECT_EQ(overall->fractionCompleted(), 0.75);
  second->setCompletedUnitCount(100);
  EXPECT_EQ(overall->fractionCompleted(), 1.0);
  EXPECT_TRUE(overall->isFinished());
  // A finished child that moves again is not counted twice.
  second->setCompletedUnitCount(99);
  second->setCompletedUnitCount(100);
  EXPECT_EQ(overall->completedUnitCount(), 2);
}

TEST(ProgressTest, FinishingPropagatesUpwardsThroughEveryLevel) {
  auto root = Progress::make(1);
  auto middle = Progress::make(1);
  auto leaf = Progress::make(10);
  root->addChild(middle, 1);
  middle->addChild(leaf, 1);
  leaf->setCompletedUnitCount(5);
  // The leaf's 5 of 10 passes through middle's only unit to root's, so a fraction is computed
  // through all levels.
  EXPECT_EQ(root->fractionCompleted(), 0.5);
  leaf->setCompletedUnitCount(10);
  EXPECT_TRUE(middle->isFinished());
  EXPECT_TRUE(root->isFinished());
}

TEST(ProgressTest, AnAlreadyFinishedChildAddsItsUnitsAtOnce) {
  auto parent = Progress::make(3);
  auto child = Progress::make(1);
  child->setCompletedUnitCount(1);
  // The child won't change again, so adding it has to credit its 2 units right away.
  parent->addChild(child, 2);
  EXPECT_EQ(parent->completedUnitCount(), 2);
}

TEST(ProgressTest, AChildHasOneParentAndARunawayChildCountsItsUnitsOnly) {
  auto a = Progress::make(1);
  auto b = Progress::make(1);
  auto child = Progress::make(10);
  a->addChild(child, 1);
  // The second parent is ignored: the child keeps reporting to a, and b stays at 0.
  b->addChild(child, 1);
  child->setCompletedUnitCount(20);  // over its total: finishes, counts one unit
  EXPECT_TRUE(a->isFinished());
  EXPECT_EQ(b->completedUnitCount(), 0);
}

TEST(ProgressTest, ThroughputIsAnAnnotation) {
  auto progress = Progress::make(1);
  EXPECT_FALSE(progress->throughput());
  progress->setThroughput(1024.0);
  EXPECT_EQ(progress->throughput(), 1024.0);
  // Clearing goes back to absent, which differs from a throughput of zero.
  progress->setThroughput(std::nullopt);
  EXPECT_FALSE(progress->throughput());
}

TEST(ProgressTest, ConcurrentChildrenFinishTheirParentExactlyOnce) {
  constexpr int kChildren = 16;
  auto parent = Progress::make(kChildren);
  std::vector<std::jthread> workers;
  for (int i = 0; i < kChildren; ++i) {
    // Capturing by value gives each worker its own handle on the parent.
    workers.emplace_back([parent] {
      auto child = Progress::make(100);
      parent->addChild(child, 1);
      for (int step = 1; step <= 100; ++step) {
        child->setCompletedUnitCount(step);
        (void)parent->fractionCompleted();
      }
    });
  }
  // Destroying a jthread joins it, so every child has finished before the count is read. A lost
  // update would leave it below 16, a doubled one above.
  workers.clear();
  EXPECT_EQ(parent->completedUnitCount(), kChildren);
  EXPECT_TRUE(parent->isFinished());
}

}  // namespace
}  // namespace base

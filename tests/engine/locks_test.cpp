/*
 * Exercises the lock wrappers, the per-window stop flags and the identifiers that key those flags.
 * Single-threaded tests fix the return values and the release after an exception, while the
 * threaded ones check that no update is lost and that a write from another thread becomes visible.
 */
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/core/early_stop.h"
#include "engine/core/locks.h"
#include "engine/core/uuid.h"

namespace engine {
namespace {

TEST(UnfairLock, ThrowingBodyReleasesTheLock) {
  UnfairLock lock;
  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body"); }),
               std::runtime_error);
  EXPECT_EQ(lock.withLock([] { return 7; }), 7);  // would deadlock if still held
}

TEST(TranscriptionPropertyLock, ReadWriteModifyAndCopy) {
  TranscriptionPropertyLock<std::string> text("a");
  text.set("b");
  // modify hands back what the body returns, here the new length 2, so a caller can change and
  // inspect the value under one lock.
  EXPECT_EQ(text.modify([](std::string& t) {
    t += "c";
    return t.size();
  }),
            2u);
  EXPECT_EQ(text.get(), "bc");
  TranscriptionPropertyLock<std::string> copy(text);
  copy.set("other");
  EXPECT_EQ(text.get(), "bc");  // values are independent even though the lock is shared
  EXPECT_EQ(text.read([](const std::string& t) { return t.size(); }), 2u);
}

TEST(TranscriptionPropertyLock, ModifyIsOneCriticalSection) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  TranscriptionPropertyLock<long> counter(0);
  std::latch start(kThreads);  // all threads contend from the first round on
  {
    // Each jthread joins in its destructor, so the end of this scope waits for all increments
    // before the counter is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) counter.modify([](long& n) { ++n; });
      });
    }
  }
  // 8 threads times 2000 rounds is 16000; separate get and set calls could lose increments and end
  // lower.
  EXPECT_EQ(counter.get(), kThreads * kRounds);
}

TEST(EarlyStopActor, FlagsPerWindow) {
  EarlyStopActor flags;
  Uuid a = Uuid::random();
  Uuid b = Uuid::random();
  EXPECT_FALSE(flags.get(a));
  EXPECT_EQ(flags.remove(a), std::nullopt);
  flags.set(true, a);
  EXPECT_TRUE(flags.get(a));
  EXPECT_FALSE(flags.get(b));
  flags.set(false, b);
  // get returns false both for an absent window and for a stored false. Only remove tells them
  // apart: a stored false comes back as a value, an absent entry as nullopt.
  EXPECT_EQ(flags.remove(b), false);
  EXPECT_EQ(flags.remove(a), true);
  EXPECT_FALSE(flags.get(a));
  EXPECT_EQ(flags.remove(a), std::nullopt);
}

TEST(EarlyStopActor, SetFromAnotherThreadIsSeen) {
  EarlyStopActor flags;
  Uuid window = Uuid::random();
  std::jthread setter([&] { flags.set(true, window); });
  // Joining first orders the write before the read, so the check does not depend on timing.
  setter.join();
  EXPECT_TRUE(flags.get(window));
}

TEST(Uuid, RandomIdentifiersAreVersionFourAndDistinct) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid id = Uuid::random();
    std::string text = id.string();
    ASSERT_EQ(text.size(), 36u);
    // Index 14 holds the version digit. Index 19 starts the variant field, whose top two bits are
    // 10, which leaves the hex digits 8, 9, a and b.
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(std::string("89ab").find(text[19]) != std::string::npos) << text;
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(Uuid().string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace engine

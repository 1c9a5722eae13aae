#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/locked.h"
#include "base/task_group.h"

namespace base {
namespace {

TEST(TaskGroup, KeepsInputOrderAndIsolatesAFailingChild) {
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 16; ++i) {
    jobs.push_back([i]() -> int {
      if (i == 5) throw std::runtime_error("child 5 failed");
      std::this_thread::sleep_for(std::chrono::milliseconds((16 - i) % 4));
      return i * i;
    });
  }
  auto results = runTaskGroup<int>(jobs, 4);
  ASSERT_EQ(results.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    if (i == 5) {
      EXPECT_FALSE(results[i].ok());
      EXPECT_THROW(results[i].value(), std::runtime_error);
    } else {
      EXPECT_EQ(results[i].value(), i * i);
    }
  }
}

TEST(Locked, ReadModifyWriteIsOneCriticalSection) {
  Locked<long> counter{0};
  constexpr int kThreads = 8, kIncrements = 20000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kIncrements; ++i) counter.withLock([](long& n) { n = n + 1; });
      });
  }
  EXPECT_EQ(counter.get(), long{kThreads} * kIncrements);
}

}  // namespace
}  // namespace base

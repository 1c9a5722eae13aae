/*
 * Exercises the base library's concurrency primitives: task groups, cancellation, locked values,
 * executors and observables. The threaded tests write to captured locals from workers or executor
 * threads and read them only after something has ordered those accesses: a join, the end of an
 * inner block, or an empty sync on the queue. The inner blocks therefore matter. Leaving one joins
 * the std::jthread objects or destroys the executor before the expectations run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/cancellation.h"
#include "base/executor.h"
#include "base/locked.h"
#include "base/observable.h"
#include "base/task_group.h"

namespace base {
namespace {

TEST(TaskGroup, KeepsInputOrderAndIsolatesAFailingChild) {
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 16; ++i) {
    jobs.push_back([i]() -> int {
      if (i == 5) throw std::runtime_error("child 5 failed");
      // The sleeps run from 0 to 3 ms, so children finish out of index order: child 0 does not
      // sleep, child 1 sleeps 3 ms, child 2 sleeps 2 ms, child 3 sleeps 1 ms. Results stored in
      // completion order would fail the check below.
      std::this_thread::sleep_for(std::chrono::milliseconds((16 - i) % 4));
      return i * i;
    });
  }
  auto results = runTaskGroup<int>(jobs, 4);
  ASSERT_EQ(results.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    if (i == 5) {
      EXPECT_FALSE(results[i].ok());
      // The child's exception is kept in its own slot and rethrown by value() with its type
      // intact, so the other fifteen results remain readable.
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
        // The read and the write are separate steps inside the lambda, so the lock has to cover
        // the whole call. If it covered each access alone, two threads could read the same n and
        // one increment would be lost, leaving the total below 8 * 20000 = 160000.
        for (int i = 0; i < kIncrements; ++i) counter.withLock([](long& n) { n = n + 1; });
      });
  }
  EXPECT_EQ(counter.get(), long{kThreads} * kIncrements);
}

TEST(Locked, ExchangeUnderContentionHandsOutEveryValueOnce) {
  Locked<int> slot{0};
  constexpr int kThreads = 4, kPerThread = 5000;
  std::atomic<long> sumOfPrevious{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        // Each thread sums privately and touches the atomic once at its end, so the slot's lock
        // stays the only point of contention inside the loop.
        long local = 0;
        for (int i = 0; i < kPerThread; ++i)
          local += slot.withLock([](int& v) { return std::exchange(v, v + 1); });
        sumOfPrevious += local;
      });
  }
  // Here n is 4 * 5000 = 20000, so the previous values 0..19999 must add up to 199990000. A value
  // handed out twice because of a lost update changes the sum or the final slot.
  const long n = long{kThreads} * kPerThread;
  EXPECT_EQ(slot.get(), n);
  EXPECT_EQ(sumOfPrevious.load(), n * (n - 1) / 2);  // each of 0..n-1 seen exactly once
}

TEST(TaskGroup, EmptyBatchAndSingleWorker) {
  EXPECT_TRUE(runTaskGroup<int>({}).empty());
  std::vector<std::function<std::string()>> jobs{[] { return std::string("a"); },
                                                 []() -> std::string { throw 7; },
                                                 [] { return std::string("c"); }};
  // The middle job throws an int, which does not derive from std::exception, so the group has to
  // capture any thrown type. With a single worker, job 2 also shows that the worker carries on
  // after the throw.
  auto results = runTaskGroup<std::string>(jobs, 1);
  EXPECT_EQ(results[0].value(), "a");
  EXPECT_FALSE(results[1].ok());
  EXPECT_THROW(results[1].value(), int);
  EXPECT_EQ(results[2].value(), "c");
}

TEST(TaskGroup, CancelledGroupStartsNoFurtherChildren) {
  CancellationSource source;
  std::atomic<int> started{0};
  std::vector<std::function<int()>> jobs;
  for (int i = 0; i < 8; ++i)
    jobs.push_back([&, i] {
      ++started;
      // The cancel comes from inside a running child. That child is not interrupted: it still
      // returns 1, and its result is kept.
      if (i == 1) source.cancel();
      return i;
    });
  // One worker makes the starting order certain: child 0, then child 1, which cancels. Children 2
  // to 7 never run, yet each still has a result, whose value() throws CancellationError.
  auto results = runTaskGroup<int>(jobs, 1, source.token());
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(results[0].value(), 0);
  EXPECT_EQ(results[1].value(), 1);
  for (int i = 2; i < 8; ++i) EXPECT_THROW(results[i].value(), CancellationError);
}

TEST(Cancellation, TokensSeeTheSourceCancelFromAnotherThread) {
  CancellationSource source;
  const CancellationToken token = source.token();
  EXPECT_FALSE(token.isCancelled());
  EXPECT_NO_THROW(token.throwIfCancelled());
  std::atomic<int> steps{0};
  // The worker holds a token of its own, taken from the same source as the outer one, so both must
  // observe the single cancel() below.
  std::jthread worker([&, t = source.token()] {
    try {
      for (;;) {
        t.throwIfCancelled();
        ++steps;
        std::this_thread::yield();
      }
    } catch (const CancellationError& e) {
      EXPECT_STREQ(e.what(), "cancelled");
    }
  });
  while (steps.load() < 10) std::this_thread::yield();
  // By now at least ten checks have passed without throwing. The exception from the next check is
  // the worker's only way out of its loop, so join() would hang if the cancel did not reach it.
  source.cancel();
  worker.join();
  EXPECT_TRUE(token.isCancelled());
  EXPECT_TRUE(source.isCancelled());
  EXPECT_THROW(token.throwIfCancelled(), CancellationError);
  // A default-constructed token has been given no source here, and it reads as not cancelled.
  EXPECT_FALSE(CancellationToken().isCancelled());
}

TEST(SerialExecutor, RunsJobsOneAtATimeInOrderOnItsOwnThread) {
  // order and overlapped are plain variables. They rely on the jobs running one at a time, and on
  // the executor's destructor finishing them before the checks after the block.
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialExecutor queue("test.serial");
    EXPECT_EQ(queue.label(), "test.serial");
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 0; i < 200; ++i)
      queue.post([&, i] {
        // fetch_add returns the count before the addition, so a non-zero result means another job
        // was between its own add and subtract.
        if (running.fetch_add(1) != 0) overlapped = true;
        order.push_back(i);
        running.fetch_sub(1);
      });
    bool current = false;
    queue.sync([&] { current = queue.isCurrent(); });
    EXPECT_TRUE(current);
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialExecutor, DestructionRunsWhatWasPostedAndSurvivesThrowingJobs) {
  std::atomic<int> ran{0};
  {
    SerialExecutor queue;
    // The throwing job is posted first, so the fifty jobs behind it run only if the executor's
    // thread outlives the exception.
    queue.post([] { throw std::runtime_error("job failed"); });
    for (int i = 0; i < 50; ++i)
      queue.post([&] {
        // The pauses add up to at least 50 * 50 us = 2.5 ms, which makes it likely that jobs are
        // still queued when the destructor starts.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++ran;
      });
  }
  EXPECT_EQ(ran.load(), 50);
}

TEST(SerialExecutor, SyncRethrowsAndRunsInPlaceOnItsOwnThread) {
  SerialExecutor queue;
  EXPECT_THROW(queue.sync([] { throw std::logic_error("x"); }), std::logic_error);
  bool inner = false;
  queue.sync([&] { queue.sync([&] { inner = true; }); });  // would deadlock if it waited
  EXPECT_TRUE(inner);
}

TEST(Observable, DeliversCurrentValueThenEachChangeInOrder) {
  Observable<int> value{1};
  auto queue = std::make_shared<SerialExecutor>("observer");
  std::vector<int> seen;
  std::thread::id deliveredOn;
  auto sub = value.subscribe(queue, [&](const int& v) {
    seen.push_back(v);
    deliveredOn = std::this_thread::get_id();
  });
  // Subscribing delivers the current value 1, and these 99 calls add 2 to 100. That gives the 100
  // entries expected below, with seen[i] equal to i + 1.
  for (int i = 2; i <= 100; ++i) value.set(i);
  // The empty job queues behind the deliveries already posted, so its return means the handler has
  // finished with them. Without it, this thread would read seen while the queue was still
  // appending.
  queue->sync([] {});
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i + 1);
  std::thread::id queueThread;
  queue->sync([&] { queueThread = std::this_thread::get_id(); });
  EXPECT_EQ(deliveredOn, queueThread);
  EXPECT_EQ(value.get(), 100);
}

TEST(Observable, ConcurrentSettersAreSeenInTheOrderTheValueChanged) {
  Observable<int> value{0};
  auto queue = std::make_shared<SerialExecutor>();
  std::vector<int> seen;
  auto sub = value.subscribe(queue, [&](const int& v) { seen.push_back(v); });
  // Each setter increments under a lock of its own, so the sequence of values set is 1..n.
  std::mutex order;
  int next = 0;
  constexpr int kThreads = 4, kPerThread = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) {
          std::lock_guard lock(order);
          // The increment and the set share one lock. Were they apart, a thread holding 7 could
          // set it after another had set 8, and the expected sequence would no longer be known.
          value.set(++next);
        }
      });
  }
  queue->sync([] {});
  // 4 * 500 sets plus the initial 0 make 2001 deliveries, and since the values start at 0 each one
  // equals its index.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<int>(i));
}

TEST(Observable, InlineHandlersMayReadTheObservable) {
  Observable<std::string> value{"a"};
  std::vector<std::string> seen;
  // The handler calls get() in the middle of a delivery, so delivery must not hold a non-recursive
  // lock that get() also needs. The result "b/b" shows that the new value is already stored when
  // the handler runs.
  auto sub = value.subscribe(InlineExecutor::shared(),
                             [&](const std::string& v) { seen.push_back(v + "/" + value.get()); });
  value.set("b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a/a", "b/b"}));
}

TEST(Observable, DroppedSubscriptionReceivesNothingMore) {
  Observable<int> value{0};
  std::vector<int> seen;
  {
    // The subscription ends with this block, so set(2) finds no handler and seen stays at 0, 1.
    // Inline delivery happens within the calls themselves, so no sync is needed before reading
    // seen.
    auto sub = value.subscribe(InlineExecutor::shared(), [&](const int& v) { seen.push_back(v); });
    value.set(1);
  }
  value.set(2);
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  // Declared outside the block so that the subscription lives longer than the observable it came
  // from.
  Subscription outlives;
  {
    Observable<int> shortLived{5};
    outlives = shortLived.subscribe(InlineExecutor::shared(), [](const int&) {});
  }
  outlives.reset();  // the observable is gone: unsubscribing is still safe
}

}  // namespace
}  // namespace base

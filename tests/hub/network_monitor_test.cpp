/*
 * Feeds the monitor network paths by hand through a fake source and reads back whether the client
 * should work offline. The fixture gives each of its tests a fresh fake and a started monitor,
 * with the disabling variable unset. The last two tests do without it: one swaps the source of the
 * process-wide monitor and has to undo that, the other waits for the platform's real watcher.
 */
#include "hub/network_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hub/hub_api.h"
#include "hub_test_support.h"

namespace hub {
namespace {

using platform::FakeNetworkPathMonitor;
using platform::NetworkPath;
using testing::ScopedEnvironment;

NetworkPath path(NetworkPath::Status status, bool expensive = false, bool constrained = false) {
  NetworkPath result;
  result.status = status;
  result.isExpensive = expensive;
  result.isConstrained = constrained;
  return result;
}

class NetworkMonitorTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the variable is unset before the
  // monitor exists and restored only after it is gone.
  ScopedEnvironment monitorSwitch{"CI_DISABLE_NETWORK_MONITOR", std::nullopt};
  std::shared_ptr<FakeNetworkPathMonitor> fake = std::make_shared<FakeNetworkPathMonitor>();
  std::shared_ptr<NetworkMonitor> monitor = NetworkMonitor::make(fake);
};

TEST_F(NetworkMonitorTest, StaysOnlineUntilAPathArrives) {
  EXPECT_EQ(fake->startCount(), 1);
  EXPECT_FALSE(monitor->state().shouldUseOfflineMode());
}

TEST_F(NetworkMonitorTest, AnUnsatisfiedPathMeansOfflineUnlessTheSwitchIsExactlyOne) {
  for (auto status : {NetworkPath::Status::unsatisfied, NetworkPath::Status::requiresConnection}) {
    fake->deliver(path(status));
    EXPECT_TRUE(monitor->state().shouldUseOfflineMode());
  }
  // The requiresConnection path delivered last still stands here. These near misses of "1" must
  // leave it in force, so the value is neither trimmed nor read as a number or a boolean.
  for (const char* value : {"true", "yes", " 1", "01", "1 "}) {
    ScopedEnvironment notQuite("CI_DISABLE_NETWORK_MONITOR", value);
    EXPECT_TRUE(monitor->state().shouldUseOfflineMode()) << value;
  }
  // No path is delivered after the switch is set, yet the answer flips: the variable is read when
  // the question is asked, not when the monitor is made.
  ScopedEnvironment off("CI_DISABLE_NETWORK_MONITOR", "1");
  EXPECT_FALSE(monitor->state().shouldUseOfflineMode());
}

TEST_F(NetworkMonitorTest, CostFlagsAreRecordedButDoNotDecide) {
  fake->deliver(path(NetworkPath::Status::satisfied, true, true));
  EXPECT_TRUE(monitor->state().isConnected());
  EXPECT_TRUE(monitor->state().isExpensive());
  EXPECT_TRUE(monitor->state().isConstrained());
  EXPECT_FALSE(monitor->state().shouldUseOfflineMode());
}

TEST_F(NetworkMonitorTest, UpdatesAfterTheMonitorIsGoneAreIgnoredAndItCancelsItsWatcher) {
  // The copy outlives the monitor. It must not keep the monitor alive, or the reset below would
  // not lead to the cancel.
  const auto handler = fake->currentHandler();
  monitor.reset();
  EXPECT_TRUE(fake->isCancelled());
  ASSERT_TRUE(handler);
  handler(path(NetworkPath::Status::unsatisfied));  // reaches nothing, touches nothing
}

TEST_F(NetworkMonitorTest, StartingAgainKeepsTheNewestHandler) {
  monitor->startMonitoring();
  EXPECT_EQ(fake->startCount(), 2);
  fake->deliver(path(NetworkPath::Status::unsatisfied));
  EXPECT_TRUE(monitor->state().shouldUseOfflineMode());
}

TEST(SharedNetworkMonitorTest, EveryClientStartsTheSharedMonitorAndOnlyItDecides) {
  ScopedEnvironment monitorSwitch("CI_DISABLE_NETWORK_MONITOR", std::nullopt);
  auto fake = std::make_shared<FakeNetworkPathMonitor>();
  NetworkMonitor::shared().setPathMonitor(fake);
  // Read after the fake is installed, so that only the start caused by constructing HubApi is
  // counted.
  const int starts = fake->startCount();
  HubApi api;
  EXPECT_EQ(fake->startCount(), starts + 1);
  ASSERT_TRUE(api.networkMonitor);
  EXPECT_NE(api.networkMonitor.get(), &NetworkMonitor::shared());

  fake->deliver(path(NetworkPath::Status::unsatisfied));
  EXPECT_TRUE(NetworkMonitor::shared().state().shouldUseOfflineMode());
  EXPECT_FALSE(api.networkMonitor->state().shouldUseOfflineMode());
  // The shared monitor outlives this test. A new source brings it back to online, so the
  // unsatisfied path does not leak into later tests.
  NetworkMonitor::shared().setPathMonitor(std::make_shared<FakeNetworkPathMonitor>());
  EXPECT_FALSE(NetworkMonitor::shared().state().shouldUseOfflineMode());
}

TEST(SystemNetworkPathMonitorTest, ReportsThePathOnceStartedAndStopsOnCancel) {
  auto monitor = platform::makeSystemNetworkPathMonitor("test.NetworkMonitor");
  std::mutex mutex;
  std::condition_variable delivered;
  int paths = 0;
  monitor->setUpdateHandler([&](const NetworkPath&) {
    std::lock_guard lock(mutex);
    ++paths;
    delivered.notify_all();
  });
  monitor->start();
  monitor->start();  // a second start leaves it running
  {
    std::unique_lock lock(mutex);
    // The predicate also covers a path that came before the wait began. If none comes within ten
    // seconds the wait ends and the count of 0 fails below.
    delivered.wait_for(lock, std::chrono::seconds(10), [&] { return paths > 0; });
    EXPECT_EQ(paths, 1);
  }
  // The monitor is declared first and so destroyed last, after the mutex, condition and counter
  // its handler refers to. The cancel therefore comes while they still exist.
  monitor->cancel();
}

}  // namespace
}  // namespace hub

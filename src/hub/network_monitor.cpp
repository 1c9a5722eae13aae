/*
 * Feeds network path updates into a small locked state from which the offline decision is read. A
 * NetworkMonitor installs a handler on its path monitor, and the handler passes each path to
 * NetworkStateActor::update(). The state and the path monitor pointer have separate mutexes.
 */
#include "hub/network_monitor.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace hub {

namespace internal {
namespace {

constexpr const char* kQueueLabel = "HubApi.NetworkMonitor";

}  // namespace

bool monitorDisabledByEnvironment() {
  const char* value = std::getenv("CI_DISABLE_NETWORK_MONITOR");
  return value && std::strcmp(value, "1") == 0;
}

}  // namespace internal

void NetworkStateActor::update(const platform::NetworkPath& path) {
  std::lock_guard lock(mutex_);
  // One lock covers all three writes, so no reader sees half an update. Any status other than
  // satisfied counts as not connected.
  isConnected_ = path.status == platform::NetworkPath::Status::satisfied;
  isExpensive_ = path.isExpensive;
  isConstrained_ = path.isConstrained;
}

bool NetworkStateActor::shouldUseOfflineMode() const {
  // Checked ahead of the state: with the variable set, even a lost connection does not switch to
  // offline mode.
  if (internal::monitorDisabledByEnvironment()) return false;
  std::lock_guard lock(mutex_);
  return !isConnected_;
}

bool NetworkStateActor::isConnected() const {
  std::lock_guard lock(mutex_);
  return isConnected_;
}

bool NetworkStateActor::isExpensive() const {
  std::lock_guard lock(mutex_);
  return isExpensive_;
}

bool NetworkStateActor::isConstrained() const {
  std::lock_guard lock(mutex_);
  return isConstrained_;
}

std::shared_ptr<NetworkMonitor> NetworkMonitor::make(
    std::shared_ptr<platform::NetworkPathMonitor> pathMonitor) {
  // Starting is a separate step because weak_from_this() yields an empty pointer until a
  // shared_ptr owns the object, as inside the constructor.
  std::shared_ptr<NetworkMonitor> monitor(new NetworkMonitor(std::move(pathMonitor)));
  monitor->startMonitoring();
  return monitor;
}

NetworkMonitor& NetworkMonitor::shared() {
  // Deliberately never destroyed: its thread may be delivering while the process exits.
  static std::shared_ptr<NetworkMonitor>* const monitor = new std::shared_ptr<NetworkMonitor>(
      make(platform::makeSystemNetworkPathMonitor(internal::kQueueLabel)));
  return **monitor;
}

NetworkMonitor::~NetworkMonitor() {
  if (pathMonitor_) pathMonitor_->cancel();
}

void NetworkMonitor::startMonitoring() {
  std::shared_ptr<platform::NetworkPathMonitor> pathMonitor;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is copied under the lock; the calls on the path monitor run without it.
    pathMonitor = pathMonitor_;
  }
  if (!pathMonitor) return;
  // The handler holds the monitor weakly: updates after its release are ignored.
  std::weak_ptr<NetworkMonitor> weak = weak_from_this();
  pathMonitor->setUpdateHandler([weak](const platform::NetworkPath& path) {
    if (auto monitor = weak.lock()) monitor->state_.update(path);
  });
  pathMonitor->start();
}

void NetworkMonitor::setPathMonitor(std::shared_ptr<platform::NetworkPathMonitor> pathMonitor) {
  std::shared_ptr<platform::NetworkPathMonitor> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(pathMonitor_, std::move(pathMonitor));
  }
  // The old monitor is cancelled before the state is reset, and the new one starts last, so its
  // first report is not overwritten by the reset. A null replacement leaves nothing watching.
  if (previous) previous->cancel();
  state_.update(platform::NetworkPath{});
  startMonitoring();
}

}  // namespace hub

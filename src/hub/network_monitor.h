#pragma once
// The offline decision. NetworkStateActor keeps three facts about the network path
// (connected, expensive, constrained), changed together by each path update; a snapshot
// that has no fixed offline setting asks the process-wide NetworkMonitor::shared() whether
// to stay offline: yes when the path is not connected, unless the environment variable
// CI_DISABLE_NETWORK_MONITOR is exactly "1" (read on every decision).
//
// Until the first path arrives the state says connected. A monitor whose path monitor is
// null (what every client value makes for itself) watches nothing and costs no thread or
// socket; only the shared monitor watches the system, on the thread "HubApi.NetworkMonitor".
// Tests put a fake path monitor into the shared one with setPathMonitor().

#include <memory>
#include <mutex>

#include "platform/network_path_monitor.h"

namespace hub {

namespace internal {
// True when CI_DISABLE_NETWORK_MONITOR is exactly "1".
bool monitorDisabledByEnvironment();
}  // namespace internal

class NetworkStateActor {
 public:
  void update(const platform::NetworkPath& path);
  bool shouldUseOfflineMode() const;

  bool isConnected() const;
  bool isExpensive() const;
  bool isConstrained() const;

 private:
  mutable std::mutex mutex_;
  bool isConnected_ = true;
  bool isExpensive_ = false;
  bool isConstrained_ = false;
};

class NetworkMonitor : public std::enable_shared_from_this<NetworkMonitor> {
 public:
  // Makes a monitor and starts it.
  static std::shared_ptr<NetworkMonitor> make(
      std::shared_ptr<platform::NetworkPathMonitor> pathMonitor);
  // The process's monitor of the system path, made once and never released.
  static NetworkMonitor& shared();

  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Installs the update handler again and starts the path monitor (a running one goes on).
  void startMonitoring();
  NetworkStateActor& state() { return state_; }

  // Cancels the current path monitor, forgets what it reported and starts `pathMonitor`.
  void setPathMonitor(std::shared_ptr<platform::NetworkPathMonitor> pathMonitor);

 private:
  explicit NetworkMonitor(std::shared_ptr<platform::NetworkPathMonitor> pathMonitor)
      : pathMonitor_(std::move(pathMonitor)) {}

  std::mutex mutex_;
  std::shared_ptr<platform::NetworkPathMonitor> pathMonitor_;
  NetworkStateActor state_;
};

}  // namespace hub

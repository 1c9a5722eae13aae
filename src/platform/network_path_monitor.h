#pragma once
// Watching the machine's network path: whether it can reach beyond itself right now.
//
// A NetworkPathMonitor calls its update handler with a NetworkPath whenever the path changes,
// starting with the path at the time monitoring starts. Handlers run on the monitor's own
// thread, one at a time; setting a new handler replaces the old one for every later update.
// start() on a running monitor keeps it running; cancel() stops it for good.
//
// The system monitor reads netlink route notifications: the path is satisfied while a default
// route leaves through an interface that is up and running (loopback does not count). Linux
// tells nothing about cost, so expensive and constrained stay false. If netlink cannot be
// opened the monitor reports nothing.
//
// FakeNetworkPathMonitor lets tests deliver paths by hand.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

struct NetworkPath {
  enum class Status { satisfied, unsatisfied, requiresConnection };
  Status status = Status::satisfied;
  bool isExpensive = false;
  bool isConstrained = false;
};

class NetworkPathMonitor {
 public:
  using UpdateHandler = std::function<void(const NetworkPath&)>;

  virtual ~NetworkPathMonitor() = default;
  virtual void setUpdateHandler(UpdateHandler handler) = 0;
  virtual void start() = 0;
  virtual void cancel() = 0;
};

// The netlink monitor; its thread carries `threadName` (cut to what the system allows).
std::shared_ptr<NetworkPathMonitor> makeSystemNetworkPathMonitor(std::string threadName);

class FakeNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  void setUpdateHandler(UpdateHandler handler) override;
  void start() override;
  void cancel() override;

  // Hands `path` to the current handler on the calling thread, when started and not cancelled.
  void deliver(const NetworkPath& path);
  int startCount() const;
  bool isCancelled() const;
  // The handler installed last, to call it after its owner is gone.
  UpdateHandler currentHandler() const;

 private:
  mutable std::mutex mutex_;
  UpdateHandler handler_;
  int starts_ = 0;
  bool cancelled_ = false;
};

}  // namespace platform

/*
 * Reports whether the machine has a usable default route, and reports again when that changes. A
 * worker thread reads the kernel's link and route tables, calls the handler if the answer differs
 * from the last one, then sleeps in poll() until netlink announces a change or cancel() writes to
 * an eventfd. The mutex guards the handler and the start and cancel flags, and handlers are called
 * with it released. Set the handler before start(), since a path seen without one is not repeated
 * later. A second monitor does the same hand-over without a thread, on paths its caller supplies.
 */
#include "platform/network_path_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace internal {
namespace {

// Linux limits thread names to 15 bytes plus the terminator.
constexpr std::size_t kMaxThreadName = 15;
constexpr std::size_t kReceiveBuffer = 32 * 1024;

// Closes a descriptor on every path out.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping leaves the old descriptor in `other`, whose destructor closes it.
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Sends one dump request and calls `onMessage` for each answer until the dump is done.
template <typename OnMessage>
bool dump(int type, unsigned char family, OnMessage onMessage) {
  // A socket per dump keeps its answers apart from the change notifications, which arrive on
  // another socket.
  Descriptor socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket.valid()) return false;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = static_cast<unsigned short>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  if (::send(socket.get(), &request, sizeof request, 0) < 0) return false;
  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    const ssize_t got = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // One datagram may hold several messages; NLMSG_NEXT lowers `length` as it steps, and NLMSG_OK
    // stops at the end of the datagram. The outer loop then receives the next one, until
    // NLMSG_DONE.
    auto length = static_cast<unsigned int>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      onMessage(message);
    }
  }
}

// The path as the routing tables describe it now.
NetworkPath currentPath() {
  // Collected before the routes, because a default route that names its outgoing interface counts
  // only if that interface is in this set. With usable = {3}, a default route out of 3 satisfies
  // the path and one out of 5 does not.
  std::set<int> usable;  // interfaces that are up, running and not loopback
  dump(RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWLINK) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
    const unsigned flags = info->ifi_flags;
    if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) {
      usable.insert(info->ifi_index);
    }
  });
  bool satisfied = false;
  for (unsigned char family : {AF_INET, AF_INET6}) {
    dump(RTM_GETROUTE, family, [&](nlmsghdr* message) {
      if (message->nlmsg_type != RTM_NEWROUTE) return;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
      // A destination prefix length of 0 marks a default route. Types such as unreachable or
      // blackhole can have that length too, but carry no traffic.
      if (route->rtm_dst_len != 0 || route->rtm_table != RT_TABLE_MAIN ||
          route->rtm_type != RTN_UNICAST) {
        return;
      }
      std::optional<int> outgoing;
      int length = static_cast<int>(RTM_PAYLOAD(message));
      for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, length);
           attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_OIF)
          outgoing = *static_cast<const int*>(RTA_DATA(attribute));
      }
      // A multipath default route names no single interface: any usable one will do.
      if (outgoing ? usable.count(*outgoing) > 0 : !usable.empty()) satisfied = true;
    });
  }
  NetworkPath path;
  path.status = satisfied ? NetworkPath::Status::satisfied : NetworkPath::Status::unsatisfied;
  return path;
}

bool samePath(const NetworkPath& a, const NetworkPath& b) {
  return a.status == b.status && a.isExpensive == b.isExpensive &&
         a.isConstrained == b.isConstrained;
}

class NetlinkPathMonitor final : public NetworkPathMonitor {
 public:
  explicit NetlinkPathMonitor(std::string threadName) : threadName_(std::move(threadName)) {}
  ~NetlinkPathMonitor() override { cancel(); }

  void setUpdateHandler(UpdateHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  void start() override {
    std::lock_guard lock(mutex_);
    if (started_ || cancelled_) return;
    // Bound before the thread starts, so a change made while the tables are first read waits in
    // the socket and wakes poll(). On failure started_ stays false, so start() may be called
    // again.
    Descriptor events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    Descriptor wake(::eventfd(0, EFD_CLOEXEC));
    if (!events.valid() || !wake.valid()) return;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR |
                        RTMGRP_IPV6_IFADDR;
    if (::bind(events.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    started_ = true;
    wake_ = std::move(wake);
    // The lambda owns the event socket, which closes with the thread; the eventfd stays a member
    // because cancel() writes to it.
    thread_ = std::thread([this, socket = std::move(events)] { run(socket.get()); });
  }

  void cancel() override {
    // The thread is moved out under the lock so that a second call finds nothing to join. The lock
    // is released before the join, because run() may need the mutex to finish its pass.
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      if (!thread_.joinable()) return;
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
      thread = std::move(thread_);
    }
    if (thread.get_id() != std::this_thread::get_id()) {
      thread.join();
    } else {
      thread.detach();
    }
  }

 private:
  void run(int socket) {
    ::pthread_setname_np(::pthread_self(), threadName_.substr(0, kMaxThreadName).c_str());
    std::optional<NetworkPath> last;
    std::vector<char> buffer(kReceiveBuffer);
    for (;;) {
      const NetworkPath path = currentPath();
      if (!last || !samePath(*last, path)) {
        last = path;
        UpdateHandler handler;
        {
          std::lock_guard lock(mutex_);
          if (cancelled_) return;
          handler = handler_;
        }
        if (handler) handler(path);
      }
      std::array<pollfd, 2> fds{{{socket, POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      // The eventfd is never read, so a wake-up written before poll() is entered still ends the
      // loop.
      if (fds[1].revents) return;
      // Drain every pending notification; the tables are read again once.
      while (::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
      }
    }
  }

  std::string threadName_;
  std::mutex mutex_;
  UpdateHandler handler_;
  bool started_ = false;
  bool cancelled_ = false;
  Descriptor wake_;
  std::thread thread_;
};

}  // namespace
}  // namespace internal

std::shared_ptr<NetworkPathMonitor> makeSystemNetworkPathMonitor(std::string threadName) {
  return std::make_shared<internal::NetlinkPathMonitor>(std::move(threadName));
}

void FakeNetworkPathMonitor::setUpdateHandler(UpdateHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeNetworkPathMonitor::start() {
  std::lock_guard lock(mutex_);
  ++starts_;
}

void FakeNetworkPathMonitor::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
}

// Calls the handler on the caller's thread, and only after a start() and before cancel(). It is
// copied under the lock and called outside it, so it may call back into this monitor without
// deadlock.
void FakeNetworkPathMonitor::deliver(const NetworkPath& path) {
  UpdateHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (starts_ == 0 || cancelled_) return;
    handler = handler_;
  }
  if (handler) handler(path);
}

int FakeNetworkPathMonitor::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

// Answers the handler whether or not the monitor was started or cancelled, as neither step clears
// it.
FakeNetworkPathMonitor::UpdateHandler FakeNetworkPathMonitor::currentHandler() const {
  std::lock_guard lock(mutex_);
  return handler_;
}

bool FakeNetworkPathMonitor::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

}  // namespace platform

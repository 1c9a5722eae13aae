#include "app/x11_session.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/sigpipe_hold.h"

namespace quillo {
namespace internal {
namespace {

constexpr std::string_view kNeedsX11 =
    "Quillo needs an X11 desktop session; Wayland-native sessions are not supported.";

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// The selection whose owner is the running Quillo of a display.
constexpr std::string_view kInstanceSelection = "QUILLO_INSTANCE";

// What xcb_connection_has_error's code means, for a user.
std::string connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection broke";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be read";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "error " + std::to_string(code);
  }
}

// Whether a stream socket connects to `address` (closed again at once).
bool connects(const sockaddr* address, socklen_t length) {
  const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = connect(fd, address, length) == 0;
  close(fd);
  return connected;
}

bool connectsToUnixSocket(std::string_view path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t start = abstract ? 1 : 0;  // an abstract name follows a zero byte
  if (start + path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + start, path.data(), path.size());
  // An abstract name is exactly its bytes, as the X server binds it.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + path.size());
  return connects(reinterpret_cast<const sockaddr*>(&address),
                  abstract ? length : static_cast<socklen_t>(sizeof address));
}

bool connectsOverTcp(const char* host, int displayNumber) {
  constexpr int kFirstX11Port = 6000;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, std::to_string(kFirstX11Port + displayNumber).c_str(), &hints, &found) !=
      0) {
    return false;
  }
  bool connected = false;
  for (const addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    connected = connects(a->ai_addr, a->ai_addrlen);
  }
  freeaddrinfo(found);
  return connected;
}

// Whether anything listens where `display` points, as libxcb finds it: the local socket (its
// abstract name, then the file) for ":N", TCP port 6000 + N on a named host. A server that is
// resetting still listens; a display no server serves does not.
bool somethingListens(const std::string& display) {
  char* host = nullptr;
  int number = 0;
  if (xcb_parse_display(display.c_str(), &host, &number, nullptr) == 0) return false;
  const std::string hostName = host != nullptr ? host : "";
  std::free(host);
  if (hostName.empty() || hostName == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return connectsToUnixSocket(path, /*abstract=*/true) ||
           connectsToUnixSocket(path, /*abstract=*/false);
  }
  return connectsOverTcp(hostName.c_str(), number);
}

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> own(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

}  // namespace
}  // namespace internal

struct InstanceClaim::Connection {
  std::unique_ptr<xcb_connection_t, internal::ConnectionCloser> connection;
};

InstanceClaim::InstanceClaim(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

InstanceClaim::~InstanceClaim() = default;

namespace internal {
namespace {

using Failure = InstanceClaim::Failure;

// One try at the claim. `broken` tells a connection the server closed on the way, as an X
// server with no clients left does while it resets itself: worth another try.
struct Attempt {
  InstanceClaim::Outcome outcome;
  bool broken = false;
};

Attempt claimOnce(const std::string& display) {
  // A plain XCB connection: it touches no Xlib state, so the platform layer's later
  // thread set-up of Xlib stays the first Xlib call of the process.
  auto claimed = std::make_unique<InstanceClaim::Connection>();
  claimed->connection.reset(xcb_connect(display.c_str(), nullptr));
  xcb_connection_t* c = claimed->connection.get();
  // xcb_connect never returns null; a failed connection reports an error instead.
  if (const int error = xcb_connection_has_error(c); error != 0) {
    // Refused outright (nothing listens) or closed before the set-up (a server resetting).
    return {{nullptr, Failure::cannotOpen,
             "[Quillo] Cannot open the X11 display \"" + display + "\": " + std::string(kNeedsX11)},
            error == XCB_CONN_ERROR && somethingListens(display)};
  }
  const auto lost = [&] {
    return Attempt{{nullptr, Failure::connectionLost,
                    "[Quillo] The X11 display \"" + display +
                        "\" closed the connection while Quillo was starting (" +
                        connectionErrorText(xcb_connection_has_error(c)) + ")"},
                   true};
  };
  const auto alreadyRunning = [] {
    return Attempt{{nullptr, Failure::alreadyRunning, kAlreadyRunningLine}};
  };

  const auto atom = own(xcb_intern_atom_reply(
      c,
      xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kInstanceSelection.size()),
                      kInstanceSelection.data()),
      nullptr));
  if (!atom) return lost();
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (screens.rem == 0) {
    return {
        {nullptr, Failure::noScreen, "[Quillo] The X11 display \"" + display + "\" has no screen"}};
  }
  const xcb_window_t window = xcb_generate_id(c);
  constexpr std::int16_t kOffScreen = -1;
  constexpr std::uint16_t kTiny = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, kOffScreen, kOffScreen,
                    kTiny, kTiny, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);

  // Look and take in one step: two Quillos started together must not both see no owner.
  xcb_grab_server(c);
  const auto owner =
      own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  const bool free = owner && owner->owner == XCB_NONE;
  if (free) xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
  xcb_ungrab_server(c);
  if (!owner) return lost();
  if (!free) return alreadyRunning();
  const auto now =
      own(xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  if (!now) return lost();
  // Only a Quillo takes this selection: another one won the race.
  if (now->owner != window) return alreadyRunning();
  return {{std::make_unique<InstanceClaim>(std::move(claimed)), Failure::none, std::string()}};
}

}  // namespace
}  // namespace internal

InstanceClaim::Outcome InstanceClaim::take(const Pause& pause) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return {nullptr, Failure::noDisplay,
            "[Quillo] No X11 display (DISPLAY is not set): " + std::string(internal::kNeedsX11)};
  }
  const platform::SigpipeHold sigpipeHold;
  // A resetting server takes new connections again a moment later.
  constexpr int kTries = 10;
  constexpr std::chrono::milliseconds kBetweenTries{200};
  internal::Attempt attempt = internal::claimOnce(display);
  for (int tried = 1; attempt.broken && tried < kTries; ++tried) {
    if (pause) {
      pause(kBetweenTries);
    } else {
      std::this_thread::sleep_for(kBetweenTries);
    }
    attempt = internal::claimOnce(display);
  }
  return std::move(attempt.outcome);
}

}  // namespace quillo

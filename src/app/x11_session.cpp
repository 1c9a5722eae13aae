#include "app/x11_session.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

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

template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply>
ReplyPtr<Reply> own(Reply* reply) {
  return ReplyPtr<Reply>(reply, &std::free);
}

}  // namespace
}  // namespace internal

std::optional<std::string> x11SessionProblem() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    return "[Quillo] No X11 display (DISPLAY is not set): " + std::string(internal::kNeedsX11);
  }
  // A plain XCB connection: it touches no Xlib state, so the platform layer's later
  // thread set-up of Xlib stays the first Xlib call of the process.
  const std::unique_ptr<xcb_connection_t, internal::ConnectionCloser> connection(
      xcb_connect(display, nullptr));
  // xcb_connect never returns null; a failed connection reports an error instead.
  if (xcb_connection_has_error(connection.get()) != 0) {
    return "[Quillo] Cannot open the X11 display \"" + std::string(display) +
           "\": " + std::string(internal::kNeedsX11);
  }
  return std::nullopt;
}

struct InstanceClaim::Connection {
  std::unique_ptr<xcb_connection_t, internal::ConnectionCloser> connection;
};

InstanceClaim::InstanceClaim(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

InstanceClaim::~InstanceClaim() = default;

std::unique_ptr<InstanceClaim> InstanceClaim::take() {
  int screenNumber = 0;
  auto held = std::make_unique<Connection>();
  held->connection.reset(xcb_connect(nullptr, &screenNumber));
  xcb_connection_t* c = held->connection.get();
  if (xcb_connection_has_error(c) != 0) return nullptr;

  const auto atom = internal::own(xcb_intern_atom_reply(
      c,
      xcb_intern_atom(c, 0, static_cast<std::uint16_t>(internal::kInstanceSelection.size()),
                      internal::kInstanceSelection.data()),
      nullptr));
  if (!atom) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  if (screens.rem == 0) return nullptr;
  const xcb_window_t window = xcb_generate_id(c);
  constexpr std::int16_t kOffScreen = -1;
  constexpr std::uint16_t kTiny = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, kOffScreen, kOffScreen,
                    kTiny, kTiny, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);

  // Look and take in one step: two Quillos started together must not both see no owner.
  xcb_grab_server(c);
  const auto owner = internal::own(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  const bool free = owner && owner->owner == XCB_NONE;
  if (free) xcb_set_selection_owner(c, window, atom->atom, XCB_CURRENT_TIME);
  xcb_ungrab_server(c);
  const auto now = internal::own(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  if (!free || !now || now->owner != window) return nullptr;
  return std::make_unique<InstanceClaim>(std::move(held));
}

}  // namespace quillo

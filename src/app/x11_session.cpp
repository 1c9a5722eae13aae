#include "app/x11_session.h"

#include <xcb/xcb.h>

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

}  // namespace quillo

#include "platform/front_application.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "platform/x11_display.h"

namespace platform {
namespace internal {
namespace {

// Reads the single WINDOW value of `property` on `window`; 0 when absent or unreadable.
Window windowProperty(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  constexpr long kOneValue = 1;
  constexpr int kWindowFormatBits = 32;
  X11ErrorTrap trap(display);
  const int status = XGetWindowProperty(display, window, property, 0, kOneValue, False, XA_WINDOW,
                                        &type, &format, &count, &after, &data);
  Window result = 0;
  if (status == Success && !trap.failed() && data != nullptr && type == XA_WINDOW &&
      format == kWindowFormatBits && count == 1) {
    // Xlib hands 32-bit properties back as longs.
    result = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return result;
}

}  // namespace
}  // namespace internal

std::optional<FrontApplication> frontApplication() {
  internal::DisplayPtr display = internal::openDisplay();
  if (!display) return std::nullopt;
  Display* dpy = display.get();
  const Atom activeAtom = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", True);
  if (activeAtom == None) return std::nullopt;
  const Window active = internal::windowProperty(dpy, DefaultRootWindow(dpy), activeAtom);
  if (active == 0) return std::nullopt;

  XClassHint hint{nullptr, nullptr};
  internal::X11ErrorTrap trap(dpy);
  const Status ok = XGetClassHint(dpy, active, &hint);
  const bool failed = trap.failed();
  std::optional<FrontApplication> result;
  if (ok != 0 && !failed) {
    result = FrontApplication{active, hint.res_name ? hint.res_name : "",
                              hint.res_class ? hint.res_class : ""};
  }
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return result;
}

}  // namespace platform

#include "platform/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace platform::internal {
namespace {

// Errors recorded on this thread: a running count, and the code of the latest.
thread_local unsigned long tErrorCount = 0;
thread_local int tLastErrorCode = 0;

int recordError(Display*, XErrorEvent* event) {
  ++tErrorCount;
  tLastErrorCode = event->error_code;
  return 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(&recordError); });
}

// The modifier bit (index into the 8 core modifiers) a key symbol is mapped to, or -1.
int modifierIndexOf(Display* display, XModifierKeymap* map, KeySym keysym) {
  const KeyCode code = XKeysymToKeycode(display, keysym);
  if (code == 0) return -1;
  constexpr int kCoreModifiers = 8;
  for (int mod = 0; mod < kCoreModifiers; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == code) return mod;
    }
  }
  return -1;
}

unsigned maskFor(Display* display, XModifierKeymap* map, std::initializer_list<KeySym> keysyms,
                 unsigned fallback) {
  for (KeySym keysym : keysyms) {
    int index = modifierIndexOf(display, map, keysym);
    if (index >= 0) return 1u << index;
  }
  return fallback;
}

}  // namespace

void DisplayCloser::operator()(_XDisplay* display) const {
  if (display != nullptr) XCloseDisplay(display);
}

DisplayPtr openDisplay() {
  // Xlib is used by one thread per connection here, but Qt's own Xlib connection may live on
  // another thread, so the library must be told to lock its shared state.
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  installErrorHandler();
  return DisplayPtr(XOpenDisplay(nullptr));
}

int xinput2Opcode(Display* display, int minor) {
  constexpr int kMajor = 2;
  int opcode = 0, firstEvent = 0, firstError = 0;
  if (XQueryExtension(display, "XInputExtension", &opcode, &firstEvent, &firstError) != True) {
    return -1;
  }
  // The server answers the version it speaks, which may be older than the one asked for.
  int serverMajor = kMajor, serverMinor = minor;
  if (XIQueryVersion(display, &serverMajor, &serverMinor) != Success) return -1;
  if (serverMajor < kMajor || (serverMajor == kMajor && serverMinor < minor)) return -1;
  return opcode;
}

std::shared_ptr<KeyboardConnection> keyboardConnection() {
  static std::mutex mutex;
  static std::weak_ptr<KeyboardConnection> shared;
  static std::string sharedName;
  std::lock_guard lock(mutex);
  // Shared only on the display $DISPLAY names now.
  const char* name = XDisplayName(nullptr);
  const std::string wanted = name != nullptr ? name : "";
  if (auto existing = shared.lock(); existing && sharedName == wanted) return existing;
  if (wanted.empty()) return nullptr;
  auto connection = std::make_shared<KeyboardConnection>();
  connection->display = openDisplay();
  if (!connection->display) return nullptr;
  shared = connection;
  sharedName = wanted;
  return connection;
}

void KeyboardConnection::hearMapChanges() {
  if (xkbEventType != kNotAskedYet) return;
  xkbEventType = -1;
  int eventBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display.get(), nullptr, &eventBase, nullptr, &major, &minor)) return;
  xkbEventType = eventBase;
  constexpr unsigned long kNews = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
  XkbSelectEvents(display.get(), XkbUseCoreKbd, kNews, kNews);
}

bool KeyboardConnection::isMappingEvent(const XEvent& event) const {
  if (event.type == MappingNotify) return true;
  if (xkbEventType < 0 || event.type != xkbEventType) return false;
  const int kind = reinterpret_cast<const XkbEvent&>(event).any.xkb_type;
  return kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
}

bool KeyboardConnection::noteMappingEvent(XEvent& event) {
  if (!isMappingEvent(event)) return false;
  if (event.type == MappingNotify) {
    XRefreshKeyboardMapping(&event.xmapping);
    if (event.xmapping.request == MappingKeyboard) {
      noteMappingChange(event.xmapping.first_keycode, event.xmapping.count);
    }
    return true;
  }
  auto& xkb = reinterpret_cast<XkbEvent&>(event);
  if (xkb.any.xkb_type == XkbNewKeyboardNotify) {
    keymapChanged = true;
    return true;
  }
  // The typist's own borrowed codes change with nearly every character the keyboard lacks;
  // Xlib's copy of them is not read, and bringing it up to date costs a round trip each.
  if ((xkb.map.changed & XkbKeySymsMask) &&
      !noteMappingChange(xkb.map.first_key_sym, xkb.map.num_key_syms)) {
    return true;
  }
  XkbRefreshKeyboardMapping(&xkb.map);
  return true;
}

bool KeyboardConnection::noteMappingChange(int firstCode, int count) {
  for (int code = firstCode; code < firstCode + count; ++code) {
    if (std::find(borrowedCodes.begin(), borrowedCodes.end(), code) == borrowedCodes.end()) {
      keymapChanged = true;
      return true;
    }
  }
  return false;
}

ServerHold::ServerHold(KeyboardConnection& connection) : connection_(connection) {
  if (connection_.serverGrabs++ == 0) XGrabServer(connection_.display.get());
}

ServerHold::~ServerHold() {
  if (--connection_.serverGrabs == 0) {
    XUngrabServer(connection_.display.get());
    XFlush(connection_.display.get());
  }
}

X11ErrorTrap::X11ErrorTrap(_XDisplay* display) : display_(display), errorsBefore_(tErrorCount) {
  // Another library (a toolkit's GL layer) may have put its own handler in since; errors must
  // reach the record while the trap is set, and ours never ends the process either.
  XSetErrorHandler(&recordError);
}

X11ErrorTrap::~X11ErrorTrap() = default;

bool X11ErrorTrap::failed() {
  XSync(display_, False);
  const bool any = tErrorCount != errorsBefore_;
  errorCode_ = any ? tLastErrorCode : 0;
  errorsBefore_ = tErrorCount;
  return any;
}

ModifierMasks modifierMasks(_XDisplay* display) {
  ModifierMasks masks{ShiftMask, ControlMask, Mod1Mask, Mod4Mask, Mod2Mask, LockMask};
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return masks;
  masks.alt = maskFor(display, map, {XK_Alt_L, XK_Alt_R, XK_Meta_L}, Mod1Mask);
  masks.super = maskFor(display, map, {XK_Super_L, XK_Super_R}, Mod4Mask);
  masks.numLock = maskFor(display, map, {XK_Num_Lock}, Mod2Mask);
  XFreeModifiermap(map);
  return masks;
}

}  // namespace platform::internal

#include "platform/x11_focus_watch.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/x11_display.h"

namespace platform {
namespace internal {
namespace {

// Where typed keys go now: the focus window, or the top-level window under the pointer when the
// focus follows the pointer; window 0 when they go nowhere.
struct KeyTarget {
  Window window = 0;
  bool followsPointer = false;
};

KeyTarget keyTarget(Display* display) {
  Window focus = None;
  int revertTo = 0;
  XGetInputFocus(display, &focus, &revertTo);
  if (focus == None) return {};
  const Window root = DefaultRootWindow(display);
  if (focus != PointerRoot && focus != root) return {focus, false};
  Window pointerRoot = 0, child = 0;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned buttons = 0;
  X11ErrorTrap trap(display);
  if (XQueryPointer(display, root, &pointerRoot, &child, &rootX, &rootY, &x, &y, &buttons) ==
          False ||
      trap.failed()) {
    return {};
  }
  return {child, true};
}

// A focus that left `window` for good: not one lent to a grab (a shortcut's key going down, a
// menu) and given back, and not the pointer's share of a focus held elsewhere.
bool leaves(const XEvent& event, Window window) {
  if (event.type != FocusOut || event.xfocus.window != window) return false;
  const XFocusChangeEvent& change = event.xfocus;
  return (change.mode == NotifyNormal || change.mode == NotifyWhileGrabbed) &&
         change.detail != NotifyPointer;
}

// A keyboard grab taking the keys from `window`, and one handing them back.
bool grabStarts(const XEvent& event, Window window) {
  return event.type == FocusOut && event.xfocus.window == window && event.xfocus.mode == NotifyGrab;
}
bool grabEnds(const XEvent& event, Window window) {
  return event.type == FocusIn && event.xfocus.window == window &&
         (event.xfocus.mode == NotifyUngrab || event.xfocus.mode == NotifyNormal);
}

// Buttons 1 to 3 set the caret, select or paste where they are pressed; higher ones scroll.
constexpr int kLastCaretButton = 3;

// XInput 2.2's raw events reach each client that asks, beside the window's own.
constexpr int kRawEventsMinor = 2;

// What a modifier, lock or group key's press changes in the keyboard's state: the modifiers or
// the group it sets while held or locks. No other key's press changes any of them (one that
// ends a latch changes only the latched ones).
constexpr unsigned kKeyStateChanges =
    XkbModifierBaseMask | XkbModifierLockMask | XkbGroupBaseMask | XkbGroupLockMask;
// The state news a watch asks for: the modifiers a passive grab would see, and the changes above.
constexpr unsigned kStateNews = XkbGrabModsMask | kKeyStateChanges;

// Starts or stops hearing every key and pointer button pressed on the display, whichever
// window gets it.
void hearPresses(Display* display, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawKeyPress);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

// The XTest keyboards: keys Quillo types come from one of them.
std::vector<int> xtestKeyboards(Display* display) {
  std::vector<int> ids;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (devices == nullptr) return ids;
  for (int i = 0; i < count; ++i) {
    const std::string_view name = devices[i].name != nullptr ? devices[i].name : "";
    if (devices[i].use == XISlaveKeyboard && name.find("XTEST") != std::string_view::npos) {
      ids.push_back(devices[i].deviceid);
    }
  }
  XIFreeDeviceInfo(devices);
  return ids;
}

// Whether another client holds a passive grab of `keycode` with `modifiers` on the root window,
// where shortcuts are grabbed: a grab of the same combination of one's own is then refused. The
// probe's own grab lives only between two requests sent together.
bool isShortcut(Display* display, int keycode, unsigned modifiers) {
  const Window root = DefaultRootWindow(display);
  X11ErrorTrap trap(display);
  XGrabKey(display, keycode, modifiers, root, False, GrabModeAsync, GrabModeAsync);
  XUngrabKey(display, keycode, modifiers, root);
  return trap.failed() && trap.errorCode() == BadAccess;
}

// The clicks this process's own windows received (their server times), as their toolkit
// reported them; kept until a watch hears the same click raw, or until enough newer ones came.
struct OwnClicks {
  std::mutex mutex;
  std::deque<Time> times;
  static constexpr std::size_t kKept = 64;
};
OwnClicks& ownClicks() {
  static OwnClicks* const clicks = new OwnClicks;  // never destroyed: any thread may note one
  return *clicks;
}

// Whether the click at server time `time` was one of this process's own windows' (and then
// forgets it). Clicks in quick succession can share a time: each takes one of its notes.
bool takeOwnClick(Time time) {
  OwnClicks& clicks = ownClicks();
  std::lock_guard lock(clicks.mutex);
  const auto note = std::find(clicks.times.begin(), clicks.times.end(), time);
  if (note == clicks.times.end()) return false;
  clicks.times.erase(note);
  return true;
}

// Whether another client holds the keyboard now, learnt without taking it: a grab asked for on
// a window that is never shown is refused as already grabbed while another client holds the
// keyboard, and as not viewable otherwise. It never succeeds, so no key the user types
// meanwhile can go to it.
bool anotherHoldsTheKeyboard(Display* display, Window unshown) {
  X11ErrorTrap trap(display);
  const int status =
      XGrabKeyboard(display, unshown, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(display, CurrentTime);  // a server that allowed it
  static_cast<void>(trap.failed());
  return status == AlreadyGrabbed;
}

}  // namespace
}  // namespace internal

struct X11FocusWatch::Impl {
  std::shared_ptr<internal::KeyboardConnection> connection;
  Window marked = 0;
  bool watched = false;  // focus events of `marked` are selected
  bool away = false;     // the focus left `marked` (counted once per departure)
  bool grabbed = false;  // another client holds the keyboard
  std::uint64_t moves = 0;
  int xiOpcode = -1;  // presses are heard under this XInput opcode
  std::vector<int> xtestKeyboards;
  int xkbEventType = -1;  // the keyboard extension's events, -1 without it
  unsigned grabMods = 0;  // the modifiers a passive grab would see, as of the last event
  Window unshown = 0;     // never mapped: asks whether another client holds the keyboard
  // Clicks heard that this process's own windows have not (yet) been told of, with when each
  // was heard.
  using Clock = std::chrono::steady_clock;
  struct Click {
    Time time;
    Clock::time_point heard;
  };
  std::vector<Click> unknownClicks;

  Display* dpy() const { return connection->display.get(); }

  void departed() {
    if (!away) ++moves;
    away = true;
  }

  // A press heard raw: a key, a caret button, or nothing of interest.
  enum class Press { none, key, button };
  struct Heard {
    Press press = Press::none;
    int keycode = 0;
    int device = 0;
    Time time = 0;
  };
  Heard heard(XEvent& event) {
    Heard out;
    if (event.type != GenericEvent || event.xcookie.extension != xiOpcode) return out;
    if (!XGetEventData(dpy(), &event.xcookie)) return out;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    if (event.xcookie.evtype == XI_RawButtonPress && raw->detail >= 1 &&
        raw->detail <= internal::kLastCaretButton) {
      out.press = Press::button;
      out.time = raw->time;
    } else if (event.xcookie.evtype == XI_RawKeyPress && !(raw->flags & XIKeyRepeat)) {
      out = {Press::key, raw->detail, raw->sourceid};
    }
    XFreeEventData(dpy(), &event.xcookie);
    return out;
  }

  // A key the user pressed, as opposed to one the typist pressed or a modifier key alone. The
  // symbol is the key's as the map stands when the press is read; a key whose press changed the
  // keyboard's state is told by that as well (`drainEvents()`), whatever the map says by then.
  bool isUsersKey(const Heard& key) {
    auto& typed = connection->pressedKeys;
    const bool viaXTest =
        std::find(xtestKeyboards.begin(), xtestKeyboards.end(), key.device) != xtestKeyboards.end();
    if (viaXTest && !typed.empty() && typed.front() == key.keycode) {
      typed.pop_front();
      return false;
    }
    const KeySym sym = XkbKeycodeToKeysym(dpy(), static_cast<KeyCode>(key.keycode), 0, 0);
    return !IsModifierKey(sym);
  }

  // Reads the events that arrived: departures and grabs of the marked window, clicks and keys.
  void drainEvents() {
    Display* display = dpy();
    bool userKey = false;  // a key of the user's, unless the next event says it started a grab
    int userKeycode = 0;
    unsigned userKeyMods = 0;  // the modifiers it was pressed with
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (connection->noteMappingEvent(event)) continue;
      if (xkbEventType >= 0 && event.type == xkbEventType) {
        const auto& xkb = reinterpret_cast<const XkbEvent&>(event);
        if (xkb.any.xkb_type == XkbStateNotify) {
          grabMods = xkb.state.grab_mods;
          // The key just heard set or locked modifiers or a group: a modifier or lock key, also
          // where another client put its symbol on a spare code for that one press and took it
          // back before the press was read (as tools do for a symbol the map lacks).
          if (userKey && xkb.state.keycode == userKeycode && xkb.state.event_type == KeyPress &&
              (xkb.state.changed & internal::kKeyStateChanges)) {
            userKey = false;
          }
        }
        continue;  // says nothing of the focus
      }
      if (marked == 0) {
        if (event.type == GenericEvent && XGetEventData(display, &event.xcookie)) {
          XFreeEventData(display, &event.xcookie);
        }
        continue;
      }
      const bool startsGrab = watched && internal::grabStarts(event, marked);
      // The key started the grab when it is a shortcut some client grabs; a grab that another
      // client begins after the key (a popup the key opened) leaves the key in the window.
      if (userKey && !(startsGrab && internal::isShortcut(display, userKeycode, userKeyMods))) {
        ++moves;
      }
      userKey = false;
      if (watched && internal::leaves(event, marked)) departed();
      if (startsGrab) grabbed = true;
      if (watched && internal::grabEnds(event, marked)) grabbed = false;
      const Heard press = heard(event);
      if (press.press == Press::button) unknownClicks.push_back({press.time, Clock::now()});
      if (press.press == Press::key) {
        // A key pressed while another client holds the keyboard went to that client. The
        // typist's own keys are matched all the same, to keep their order.
        userKey = isUsersKey(press) && !grabbed;
        userKeycode = press.keycode;
        userKeyMods = grabMods;
      }
    }
    if (userKey) ++moves;
  }

  // Reads and drops every event that arrived so far. Each is taken from the queue, as a discard
  // would leave the data of XInput's events allocated.
  void dropEvents() {
    Display* display = dpy();
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (connection->noteMappingEvent(event)) continue;
      if (event.type == GenericEvent && XGetEventData(display, &event.xcookie)) {
        XFreeEventData(display, &event.xcookie);
      }
    }
  }

  // Whether another client holds the keyboard now, for a grab whose start the marked window
  // was not told of (the shortcut's own key, still down, among them: its release ends that).
  bool anotherHoldsTheKeyboard() { return internal::anotherHoldsTheKeyboard(dpy(), unshown); }

  // Settles the clicks heard: one this process's own windows got is no move; one they have not
  // told of within `kOwnClickWait` was elsewhere (in the marked window, as like as not). True
  // while any is still unsettled.
  bool settleClicks() {
    const auto now = Clock::now();
    std::erase_if(unknownClicks, [&](const Click& click) {
      if (internal::takeOwnClick(click.time)) return true;
      if (now - click.heard < kOwnClickWait) return false;
      ++moves;
      return true;
    });
    return !unknownClicks.empty();
  }

  void stopWatching() {
    internal::X11ErrorTrap trap(dpy());
    if (watched) XSelectInput(dpy(), marked, NoEventMask);  // may be gone: trapped
    watched = false;
    away = false;
    grabbed = false;
    moves = 0;
    unknownClicks.clear();
    connection->noteKeys = false;
    connection->pressedKeys.clear();
  }
};

std::unique_ptr<X11FocusWatch> X11FocusWatch::open() {
  auto connection = internal::keyboardConnection();
  if (!connection) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->connection = std::move(connection);
  internal::KeyboardConnection& shared = *impl->connection;
  if (shared.xinputOpcode == internal::KeyboardConnection::kNotAskedYet) {
    shared.xinputOpcode = internal::xinput2Opcode(impl->dpy(), internal::kRawEventsMinor);
    if (shared.xinputOpcode >= 0) shared.xtestKeyboards = internal::xtestKeyboards(impl->dpy());
  }
  impl->xiOpcode = shared.xinputOpcode;
  impl->xtestKeyboards = shared.xtestKeyboards;
  shared.hearMapChanges();
  impl->xkbEventType = shared.xkbEventType;
  Display* display = impl->dpy();
  impl->unshown = XCreateWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, InputOnly,
                                CopyFromParent, 0, nullptr);
  return std::unique_ptr<X11FocusWatch>(new X11FocusWatch(std::move(impl)));
}

X11FocusWatch::X11FocusWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11FocusWatch::~X11FocusWatch() {
  release();
  XDestroyWindow(impl_->dpy(), impl_->unshown);
  XFlush(impl_->dpy());
}

void X11FocusWatch::mark() {
  Display* dpy = impl_->dpy();
  impl_->stopWatching();
  internal::X11ErrorTrap trap(dpy);
  if (impl_->xiOpcode >= 0) internal::hearPresses(dpy, true);
  const internal::KeyTarget target = internal::keyTarget(dpy);
  impl_->marked = target.window;
  if (target.window != 0) {
    XSelectInput(dpy, impl_->marked, FocusChangeMask);
    impl_->watched = true;
  }
  if (trap.failed()) {  // the window went away on the way
    impl_->marked = 0;
    impl_->watched = false;
  }
  if (impl_->xkbEventType >= 0) {
    XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, internal::kStateNews,
                          internal::kStateNews);
  }
  // Every event so far predates the mark; every key typed from now on is noted.
  impl_->dropEvents();
  if (XkbStateRec state{};
      impl_->xkbEventType >= 0 && XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) {
    impl_->grabMods = state.grab_mods;
  }
  impl_->connection->noteKeys = impl_->marked != 0;
  // A grab that began before the mark sent its news before the window was watched.
  if (impl_->marked != 0) impl_->grabbed = impl_->anotherHoldsTheKeyboard();
}

void X11FocusWatch::release() {
  Display* dpy = impl_->dpy();
  impl_->stopWatching();
  if (impl_->xiOpcode >= 0) internal::hearPresses(dpy, false);
  if (impl_->xkbEventType >= 0) {
    XkbSelectEventDetails(dpy, XkbUseCoreKbd, XkbStateNotify, internal::kStateNews, 0);
  }
  impl_->marked = 0;
  impl_->dropEvents();  // what was heard is of no use now
}

X11FocusWatch::Route X11FocusWatch::route() {
  if (impl_->marked == 0) return Route::elsewhere;
  // The reply of this round trip comes after every event the server sent before it.
  // A focus that follows the pointer comes and goes with it, which moves no caret; a focus of
  // its own sends the departures that count.
  const Window now = internal::keyTarget(impl_->dpy()).window;
  impl_->drainEvents();
  const bool clickUnsettled = impl_->settleClicks();
  if (now != impl_->marked) return Route::elsewhere;
  // A focus that comes back while another client holds the keyboard (given back to the window
  // during a grab that began elsewhere) brings no news of that grab.
  if (impl_->away) impl_->grabbed = impl_->anotherHoldsTheKeyboard();
  impl_->away = false;
  // Keys wait, as under a grab, until a click just heard is known to be elsewhere or not.
  return impl_->grabbed || clickUnsettled ? Route::grabbed : Route::marked;
}

void X11FocusWatch::noteOwnClick(unsigned long serverTime) {
  internal::OwnClicks& clicks = internal::ownClicks();
  std::lock_guard lock(clicks.mutex);
  clicks.times.push_back(serverTime);
  if (clicks.times.size() > internal::OwnClicks::kKept) clicks.times.pop_front();
}

std::uint64_t X11FocusWatch::moves() const {
  return impl_->moves;
}

bool X11FocusWatch::focusKept() {
  return route() == Route::marked && impl_->moves == 0;
}

}  // namespace platform

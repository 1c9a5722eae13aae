#include "platform/x11_key_grabber.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/x11_display.h"

namespace platform {
namespace internal {
namespace {

struct RegisteredGrab {
  KeyCode keycode;
  unsigned mask;
};

// XInput 2.1 and later deliver raw events to every client that asks, even while a grab is
// active (2.0 withholds them then).
constexpr int kRawEventsMinor = 2;

// Starts hearing the presses and releases of the keyboard itself: raw events come from the
// device alone, never from the server's key repeat.
void hearRawKeys(Display* display) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
}

unsigned coreMask(unsigned modifiers, const ModifierMasks& masks) {
  unsigned mask = 0;
  if (modifiers & kModifierShift) mask |= masks.shift;
  if (modifiers & kModifierControl) mask |= masks.control;
  if (modifiers & kModifierAlt) mask |= masks.alt;
  if (modifiers & kModifierSuper) mask |= masks.super;
  return mask;
}

unsigned modifierKeys(unsigned state, const ModifierMasks& masks) {
  unsigned modifiers = 0;
  if (state & masks.shift) modifiers |= kModifierShift;
  if (state & masks.control) modifiers |= kModifierControl;
  if (state & masks.alt) modifiers |= kModifierAlt;
  if (state & masks.super) modifiers |= kModifierSuper;
  return modifiers;
}

// Owns an eventfd used to wake the listening thread out of poll().
class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void signal() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace
}  // namespace internal

struct X11KeyGrabber::Impl {
  internal::DisplayPtr display;
  internal::ModifierMasks masks;
  Handler handler;
  std::vector<internal::RegisteredGrab> registered;
  std::unordered_map<KeyCode, KeySym> keysymOfCode;
  internal::WakeFd wake;
  std::jthread thread;

  // Set when a grab was refused because another client holds the combination.
  bool anyTaken = false;

  // A held key is one press: the server's repeat of a grabbed key comes back through the grab
  // as further presses, which take the answer the key's own press got instead of reaching the
  // handler. A press is a repeat when this connection, which never asks for detectable
  // auto-repeat, got a release of the key at the press's own time stamp just before it (the
  // server sends each repeat as such a pair). Where the raw events are heard (XInput 2.1 or
  // later), they report the key's own press, before its core press, and none of its repeats:
  // there a core press is the key's own only when it is the first after a raw press, and any
  // other is a repeat, paired release or not. The core press may come later than the raw one and
  // with a later time stamp (slow keys accept a key only once it has been held a while).
  int xiOpcode = -1;  // raw events are heard under this opcode; -1 without them
  struct HeldKey {
    bool answered = false;  // the key's own press has had its answer
    KeyDisposition disposition = KeyDisposition::pass;
  };
  std::unordered_map<KeyCode, HeldKey> held;  // grabbed keys down now
  struct Release {
    KeyCode keycode = 0;
    Time time = CurrentTime;
  };
  std::optional<Release> lastRelease;  // a release of a grabbed key just before

  // Registers one grab; false when the key is missing or any variant was refused.
  bool grab(const KeyGrab& request) {
    Display* dpy = display.get();
    const KeyCode keycode = XKeysymToKeycode(dpy, request.keysym);
    if (keycode == 0) return false;
    std::vector<unsigned> variants;
    if (request.anyModifier) {
      variants.push_back(AnyModifier);
    } else {
      const unsigned base = internal::coreMask(request.modifiers, masks);
      for (unsigned locks : {0u, masks.capsLock, masks.numLock, masks.capsLock | masks.numLock}) {
        variants.push_back(base | locks);
      }
    }
    const Window root = DefaultRootWindow(dpy);
    bool all = true;
    for (unsigned mask : variants) {
      internal::X11ErrorTrap trap(dpy);
      XGrabKey(dpy, keycode, mask, root, False, GrabModeAsync, GrabModeSync);
      if (trap.failed()) {
        all = false;
        // The server refuses a passive grab another client already holds with BadAccess.
        anyTaken = anyTaken || trap.errorCode() == BadAccess;
      } else {
        registered.push_back({keycode, mask});
      }
    }
    if (all) keysymOfCode[keycode] = request.keysym;
    return all;
  }

  bool isGrabbed(unsigned keycode) const {
    return keysymOfCode.contains(static_cast<KeyCode>(keycode));
  }

  // Notes a raw press or release of a grabbed key. A press no grab takes reaches the focused
  // window, so its repeats do too until the grab's answer says otherwise.
  void noteRawKey(XGenericEventCookie& cookie) {
    Display* dpy = display.get();
    if (!XGetEventData(dpy, &cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    if (isGrabbed(static_cast<unsigned>(raw->detail))) {
      const auto keycode = static_cast<KeyCode>(raw->detail);
      if (cookie.evtype == XI_RawKeyRelease) {
        held.erase(keycode);
      } else if (cookie.evtype == XI_RawKeyPress && !(raw->flags & XIKeyRepeat)) {
        held[keycode] = {false, KeyDisposition::pass};
      }
    }
    XFreeEventData(dpy, &cookie);
  }

  // Whether a press of a grabbed key is the server's repeat of a key held down.
  bool isRepeat(const XKeyEvent& press) const {
    const auto keycode = static_cast<KeyCode>(press.keycode);
    if (lastRelease && lastRelease->keycode == keycode && lastRelease->time == press.time) {
      return true;
    }
    if (xiOpcode < 0) return false;
    auto found = held.find(keycode);
    return found == held.end() || found->second.answered;
  }

  // The answer to one press of a grabbed key.
  KeyDisposition decide(const XKeyEvent& press, KeySym keysym) {
    const auto keycode = static_cast<KeyCode>(press.keycode);
    if (isRepeat(press)) {
      auto found = held.find(keycode);
      return found != held.end() ? found->second.disposition : KeyDisposition::pass;
    }
    GrabbedKeyPress grabbed{keysym, internal::modifierKeys(press.state, masks)};
    KeyDisposition disposition = KeyDisposition::pass;
    try {
      disposition = handler(grabbed);
    } catch (...) {
      disposition = KeyDisposition::pass;  // never leave the keyboard frozen
    }
    held[keycode] = {true, disposition};
    return disposition;
  }

  void handle(XEvent& event, bool stopping) {
    Display* dpy = display.get();
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    }
    if (event.type == GenericEvent && event.xcookie.extension == xiOpcode) {
      noteRawKey(event.xcookie);
      return;
    }
    if (event.type == KeyRelease) {
      // The first half of a repeat: a grabbed key's own release goes to the focused window.
      if (isGrabbed(event.xkey.keycode)) {
        lastRelease = Release{static_cast<KeyCode>(event.xkey.keycode), event.xkey.time};
      }
      return;
    }
    if (event.type != KeyPress) return;
    KeyDisposition disposition = KeyDisposition::pass;
    auto found = keysymOfCode.find(static_cast<KeyCode>(event.xkey.keycode));
    if (!stopping && found != keysymOfCode.end()) {
      disposition = decide(event.xkey, found->second);
    }
    lastRelease.reset();
    if (disposition == KeyDisposition::swallow) {
      // The press is ours. Ending the grab now, while the keyboard is still frozen on this
      // press (rather than thawing it and keeping the grab until the key's release), hands
      // everything after the press back to the focused window: keys typed while the shortcut
      // key is still down, and the key's own release, which windows ignore without its press.
      // A repeat of the held key comes back through the passive grab, and is swallowed too.
      XUngrabKeyboard(dpy, event.xkey.time);
    } else {
      XAllowEvents(dpy, ReplayKeyboard, event.xkey.time);
    }
    XFlush(dpy);
  }

  void run(std::stop_token stop) {
    Display* dpy = display.get();
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(dpy), POLLIN, 0},
                              pollfd{wake.fd(), POLLIN, 0}};
    while (!stop.stop_requested()) {
      while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        handle(event, false);
      }
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) break;
    }
    // Presses that arrived during the stop are replayed, so the keyboard never stays frozen.
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      handle(event, true);
    }
  }
};

X11KeyGrabber::X11KeyGrabber(std::vector<KeyGrab> grabs, Handler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->display = internal::openDisplay();
  if (!impl_->display) throw X11Error("Could not open the X display");
  if (impl_->wake.fd() < 0) throw X11Error("Could not create the grabber's wake-up channel");
  impl_->masks = internal::modifierMasks(impl_->display.get());
  impl_->handler = std::move(handler);
  impl_->xiOpcode = internal::xinput2Opcode(impl_->display.get(), internal::kRawEventsMinor);
  if (impl_->xiOpcode >= 0) internal::hearRawKeys(impl_->display.get());
  for (const KeyGrab& g : grabs) {
    if (!impl_->grab(g)) failed_.push_back(g);
  }
  if (impl_->keysymOfCode.empty()) {
    for (const auto& r : impl_->registered) {
      XUngrabKey(impl_->display.get(), r.keycode, r.mask, DefaultRootWindow(impl_->display.get()));
    }
    if (impl_->anyTaken) {
      throw X11Error("Another client holds the shortcut's keys", X11Error::Kind::keysTaken);
    }
    throw X11Error("The keyboard has none of the shortcut's keys", X11Error::Kind::keysMissing);
  }
  XSync(impl_->display.get(), False);
  impl_->thread = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->run(stop); });
}

X11KeyGrabber::~X11KeyGrabber() {
  impl_->thread.request_stop();
  impl_->wake.signal();
  if (impl_->thread.joinable()) impl_->thread.join();
  Display* dpy = impl_->display.get();
  for (const auto& r : impl_->registered) {
    XUngrabKey(dpy, r.keycode, r.mask, DefaultRootWindow(dpy));
  }
  XSync(dpy, False);
}

}  // namespace platform

#pragma once
// Global key grabs on the X display, with a per-press choice between swallowing the press and
// letting it through to the focused window.
//
// Every grab is a synchronous passive grab on the root window: when a grabbed key goes down,
// the server freezes the keyboard and hands the press to us; the handler's answer either
// swallows it (the grab ends and the keyboard thaws: the press is ours, but what follows,
// the key's release included, goes to the focused window as usual) or replays it (the server
// re-delivers it as if no grab existed, so the front application sees press and release). Because
// the keyboard stays frozen until the answer, handlers must be quick; a handler that throws counts
// as "pass". A held key is one press: the server's key repeat never reaches the handler, each
// repeat taking the answer the key's press got.
//
//   X11KeyGrabber grabber({{XK_F5, 0}, {XK_Super_R, 0, /*anyModifier=*/true}},
//                         [](const GrabbedKeyPress& p) { return KeyDisposition::swallow; });
//
// A grab with exact modifiers is registered once per NumLock/CapsLock combination, so the
// locks never decide whether it applies. The grabber owns its display connection and a
// listening thread; destroying it releases the grabs and joins the thread.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Modifier keys, as bits, independent of the server's Mod1..Mod5 layout.
enum ModifierKey : unsigned {
  kModifierShift = 1u << 0,
  kModifierControl = 1u << 1,
  kModifierAlt = 1u << 2,
  kModifierSuper = 1u << 3,
};

struct KeyGrab {
  unsigned long keysym = 0;  // an X key symbol (XK_space, XK_F5, ...)
  unsigned modifiers = 0;    // ModifierKey bits that must be held, exactly
  bool anyModifier = false;  // true: the key alone decides, whatever else is held
};

// A grabbed key went down. `keysym` is the grab's key symbol; `modifiers` the ModifierKey bits
// held when it went down (not counting the key itself).
struct GrabbedKeyPress {
  unsigned long keysym = 0;
  unsigned modifiers = 0;
};

enum class KeyDisposition { pass, swallow };

class X11Error : public std::runtime_error {
 public:
  enum class Kind {
    other,        // no display, or the grabber could not set itself up
    keysMissing,  // the keyboard has none of the keys
    keysTaken,    // another client (a window manager binding, another app) holds the keys
  };

  explicit X11Error(const std::string& message, Kind kind = Kind::other)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class X11KeyGrabber {
 public:
  using Handler = std::function<KeyDisposition(const GrabbedKeyPress&)>;

  // Opens a display connection, registers the grabs and starts listening; `handler` runs on
  // the listening thread. Throws X11Error when the display cannot be opened or not one grab
  // could be registered: of kind keysTaken when another client holds any of the keys asked
  // for, else keysMissing (the keyboard lacks them).
  X11KeyGrabber(std::vector<KeyGrab> grabs, Handler handler);
  ~X11KeyGrabber();
  X11KeyGrabber(const X11KeyGrabber&) = delete;
  X11KeyGrabber& operator=(const X11KeyGrabber&) = delete;

  // The grabs that could not be registered.
  const std::vector<KeyGrab>& failedGrabs() const { return failed_; }

 private:
  struct Impl;
  std::vector<KeyGrab> failed_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

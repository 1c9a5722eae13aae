#pragma once
// A small X client for tests: a focused top-level window that records the key events it
// receives, and helpers to press keys through XTest as a user would.
//
//   X11TestWindow window;                      // mapped and focused
//   window.fakeKey(XK_F5, true); window.fakeKey(XK_F5, false);
//   auto keys = window.collect();              // everything up to a sentinel key
//
// `collect()` presses a sentinel key last and reads until its press arrives; the server keeps
// key events in order (also across a frozen keyboard), so everything sent before it has then
// been delivered or swallowed. Header-only so the app tests can use it too.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_x11 {

struct ReceivedKey {
  bool press = false;
  KeySym keysym = NoSymbol;  // as the window's client translates it (state applied)
  unsigned state = 0;        // modifier state when the event happened
  unsigned keycode = 0;      // the physical key, whatever the modifiers made of it
};

// The scalar a received key symbol stands for: '\n' for Return, '\b' for BackSpace, 0 otherwise.
inline char32_t scalarOf(KeySym keysym) {
  constexpr KeySym kUnicodeBase = 0x01000000;
  constexpr KeySym kUnicodeEnd = 0x01110000;
  if (keysym == XK_Return) return U'\n';
  if (keysym == XK_BackSpace) return U'\b';
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    return static_cast<char32_t>(keysym);
  }
  if (keysym >= kUnicodeBase && keysym < kUnicodeEnd) {
    return static_cast<char32_t>(keysym - kUnicodeBase);
  }
  return 0;
}

// `keys` without the events of modifier keys (a typist presses Shift where text needs it).
inline std::vector<ReceivedKey> withoutModifierKeys(const std::vector<ReceivedKey>& keys) {
  std::vector<ReceivedKey> out;
  for (const auto& k : keys) {
    if (!IsModifierKey(k.keysym)) out.push_back(k);
  }
  return out;
}

// The text the presses among `keys` type.
inline std::u32string typedText(const std::vector<ReceivedKey>& keys) {
  std::u32string text;
  for (const auto& k : keys) {
    if (k.press && scalarOf(k.keysym) != 0) text.push_back(scalarOf(k.keysym));
  }
  return text;
}

// Keeps one connection open for the whole test program. Xvfb resets itself whenever its last
// client disconnects, and a test that connects during that reset finds no display; one
// long-lived client prevents the reset. Each test executable registers it once:
// (see x11_display_keeper.cpp).
class X11DisplayKeeper {
 public:
  X11DisplayKeeper() : display_(XOpenDisplay(nullptr)) {}
  ~X11DisplayKeeper() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  X11DisplayKeeper(const X11DisplayKeeper&) = delete;
  X11DisplayKeeper& operator=(const X11DisplayKeeper&) = delete;

 private:
  Display* display_;
};

class X11TestWindow {
 public:
  static constexpr KeySym kSentinel = XK_F12;

  X11TestWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    const int screen = DefaultScreen(display_);
    constexpr int kSize = 64;
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, kSize, kSize, 0,
                                  BlackPixel(display_, screen), WhitePixel(display_, screen));
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    XEvent event;
    do {
      XNextEvent(display_, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }

  ~X11TestWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  X11TestWindow(const X11TestWindow&) = delete;
  X11TestWindow& operator=(const X11TestWindow&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }

  // From now on, the pointer buttons pressed in the window are among its keys, in the order the
  // server made them: each as a press of XK_Pointer_Button1 to XK_Pointer_Button5, which types
  // nothing. A test tells by them exactly which keys came before a click and which after.
  void recordClicks() {
    XSelectInput(display_, window_,
                 KeyPressMask | KeyReleaseMask | StructureNotifyMask | ButtonPressMask);
    XSync(display_, False);
  }

  void fakeKey(KeySym keysym, bool press) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) throw std::runtime_error("no key code for a test key");
    XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime);
    // Synchronous, so other connections (a typist, a grabber) see the key's new state.
    XSync(display_, False);
  }
  void tap(KeySym keysym) {
    fakeKey(keysym, true);
    fakeKey(keysym, false);
  }

  KeyCode keycodeOf(KeySym keysym) const { return XKeysymToKeycode(display_, keysym); }

  // True when the key of `keysym` is down on the server.
  bool isDown(KeySym keysym) {
    char keys[32];
    XQueryKeymap(display_, keys);
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

  // Number of key codes the keyboard map leaves without any symbol.
  std::size_t emptyKeycodes() {
    int perCode = 0;
    const std::vector<KeySym> map = keyboardMap(&perCode);
    std::size_t empty = 0;
    for (auto code = map.begin(); perCode > 0 && code != map.end(); code += perCode) {
      empty += std::all_of(code, code + perCode, [](KeySym sym) { return sym == NoSymbol; });
    }
    return empty;
  }

  // The whole keyboard map as the server has it now; `symbolsPerCode` is set to its width.
  std::vector<KeySym> keyboardMap(int* symbolsPerCode = nullptr) {
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display_, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(minCode),
                                      maxCode - minCode + 1, &perCode);
    if (map == nullptr) return {};
    if (symbolsPerCode != nullptr) *symbolsPerCode = perCode;
    std::vector<KeySym> out(map, map + (maxCode - minCode + 1) * perCode);
    XFree(map);
    return out;
  }

  // Key events received before the sentinel's press (the sentinel itself is left out).
  std::vector<ReceivedKey> collect(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    tap(kSentinel);
    std::vector<ReceivedKey> keys;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool sawSentinelPress = false;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        const auto key = translate(event);
        if (!key) continue;
        if (key->keysym == kSentinel) {
          if (key->press) sawSentinelPress = true;
          if (!key->press) return keys;
          continue;
        }
        if (sawSentinelPress) continue;
        keys.push_back(*key);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      constexpr int kPollMs = 20;
      poll(&fd, 1, kPollMs);
    }
    throw std::runtime_error("the sentinel key never arrived");
  }

  // Key events that have arrived so far, read at once and without pressing anything: for a
  // window without the focus (a sentinel would not reach it), and while another program types
  // (a key the test pressed would be a user's key to it). Reading as keys arrive translates
  // them with the keyboard map they were sent with. With a `pace`, each key is translated that
  // long after the one before, as by a client busy with every key: like any Xlib client it
  // sends no request while events wait in its queue.
  std::vector<ReceivedKey> take(std::chrono::microseconds pace = {}) {
    XSync(display_, False);  // every event sent before this round trip has arrived
    std::vector<ReceivedKey> keys;
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      const bool isKey = event.type == KeyPress || event.type == KeyRelease;
      if (isKey && pace.count() > 0) std::this_thread::sleep_for(pace);
      if (const auto key = translate(event)) keys.push_back(*key);
    }
    return keys;
  }

 private:
  // A key event as the window's client reads it, with the keyboard map of now, or a recorded
  // click (see recordClicks()); nullopt for other events.
  std::optional<ReceivedKey> translate(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return std::nullopt;
    }
    constexpr unsigned kButtons = XK_Pointer_Button5 - XK_Pointer_Button1 + 1;
    if (event.type == ButtonPress && event.xbutton.button >= 1 &&
        event.xbutton.button <= kButtons) {
      return ReceivedKey{true, XK_Pointer_Button1 + event.xbutton.button - 1, event.xbutton.state,
                         0};
    }
    if (event.type != KeyPress && event.type != KeyRelease) return std::nullopt;
    char buffer[16];
    KeySym keysym = NoSymbol;
    XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
    return ReceivedKey{event.type == KeyPress, keysym, event.xkey.state, event.xkey.keycode};
  }

  Display* display_;
  Window window_ = 0;
};

// Reads a window's keys on a thread of its own, once every `lag`, as a busy application (or one
// on a loaded machine) gets to its events a while after they come: each key is translated with
// the keyboard map as it is when read, each `pace` after the one before (see `take()`). The
// window is the reader's until `stop()`.
class LateReader {
 public:
  LateReader(X11TestWindow& window, std::chrono::milliseconds lag,
             std::chrono::microseconds pace = {})
      : thread_([this, &window, lag, pace] {
          while (!stopping_) {
            std::this_thread::sleep_for(lag);
            for (const auto& key : window.take(pace)) keys_.push_back(key);
          }
        }) {}
  ~LateReader() {
    if (thread_.joinable()) stop();
  }
  LateReader(const LateReader&) = delete;
  LateReader& operator=(const LateReader&) = delete;

  // Ends the reading; answers the keys read.
  std::vector<ReceivedKey> stop() {
    stopping_ = true;
    thread_.join();
    return keys_;
  }

 private:
  std::atomic<bool> stopping_ = false;
  std::vector<ReceivedKey> keys_;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace testing_x11

#include "platform/x11_typist.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "platform/x11_display.h"
#include "platform/x11_key_grabber.h"

namespace platform {
namespace internal {
namespace {

// A window reads its key events when it gets to them, and translates each with the keyboard map
// as it is then: a borrowed code keeps its symbol at least this long after its last press, so a
// window that is busy for a moment still reads the key as it was meant.
constexpr std::chrono::milliseconds kUnreadFor{1000};

// A borrowed code is mapped to the same symbol on its unshifted and shifted level, so a held
// Shift does not change what it types.
constexpr int kSymbolsPerSpareCode = 2;
// ...and given the alphabetic key type, whose levels are chosen by Shift and Caps Lock both.
// A key type that did not take Caps Lock into account would leave it to each receiving client,
// which then upper-cases the symbol ('é' arriving as 'É').
constexpr int kSpareKeyType = XkbAlphabeticIndex;

constexpr char32_t kLatin1PrintableFirst = 0x20;
constexpr char32_t kAsciiPrintableLast = 0x7E;
constexpr char32_t kLatin1UpperFirst = 0xA0;
constexpr char32_t kLatin1Last = 0xFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kUnicodeLast = 0x10FFFF;
constexpr unsigned long kUnicodeKeysymBase = 0x01000000;

// Size of the bit vector XQueryKeymap fills: one bit per key code 0..255.
constexpr std::size_t kKeymapBytes = 32;
constexpr int kBitsPerByte = 8;
constexpr int kCoreModifierCount = 8;

constexpr unsigned kAllCoreModifiers = (1u << kCoreModifierCount) - 1;

bool isDown(const std::array<char, kKeymapBytes>& keymap, KeyCode code) {
  return (keymap[code / kBitsPerByte] >> (code % kBitsPerByte)) & 1;
}

struct SpareCode {
  KeyCode code = 0;
  KeySym keysym = NoSymbol;
  std::chrono::steady_clock::time_point lastPress{};  // the clock's start when never pressed
};

// The keyboard map of every code, as the core protocol reports it.
struct CoreKeymap {
  int minCode = 0, maxCode = 0, perCode = 0;
  KeySym* syms = nullptr;
  explicit CoreKeymap(Display* display) {
    XDisplayKeycodes(display, &minCode, &maxCode);
    syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minCode), maxCode - minCode + 1,
                               &perCode);
  }
  ~CoreKeymap() {
    if (syms != nullptr) XFree(syms);
  }
  CoreKeymap(const CoreKeymap&) = delete;
  CoreKeymap& operator=(const CoreKeymap&) = delete;
  const KeySym* of(int code) const {
    return syms + static_cast<std::ptrdiff_t>(code - minCode) * perCode;
  }
  // Whether `code` carries no symbol at all.
  bool isEmpty(int code) const {
    const KeySym* codeSyms = of(code);
    return std::all_of(codeSyms, codeSyms + perCode, [](KeySym s) { return s == NoSymbol; });
  }
};

}  // namespace
}  // namespace internal

unsigned long keysymForScalar(char32_t scalar) {
  using namespace internal;
  if (scalar == U'\n' || scalar == U'\r') return XK_Return;
  if (scalar == U'\t') return XK_Tab;
  if ((scalar >= kLatin1PrintableFirst && scalar <= kAsciiPrintableLast) ||
      (scalar >= kLatin1UpperFirst && scalar <= kLatin1Last)) {
    return scalar;  // X's Latin-1 key symbols equal their code points
  }
  if (scalar < kLatin1UpperFirst) return 0;  // C0, DEL and C1 controls
  if ((scalar >= kSurrogateFirst && scalar <= kSurrogateLast) || scalar > kUnicodeLast) return 0;
  return kUnicodeKeysymBase | scalar;
}

struct X11Typist::Impl {
  std::shared_ptr<internal::KeyboardConnection> connection;
  // The server's key types and symbols, as read at open; only the spare codes' entries are
  // changed (and sent back) afterwards. Null where the server has no keyboard extension.
  XkbDescPtr xkb = nullptr;
  std::vector<internal::SpareCode> spares;
  std::bitset<internal::kKeymapBytes * internal::kBitsPerByte> isSpareCode;

  Display* dpy() const { return connection->display.get(); }

  // Every key press goes through here, so the focus watch can tell it from the user's.
  void press(KeyCode code, bool down) {
    if (down && connection->noteKeys) connection->pressedKeys.push_back(code);
    XTestFakeKeyEvent(dpy(), code, down ? True : False, CurrentTime);
  }

  // Reads the keyboard map again when another client changed it since it was read (a layout
  // loaded): keys are chosen by the map in force. A borrowed code that carries another symbol
  // now belongs to the new layout (or to another client) and leaves the pool; one the new map
  // leaves empty stays.
  void followMapChanges() {
    XEvent event;
    while (XCheckIfEvent(dpy(), &event, &Impl::isMappingEvent,
                         reinterpret_cast<XPointer>(connection.get()))) {
      connection->noteMappingEvent(event);
    }
    if (!connection->keymapChanged) return;
    connection->keymapChanged = false;
    if (xkb != nullptr) {
      XkbFreeKeyboard(xkb, 0, True);
      xkb = XkbGetMap(dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    }
    const internal::CoreKeymap map(dpy());
    // A borrowed code the new map leaves empty is free still, and stays in the pool.
    for (auto& s : spares) {
      if (map.syms != nullptr && s.code <= map.maxCode && map.isEmpty(s.code)) s.keysym = NoSymbol;
    }
    std::erase_if(spares, [&](const internal::SpareCode& s) {
      return map.syms == nullptr || s.code > map.maxCode || map.of(s.code)[0] != s.keysym;
    });
    noteBorrowedCodes();
  }

  static Bool isMappingEvent(Display*, XEvent* event, XPointer connection) {
    return reinterpret_cast<const internal::KeyboardConnection*>(connection)
        ->isMappingEvent(*event);
  }

  // The connection takes a change of a code the typist gave a symbol for its own doing; a change
  // of any other (an empty code of the pool that another client takes) is news to follow.
  void noteBorrowedCodes() {
    connection->borrowedCodes.clear();
    isSpareCode.reset();
    for (const auto& s : spares) {
      if (s.keysym != NoSymbol) connection->borrowedCodes.push_back(s.code);
      isSpareCode.set(s.code);
    }
  }

  // Every code the map leaves empty: the more codes, the longer each keeps its symbol. From the
  // top of the range, which is taken first: low codes are the ones real keyboards use, and a
  // client looking for a symbol's key finds the lowest code that carries it.
  void findSpareCodes() {
    const internal::CoreKeymap map(dpy());
    if (map.syms == nullptr) return;
    for (int code = map.maxCode; code >= map.minCode; --code) {
      if (map.isEmpty(code)) {
        spares.push_back({static_cast<KeyCode>(code), NoSymbol, {}});
      }
    }
    noteBorrowedCodes();
  }

  // When a spare code may be given a new symbol (at the clock's start: already): an empty one
  // at once, one that carries a symbol `kUnreadFor` after its last press, since a key typed on
  // it may not have been read yet.
  static std::chrono::steady_clock::time_point freeAt(const internal::SpareCode& spare) {
    return spare.keysym == NoSymbol ? std::chrono::steady_clock::time_point{}
                                    : spare.lastPress + internal::kUnreadFor;
  }

  // The spare code to give a new symbol: the one free first (an empty one, else the one pressed
  // longest ago), waited for when it is not free yet.
  std::vector<internal::SpareCode>::iterator codeToRemap() {
    auto first = std::min_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
      return freeAt(a) < freeAt(b);
    });
    std::this_thread::sleep_until(freeAt(*first));
    return first;
  }

  // When `count` spare codes may be given a new symbol.
  std::chrono::steady_clock::time_point codesFreeAt(std::size_t count) const {
    if (count == 0 || spares.empty()) return {};
    std::vector<std::chrono::steady_clock::time_point> free;
    free.reserve(spares.size());
    for (const auto& s : spares) free.push_back(freeAt(s));
    const auto last = free.begin() + static_cast<std::ptrdiff_t>(std::min(count, free.size()) - 1);
    std::nth_element(free.begin(), last, free.end());
    return *last;
  }

  // Waits until every scalar of `scalars` can be typed without giving a code pressed less than
  // `kUnreadFor` ago another symbol. Costs no request while enough codes are free.
  void makeRoomFor(std::u32string_view scalars) {
    std::vector<KeySym> wanted;  // symbols no spare code carries yet
    for (const char32_t scalar : scalars) {
      const KeySym keysym = keysymForScalar(scalar);
      if (keysym == 0 || keysym == XK_Return || keysym == XK_Tab) continue;
      const bool carried = std::any_of(spares.begin(), spares.end(),
                                       [&](const auto& s) { return s.keysym == keysym; });
      if (!carried && std::find(wanted.begin(), wanted.end(), keysym) == wanted.end()) {
        wanted.push_back(keysym);
      }
    }
    if (codesFreeAt(wanted.size()) <= std::chrono::steady_clock::now()) return;
    // Only symbols the keyboard's own keys cannot type take a spare code.
    std::erase_if(wanted, [&](KeySym keysym) { return ownKeyFor(keysym).has_value(); });
    std::this_thread::sleep_until(codesFreeAt(wanted.size()));
  }

  void mapCode(KeyCode code, KeySym keysym) {
    if (xkb != nullptr && mapCodeThroughXkb(code, keysym)) return;
    std::array<KeySym, internal::kSymbolsPerSpareCode> syms;
    syms.fill(keysym);
    XChangeKeyboardMapping(dpy(), code, internal::kSymbolsPerSpareCode, syms.data(), 1);
  }

  // Maps `code` to `keysym` on both levels of the alphabetic key type; false when the server's
  // keyboard description refuses the change.
  bool mapCodeThroughXkb(KeyCode code, KeySym keysym) {
    int types[XkbNumKbdGroups] = {internal::kSpareKeyType};
    XkbMapChangesRec changes{};
    if (XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes) != Success) return false;
    KeySym* syms = XkbKeySymsPtr(xkb, code);
    if (syms == nullptr || XkbKeyNumSyms(xkb, code) < internal::kSymbolsPerSpareCode) return false;
    std::fill(syms, syms + internal::kSymbolsPerSpareCode, keysym);
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = code;
    changes.num_key_syms = 1;
    internal::X11ErrorTrap trap(dpy());
    XkbChangeMap(dpy(), xkb, &changes);
    return !trap.failed();
  }

  // A code whose unshifted symbol is `keysym`; 0 if none. Text the keyboard's own keys cannot
  // type comes here and prefers a borrowed code; named keys prefer their own code.
  KeyCode codeFor(KeySym keysym, bool preferSpare) {
    auto same = std::find_if(spares.begin(), spares.end(),
                             [&](const internal::SpareCode& s) { return s.keysym == keysym; });
    if (same == spares.end()) {
      if (!preferSpare || spares.empty()) {
        const KeyCode existing = XKeysymToKeycode(dpy(), keysym);
        if (existing != 0 && unshiftedSymbol(existing) == keysym) return existing;
      }
      if (spares.empty()) return 0;
      same = codeToRemap();
      if (same->keysym == NoSymbol) connection->borrowedCodes.push_back(same->code);
      mapCode(same->code, keysym);
      same->keysym = keysym;
    }
    same->lastPress = std::chrono::steady_clock::now();
    return same->code;
  }

  KeySym unshiftedSymbol(KeyCode code) {
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(dpy(), code, 1, &perCode);
    if (syms == nullptr) return NoSymbol;
    KeySym first = perCode > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return first;
  }

  // A key of the keyboard's own that types `keysym` under the locks in force, with Shift held
  // or not (`shift` is ShiftMask or 0). Absent when none does, and whenever a modifier other
  // than Shift is held or latched: the key would then make a combination (Alt+Space could even
  // be the dictation shortcut), while a borrowed key types the character whatever is held.
  struct OwnKey {
    KeyCode code;
    unsigned shift;
  };
  std::optional<OwnKey> ownKeyFor(KeySym keysym) {
    if (xkb == nullptr) return std::nullopt;
    XkbStateRec state{};
    if (XkbGetState(dpy(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    // The state's reply comes after the news of every change of the map made before it.
    followMapChanges();
    if (xkb == nullptr) return std::nullopt;
    if ((state.base_mods | state.latched_mods) & ~ShiftMask) return std::nullopt;
    if (state.locked_mods & ShiftMask) return std::nullopt;  // no key press can lift it
    std::array<char, internal::kKeymapBytes> pressed{};
    XQueryKeymap(dpy(), pressed.data());
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      // Borrowed keys change meaning, and a key already down would only repeat.
      if (isSpare(key) || internal::isDown(pressed, key)) continue;
      for (unsigned shift : {0u, static_cast<unsigned>(ShiftMask)}) {
        if (symbolOf(key, state.locked_mods | shift, state.group) == keysym) {
          return OwnKey{key, shift};
        }
      }
    }
    return std::nullopt;
  }

  // What a client reads from `code` with `mods` held in `group`: the key's level for those
  // modifiers, upper-cased when Caps Lock is on and the key's type leaves it to the client.
  KeySym symbolOf(KeyCode code, unsigned mods, int group) const {
    unsigned consumed = 0;
    KeySym sym = NoSymbol;
    if (!XkbTranslateKeyCode(xkb, code, XkbBuildCoreState(mods, group), &consumed, &sym)) {
      return NoSymbol;
    }
    if (mods & ~consumed & LockMask) {
      KeySym lower = NoSymbol, upper = NoSymbol;
      XConvertCase(sym, &lower, &upper);
      sym = upper;
    }
    return sym;
  }

  bool isSpare(KeyCode code) const { return isSpareCode.test(code); }

  // Taps `code` with the modifiers among `touched` set to exactly `wanted`: keys of touched
  // modifiers the user holds beyond those are lifted for the tap and pressed again after it,
  // and wanted modifiers not held are pressed around it. Other modifiers stay as they are.
  void tapWithModifiers(KeyCode code, unsigned wanted, unsigned touched) {
    std::array<char, internal::kKeymapBytes> pressed{};
    XQueryKeymap(dpy(), pressed.data());
    std::vector<KeyCode> released;  // held by the user, lifted for the tap
    std::vector<KeyCode> added;     // pressed for the tap, lifted after
    XModifierKeymap* map = XGetModifierMapping(dpy());
    if (map != nullptr) {
      for (int mod = 0; mod < internal::kCoreModifierCount; ++mod) {
        const unsigned bit = 1u << mod;
        if (!(bit & touched)) continue;
        const KeyCode* row = map->modifiermap + mod * map->max_keypermod;
        bool userHolds = false;
        for (int k = 0; k < map->max_keypermod; ++k) {
          if (row[k] != 0 && internal::isDown(pressed, row[k])) {
            userHolds = true;
            if (!(bit & wanted)) released.push_back(row[k]);
          }
        }
        if ((bit & wanted) && !userHolds) {
          auto first =
              std::find_if(row, row + map->max_keypermod, [](KeyCode c) { return c != 0; });
          if (first != row + map->max_keypermod) added.push_back(*first);
        }
      }
      XFreeModifiermap(map);
    }
    for (KeyCode c : released) press(c, false);
    for (KeyCode c : added) press(c, true);
    tap(code);
    for (KeyCode c : added) press(c, false);
    // The user still holds these keys; put them back so their own release later matches.
    for (KeyCode c : released) press(c, true);
  }

  void tap(KeyCode code) {
    press(code, true);
    press(code, false);
  }

  ~Impl() {
    if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
    if (!connection) return;
    connection->borrowedCodes.clear();
    for (const auto& s : spares) {
      if (s.keysym != NoSymbol) {
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(dpy(), s.code, 1, &none, 1);
      }
    }
    XSync(dpy(), False);
  }
};

std::unique_ptr<X11Typist> X11Typist::open() {
  auto impl = std::make_unique<Impl>();
  impl->connection = internal::keyboardConnection();
  if (!impl->connection) return nullptr;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(impl->dpy(), &eventBase, &errorBase, &major, &minor)) return nullptr;
  impl->connection->hearMapChanges();
  impl->findSpareCodes();
  int xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
  if (XkbQueryExtension(impl->dpy(), nullptr, nullptr, nullptr, &xkbMajor, &xkbMinor)) {
    impl->xkb = XkbGetMap(impl->dpy(), XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
  }
  return std::unique_ptr<X11Typist>(new X11Typist(std::move(impl)));
}

X11Typist::X11Typist(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Typist::~X11Typist() = default;

std::shared_ptr<void> X11Typist::holdServer() {
  return std::make_shared<internal::ServerHold>(*impl_->connection);
}

void X11Typist::makeRoomFor(std::u32string_view scalars) {
  impl_->makeRoomFor(scalars);
}

std::size_t X11Typist::spareKeycodeCount() const {
  return impl_->spares.size();
}

bool X11Typist::typeScalar(char32_t scalar) {
  const unsigned long keysym = keysymForScalar(scalar);
  if (keysym == 0) return false;
  // Line breaks and tabs are keys of their own, not text on a borrowed key.
  if (keysym == XK_Return || keysym == XK_Tab) return tapKey(keysym);
  if (auto own = impl_->ownKeyFor(keysym)) {
    impl_->tapWithModifiers(own->code, own->shift, ShiftMask);
  } else {
    const KeyCode code = impl_->codeFor(keysym, /*preferSpare=*/true);
    if (code == 0) return false;
    impl_->tap(code);
  }
  XSync(impl_->dpy(), False);
  return true;
}

bool X11Typist::tapKey(unsigned long keysym) {
  const KeyCode code = impl_->codeFor(keysym, /*preferSpare=*/false);
  if (code == 0) return false;
  impl_->tap(code);
  XSync(impl_->dpy(), False);
  return true;
}

bool X11Typist::pressKey(unsigned long keysym, unsigned modifiers) {
  Display* dpy = impl_->dpy();
  const KeyCode code = impl_->codeFor(keysym, /*preferSpare=*/false);
  if (code == 0) return false;
  const internal::ModifierMasks masks = internal::modifierMasks(dpy);
  unsigned wanted = 0;
  if (modifiers & kModifierShift) wanted |= masks.shift;
  if (modifiers & kModifierControl) wanted |= masks.control;
  if (modifiers & kModifierAlt) wanted |= masks.alt;
  if (modifiers & kModifierSuper) wanted |= masks.super;
  // Lock modifiers are toggled by a press, not held; releasing their keys would change nothing.
  const unsigned locks = masks.capsLock | masks.numLock;
  impl_->tapWithModifiers(code, wanted, internal::kAllCoreModifiers & ~locks);
  XSync(dpy, False);
  return true;
}

}  // namespace platform

#include "platform/x11_typist.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/borrowed_keys.h"
#include "platform/x11_display.h"
#include "platform/x11_key_grabber.h"

namespace platform {
namespace internal {
namespace {

// A borrowed code's type is the alphabetic one, whose two levels Shift and Caps Lock both
// choose: a type that did not take Caps Lock into account would leave it to each receiving
// client, which then upper-cases the symbol ('é' arriving as 'É'). Caps Lock selects the shifted
// level, and the typist presses Shift against it.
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
  using Clock = BorrowedKeys::Clock;
  using Reach = BorrowedKeys::Reach;
  // The modifier state of the keyboard and the keys held down, as read for a character.
  struct Seen {
    unsigned base = 0, latched = 0, locked = 0;
    int group = 0;
    std::array<char, internal::kKeymapBytes> down{};
  };
  // A key of the keyboard's own, and Shift held for it (ShiftMask) or not (0).
  struct OwnKey {
    KeyCode code;
    unsigned shift;
  };

  std::shared_ptr<internal::KeyboardConnection> connection;
  // The server's key types and symbols, as read at open; only the borrowed codes' entries are
  // changed (and sent back) afterwards. Null where the server has no keyboard extension.
  XkbDescPtr xkb = nullptr;
  BorrowedKeys pool{{}};
  // The state last read, and the keys of the keyboard's own for the group and locks
  // `ownKeysState` (none: not known for the map in force).
  std::optional<Seen> seen;
  bool seenForNextKey = false;  // read for the next key, with the server held since
  std::unordered_map<KeySym, OwnKey> ownKeys;
  std::optional<std::pair<int, unsigned>> ownKeysState;

  Display* dpy() const { return connection->display.get(); }

  // Every key event goes through here, so the focus watch can tell the typist's presses from the
  // user's, and the pool knows how long the keyboard has been quiet.
  void press(KeyCode code, bool down) {
    if (down && connection->noteKeys) connection->pressedKeys.push_back(code);
    pool.noteKey(Clock::now());
    XTestFakeKeyEvent(dpy(), code, down ? True : False, CurrentTime);
  }

  void tap(KeyCode code) {
    press(code, true);
    press(code, false);
  }

  // Reads the keyboard map again when another client changed it since it was read (a layout
  // loaded): keys are chosen by the map in force. A borrowed code that carries other symbols
  // now belongs to the new layout (or to another client) and leaves the pool; one the new map
  // leaves empty stays, free.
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
    for (int code = 0; code < 256; ++code) {
      const auto key = static_cast<KeyCode>(code);
      if (!pool.isBorrowed(key)) continue;
      if (map.syms == nullptr || code > map.maxCode || code < map.minCode) {
        pool.remove(key);
      } else if (map.isEmpty(code)) {
        pool.clear(key);
      } else {
        const auto mapped = pool.mapping(key);
        const KeySym* now = map.of(code);
        if (now[0] != mapped[0] || (map.perCode > 1 && now[1] != mapped[1])) pool.remove(key);
      }
    }
    ownKeysState.reset();
    connection->borrowedCodes = pool.carrying();
  }

  static Bool isMappingEvent(Display*, XEvent* event, XPointer connection) {
    return reinterpret_cast<const internal::KeyboardConnection*>(connection)
        ->isMappingEvent(*event);
  }

  // Every code the map leaves empty. From the top of the range, which is taken first: low codes
  // are the ones real keyboards use, and a client looking for a symbol's key finds the lowest
  // code that carries it.
  void findSpareCodes() {
    const internal::CoreKeymap map(dpy());
    if (map.syms == nullptr) return;
    std::vector<std::uint8_t> codes;
    for (int code = map.maxCode; code >= map.minCode; --code) {
      if (map.isEmpty(code)) codes.push_back(static_cast<std::uint8_t>(code));
    }
    pool = BorrowedKeys(std::move(codes));
  }

  // The keyboard's modifier state and held keys now, after following any change of the map made
  // before them; absent without the keyboard extension.
  std::optional<Seen> readKeyboard() {
    if (xkb == nullptr) {
      followMapChanges();
      return std::nullopt;
    }
    XkbStateRec state{};
    if (XkbGetState(dpy(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    Seen now{state.base_mods, state.latched_mods, state.locked_mods, state.group};
    XQueryKeymap(dpy(), now.down.data());
    // The replies come after the news of every change of the map made before them.
    followMapChanges();
    if (xkb == nullptr) return std::nullopt;
    seen = now;
    return seen;
  }

  // Whether the keyboard's own keys may type text in the state `now`: not while a modifier other
  // than Shift is held or latched, as the key would then make a combination (Alt+Space could
  // even be the dictation shortcut), and not under a locked Shift, which no key press can lift.
  static bool ownKeysMayType(const Seen& now) {
    return !((now.base | now.latched) & ~ShiftMask) && !(now.locked & ShiftMask);
  }

  // The key of the keyboard's own that types each symbol in the group and under the locks of
  // the state `now`: the lowest code, unshifted before shifted.
  const std::unordered_map<KeySym, OwnKey>& ownKeysIn(const Seen& now) {
    const std::pair state{now.group, now.locked};
    if (ownKeysState != state) {
      ownKeys.clear();
      for (int code = xkb->max_key_code; code >= xkb->min_key_code; --code) {
        const auto key = static_cast<KeyCode>(code);
        if (pool.isBorrowed(key)) continue;
        for (const unsigned shift : {static_cast<unsigned>(ShiftMask), 0u}) {
          ownKeys.insert_or_assign(symbolOf(key, now.locked | shift, now.group),
                                   OwnKey{key, shift});
        }
      }
      ownKeys.erase(NoSymbol);
      ownKeysState = state;
    }
    return ownKeys;
  }

  // The key of the keyboard's own that types `keysym` in the state `now`; none when none does,
  // none may, or the user holds the key down (a press would only repeat it).
  std::optional<OwnKey> ownKeyFor(KeySym keysym, const Seen& now) {
    if (!ownKeysMayType(now)) return std::nullopt;
    const auto& keys = ownKeysIn(now);
    const auto key = keys.find(keysym);
    if (key == keys.end() || internal::isDown(now.down, key->second.code)) return std::nullopt;
    return key->second;
  }

  // Whether `keysym` goes out on a borrowed key in the state `now` (none: unknown, or no
  // keyboard extension).
  bool needsBorrowedKey(KeySym keysym, const std::optional<Seen>& now) {
    return !now || !ownKeyFor(keysym, *now);
  }

  // The Shift state (ShiftMask or 0) that presses a borrowed code's `level` in the state `now`:
  // the user's own first, then the other.
  std::array<std::optional<unsigned>, BorrowedKeys::kLevels> shiftFor(const Seen& now) const {
    const unsigned held = now.base & ShiftMask;
    const unsigned others = (now.base & ~ShiftMask) | now.latched | now.locked;
    std::array<std::optional<unsigned>, BorrowedKeys::kLevels> shift;
    for (const unsigned choice : {held, held ^ static_cast<unsigned>(ShiftMask)}) {
      auto& level = shift[static_cast<std::size_t>(spareLevel(others | choice))];
      if (!level) level = choice;
    }
    return shift;
  }

  // The level of a borrowed code (its type the alphabetic one) that `mods` select.
  int spareLevel(unsigned mods) const {
    const XkbKeyTypeRec& type = xkb->map->types[internal::kSpareKeyType];
    const unsigned masked = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i) {
      if (type.map[i].active && type.map[i].mods.mask == masked) return type.map[i].level;
    }
    return 0;
  }

  // The levels of a borrowed code a key press reaches in the state `now`; one level, whose
  // symbol the code carries on both, without the keyboard extension.
  Reach reachIn(const std::optional<Seen>& now) const {
    if (!now) return Reach{{true, false}, 0};
    const auto shift = shiftFor(*now);
    Reach reach{{shift[0].has_value(), shift[1].has_value()}, 0};
    reach.plain = shift[1] == (now->base & ShiftMask) ? 1 : 0;
    return reach;
  }

  // The symbols of `text` that go out on borrowed keys in the state `now`, in order; the first
  // `most` of them.
  std::vector<BorrowedKeys::Symbol> borrowedSymbols(
      std::u32string_view text, const std::optional<Seen>& now,
      std::size_t most = std::numeric_limits<std::size_t>::max()) {
    std::vector<BorrowedKeys::Symbol> symbols;
    for (const char32_t scalar : text) {
      if (symbols.size() == most) break;
      const KeySym keysym = textSymbol(scalar);
      if (keysym != 0 && needsBorrowedKey(keysym, now)) symbols.push_back(keysym);
    }
    return symbols;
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

  // The key symbol `scalar` types as text (0 for none, and for Return and Tab, which are keys
  // of their own).
  static KeySym textSymbol(char32_t scalar) {
    const KeySym keysym = keysymForScalar(scalar);
    return keysym == XK_Return || keysym == XK_Tab ? 0 : keysym;
  }

  // Waits until the plan may be carried out, and maps what it changes. Never waits while the
  // server is held, which would stop every other client: the check made under the hold
  // (`typesAtOnce()`) finds a character's keys ready or ready at once, and only a keyboard
  // whose state changes between the keys of that one character can still need a change then;
  // it is made at once.
  void carryOut(const BorrowedKeys::Plan& plan) {
    if (plan.empty()) return;
    if (connection->serverGrabs == 0) std::this_thread::sleep_until(plan.notBefore);
    for (const auto& [code, symbols] : pool.apply(plan)) mapCode(code, symbols);
    connection->borrowedCodes = pool.carrying();
  }

  void mapCode(KeyCode code, std::array<KeySym, BorrowedKeys::kLevels> syms) {
    if (xkb != nullptr && mapCodeThroughXkb(code, syms)) return;
    XChangeKeyboardMapping(dpy(), code, BorrowedKeys::kLevels, syms.data(), 1);
    // The server's own reading of the change, by which the level to press is chosen.
    if (xkb != nullptr) XkbGetKeySyms(dpy(), code, 1, xkb);
  }

  // Maps `code` to `syms` on the two levels of the alphabetic key type; false when the
  // server's keyboard description refuses the change.
  bool mapCodeThroughXkb(KeyCode code, const std::array<KeySym, BorrowedKeys::kLevels>& syms) {
    int types[XkbNumKbdGroups] = {internal::kSpareKeyType};
    XkbMapChangesRec changes{};
    if (XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes) != Success) return false;
    KeySym* keySyms = XkbKeySymsPtr(xkb, code);
    if (keySyms == nullptr || XkbKeyNumSyms(xkb, code) < BorrowedKeys::kLevels) return false;
    std::copy(syms.begin(), syms.end(), keySyms);
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = code;
    changes.num_key_syms = 1;
    internal::X11ErrorTrap trap(dpy());
    XkbChangeMap(dpy(), xkb, &changes);
    return !trap.failed();
  }

  // Types `keysym` on a borrowed code that carries it on a level the state `now` reaches,
  // pressing Shift or lifting it for the level; false when none does.
  bool typeOnBorrowed(KeySym keysym, const std::optional<Seen>& now) {
    const auto key = pool.keyFor(keysym, reachIn(now));
    if (!key) return false;
    if (now) {
      tapWithShift(key->code, *shiftFor(*now)[static_cast<std::size_t>(key->level)], *now);
    } else {
      tap(key->code);
    }
    pool.notePress(*key, Clock::now());
    return true;
  }

  // Taps `code` with Shift down when `shift` is ShiftMask and up when it is 0; a plain tap when
  // the user's keyboard is that way already.
  void tapWithShift(KeyCode code, unsigned shift, const Seen& now) {
    if ((now.base & ShiftMask) == shift) {
      tap(code);
    } else {
      tapWithModifiers(code, shift, ShiftMask);
    }
  }

  // Whether `keysym` goes out in the state `now` without a change of the map.
  bool ready(KeySym keysym, const std::optional<Seen>& now) {
    return keysym == 0 || !needsBorrowedKey(keysym, now) || pool.keyFor(keysym, reachIn(now));
  }

  // Presses and releases a key that types `keysym` as text: a key of the keyboard's own when one
  // may, else a borrowed one, mapped on the spot when none carries it yet (after any wait that
  // `makeRoomFor()` spares its callers).
  bool type(KeySym keysym) {
    std::optional<Seen> now = std::exchange(seenForNextKey, false) ? seen : readKeyboard();
    if (now) {
      if (auto own = ownKeyFor(keysym, *now)) {
        tapWithShift(own->code, own->shift, *now);
        return true;
      }
    }
    if (typeOnBorrowed(keysym, now)) return true;
    const BorrowedKeys::Symbol symbols[] = {keysym};
    carryOut(pool.plan(symbols, {}, reachIn(now), Clock::now()));
    return typeOnBorrowed(keysym, readKeyboard());
  }

  // The code of a named key: a borrowed code that has it on both levels, else the keyboard's
  // own, else one borrowed for it. 0 if none.
  KeyCode keyFor(KeySym keysym) {
    for (const std::uint8_t code : pool.carrying()) {
      if (pool.mapping(code) == std::array<BorrowedKeys::Symbol, 2>{keysym, keysym}) return code;
    }
    const KeyCode existing = XKeysymToKeycode(dpy(), keysym);
    if (existing != 0 && !pool.isBorrowed(existing) && unshiftedSymbol(existing) == keysym) {
      return existing;
    }
    const BorrowedKeys::Plan plan = pool.planNamedKey(keysym, Clock::now());
    if (plan.empty()) return 0;
    carryOut(plan);
    return plan.levels.front().first.code;
  }

  KeySym unshiftedSymbol(KeyCode code) {
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(dpy(), code, 1, &perCode);
    if (syms == nullptr) return NoSymbol;
    KeySym first = perCode > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return first;
  }

  // Gets borrowed keys ready for `scalars` and, when any of them needs a mapping, for what comes
  // `ahead` as well. Costs no request while every symbol of `scalars` is ready as far as the
  // state last read says.
  void makeRoomFor(std::u32string_view scalars, std::u32string_view ahead) {
    seenForNextKey = false;
    if (pool.size() == 0) return;
    const auto isReady = [&](const std::optional<Seen>& now) {
      return std::all_of(scalars.begin(), scalars.end(),
                         [&](char32_t scalar) { return ready(textSymbol(scalar), now); });
    };
    if (isReady(seen)) return;
    const std::optional<Seen> now = readKeyboard();
    // The state last read was out of date: the character needs no change of the map.
    if (isReady(now)) return;
    carryOut(pool.plan(borrowedSymbols(scalars, now),
                       borrowedSymbols(ahead, now, BorrowedKeys::kLookAhead), reachIn(now),
                       Clock::now()));
  }

  // Whether `scalars` (one character) go out now without a wait: ready already, or once the
  // map gives them levels that may change at once, which it then does.
  bool typesAtOnce(std::u32string_view scalars) {
    const std::optional<Seen> now = readKeyboard();
    seenForNextKey = true;
    const auto at = Clock::now();
    const BorrowedKeys::Plan plan = pool.plan(borrowedSymbols(scalars, now), {}, reachIn(now), at);
    if (plan.notBefore > at) return false;
    carryOut(plan);
    return true;
  }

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

  ~Impl() {
    if (xkb != nullptr) XkbFreeKeyboard(xkb, 0, True);
    if (!connection) return;
    connection->borrowedCodes.clear();
    // A window that has not read the last keys yet would read them with the codes empty.
    if (!pool.carrying().empty()) std::this_thread::sleep_until(pool.allKeysReadAt());
    for (const std::uint8_t code : pool.carrying()) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(dpy(), code, 1, &none, 1);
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

void X11Typist::prepareFor(std::u32string_view text) {
  if (impl_->pool.size() == 0) return;
  const auto now = impl_->readKeyboard();
  impl_->carryOut(impl_->pool.prepare(impl_->borrowedSymbols(text, now), impl_->reachIn(now),
                                      BorrowedKeys::Clock::now()));
}

void X11Typist::makeRoomFor(std::u32string_view scalars, std::u32string_view ahead) {
  impl_->makeRoomFor(scalars, ahead);
}

bool X11Typist::typesAtOnce(std::u32string_view scalars) {
  return impl_->typesAtOnce(scalars);
}

std::size_t X11Typist::spareKeycodeCount() const {
  return impl_->pool.size();
}

bool X11Typist::typeScalar(char32_t scalar) {
  const unsigned long keysym = keysymForScalar(scalar);
  if (keysym == 0) return false;
  // Line breaks and tabs are keys of their own, not text on a borrowed key.
  if (keysym == XK_Return || keysym == XK_Tab) return tapKey(keysym);
  const bool typed = impl_->type(keysym);
  XSync(impl_->dpy(), False);
  return typed;
}

bool X11Typist::tapKey(unsigned long keysym) {
  const KeyCode code = impl_->keyFor(keysym);
  if (code == 0) return false;
  impl_->tap(code);
  XSync(impl_->dpy(), False);
  return true;
}

bool X11Typist::pressKey(unsigned long keysym, unsigned modifiers) {
  Display* dpy = impl_->dpy();
  const KeyCode code = impl_->keyFor(keysym);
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

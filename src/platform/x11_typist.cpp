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
#include <cstdint>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/x11_display.h"
#include "platform/x11_key_grabber.h"

namespace platform {
namespace internal {
namespace {

// A window reads its key events when it gets to them, and translates each with its own copy of
// the keyboard map. The typist takes every key it typed in the last second to be possibly
// unread, and changes no borrowed code while any is: a client whose copy is older than a change
// would read a key typed after the change with the code's old symbol, or with none at all for a
// code that was empty. (Xlib reads the map when a client first looks a key up, and asks to hear
// of changes only with its next request, which a client busy with a queue of keys sends late:
// changes in between never reach it.) So symbols are mapped ahead, before the keys that need
// them, and only after such a quiet second.
constexpr std::chrono::milliseconds kUnreadFor{1000};

// A borrowed code carries a symbol on its unshifted and on its shifted level, so the pool holds
// twice as many symbols as codes; the typist presses Shift, or lifts it, for the level it wants.
constexpr int kLevelsPerSpareCode = 2;
// Its type is the alphabetic one, whose levels are chosen by Shift and Caps Lock both: a type
// that did not take Caps Lock into account would leave it to each receiving client, which then
// upper-cases the symbol ('é' arriving as 'É'). Caps Lock selects the shifted level, and the
// typist presses Shift against it.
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

// A borrowed code and the symbol the typist gave each of its levels (NoSymbol: the level is
// free, and its key types the other level's symbol).
struct SpareCode {
  KeyCode code = 0;
  std::array<KeySym, kLevelsPerSpareCode> syms{NoSymbol, NoSymbol};
  std::array<std::uint64_t, kLevelsPerSpareCode> lastUse{0, 0};  // 0: never typed

  bool carriesAny() const { return syms[0] != NoSymbol || syms[1] != NoSymbol; }
  // What each level types as the server has it.
  std::array<KeySym, kLevelsPerSpareCode> mapped() const {
    return {syms[0] != NoSymbol ? syms[0] : syms[1], syms[1] != NoSymbol ? syms[1] : syms[0]};
  }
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
  using Clock = std::chrono::steady_clock;
  // The modifier state of the keyboard, as read for a character.
  struct Seen {
    unsigned base = 0, latched = 0, locked = 0;
    int group = 0;
  };

  std::shared_ptr<internal::KeyboardConnection> connection;
  // The server's key types and symbols, as read at open; only the spare codes' entries are
  // changed (and sent back) afterwards. Null where the server has no keyboard extension.
  XkbDescPtr xkb = nullptr;
  std::vector<internal::SpareCode> spares;
  std::bitset<internal::kKeymapBytes * internal::kBitsPerByte> isSpareCode;
  std::uint64_t useClock = 0;
  // When the typist last sent a key event; none yet: the map may change at once.
  std::optional<Clock::time_point> lastKeyEvent;
  // The state last read, and the symbols the keyboard's own keys type (unshifted or shifted) in
  // group `ownSymbolsGroup` (-1: not known for the map in force).
  std::optional<Seen> seen;
  std::unordered_set<KeySym> ownSymbols;
  int ownSymbolsGroup = -1;

  Display* dpy() const { return connection->display.get(); }

  // Every key event goes through here, so the focus watch can tell the typist's presses from the
  // user's, and the map is changed only a quiet while after the last.
  void press(KeyCode code, bool down) {
    if (down && connection->noteKeys) connection->pressedKeys.push_back(code);
    lastKeyEvent = Clock::now();
    XTestFakeKeyEvent(dpy(), code, down ? True : False, CurrentTime);
  }

  void tap(KeyCode code) {
    press(code, true);
    press(code, false);
  }

  // Waits until no key the typist sent may still be unread by a window, so that a change of the
  // map reaches every client before any key that needs it.
  void waitUntilQuiet() const {
    if (lastKeyEvent) std::this_thread::sleep_until(*lastKeyEvent + internal::kUnreadFor);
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
    for (auto& s : spares) {
      if (map.syms != nullptr && s.code <= map.maxCode && map.isEmpty(s.code)) {
        s.syms = {NoSymbol, NoSymbol};
      }
    }
    std::erase_if(spares, [&](const internal::SpareCode& s) {
      if (map.syms == nullptr || s.code > map.maxCode) return true;
      const auto mapped = s.mapped();
      const KeySym* now = map.of(s.code);
      return now[0] != mapped[0] || (map.perCode > 1 && now[1] != mapped[1]);
    });
    ownSymbolsGroup = -1;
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
      if (s.carriesAny()) connection->borrowedCodes.push_back(s.code);
      isSpareCode.set(s.code);
    }
  }

  // Every code the map leaves empty. From the top of the range, which is taken first: low codes
  // are the ones real keyboards use, and a client looking for a symbol's key finds the lowest
  // code that carries it.
  void findSpareCodes() {
    const internal::CoreKeymap map(dpy());
    if (map.syms == nullptr) return;
    for (int code = map.maxCode; code >= map.minCode; --code) {
      if (map.isEmpty(code)) spares.push_back({static_cast<KeyCode>(code)});
    }
    noteBorrowedCodes();
  }

  bool isSpare(KeyCode code) const { return isSpareCode.test(code); }

  // The keyboard's modifier state now, after following any change of the map made before it;
  // absent without the keyboard extension.
  std::optional<Seen> readKeyboard() {
    if (xkb == nullptr) return std::nullopt;
    XkbStateRec state{};
    if (XkbGetState(dpy(), XkbUseCoreKbd, &state) != Success) return std::nullopt;
    // The state's reply comes after the news of every change of the map made before it.
    followMapChanges();
    if (xkb == nullptr) return std::nullopt;
    seen = Seen{state.base_mods, state.latched_mods, state.locked_mods, state.group};
    return seen;
  }

  // Whether the keyboard's own keys may type text in the state `now`: not while a modifier other
  // than Shift is held or latched, as the key would then make a combination (Alt+Space could
  // even be the dictation shortcut), and not under a locked Shift, which no key press can lift.
  static bool ownKeysMayType(const Seen& now) {
    return !((now.base | now.latched) & ~ShiftMask) && !(now.locked & ShiftMask);
  }

  const std::unordered_set<KeySym>& ownSymbolsIn(int group) {
    if (ownSymbolsGroup != group) {
      ownSymbols.clear();
      for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
        const auto key = static_cast<KeyCode>(code);
        if (isSpare(key)) continue;
        for (unsigned mods :
             {0u, unsigned{ShiftMask}, unsigned{LockMask}, unsigned{ShiftMask | LockMask}}) {
          ownSymbols.insert(symbolOf(key, mods, group));
        }
      }
      ownSymbols.erase(NoSymbol);
      ownSymbolsGroup = group;
    }
    return ownSymbols;
  }

  // Whether `keysym` goes out on a borrowed key in the state `now` (none: unknown, or no
  // keyboard extension).
  bool needsBorrowedKey(KeySym keysym, const std::optional<Seen>& now) {
    if (!now || !ownKeysMayType(*now)) return true;
    return !ownSymbolsIn(now->group).contains(keysym);
  }

  // Whether `keysym` needs a borrowed level mapped before it can be typed in the state `now`:
  // none carries it, and no key of the keyboard's own may type it.
  bool lacks(KeySym keysym, const std::optional<Seen>& now) {
    return !carried(keysym) && needsBorrowedKey(keysym, now);
  }

  // A key of the keyboard's own that types `keysym` under the locks in force, with Shift held
  // or not (`shift` is ShiftMask or 0); absent when none does or none may.
  struct OwnKey {
    KeyCode code;
    unsigned shift;
  };
  std::optional<OwnKey> ownKeyFor(KeySym keysym, const Seen& now) {
    if (xkb == nullptr || !ownKeysMayType(now)) return std::nullopt;
    if (!ownSymbolsIn(now.group).contains(keysym)) return std::nullopt;
    std::array<char, internal::kKeymapBytes> pressed{};
    XQueryKeymap(dpy(), pressed.data());
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
      const auto key = static_cast<KeyCode>(code);
      // Borrowed keys change meaning, and a key already down would only repeat.
      if (isSpare(key) || internal::isDown(pressed, key)) continue;
      for (unsigned shift : {0u, static_cast<unsigned>(ShiftMask)}) {
        if (symbolOf(key, now.locked | shift, now.group) == keysym) return OwnKey{key, shift};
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

  bool carried(KeySym keysym) const {
    return std::any_of(spares.begin(), spares.end(), [&](const internal::SpareCode& s) {
      return s.syms[0] == keysym || s.syms[1] == keysym;
    });
  }

  // The key symbol `scalar` types as text (0 for none, and for Return and Tab, which are keys
  // of their own).
  static KeySym textSymbol(char32_t scalar) {
    const KeySym keysym = keysymForScalar(scalar);
    return keysym == XK_Return || keysym == XK_Tab ? 0 : keysym;
  }

  // Gives borrowed keys to `must` (symbols no borrowed key carries), taking any level but those
  // whose symbols `must` or `ahead` use, and those of `must`'s own symbols last; then to the
  // symbols of `ahead` that need a borrowed key and have none, in the order they come, while
  // free levels or levels of symbols neither uses last. Before it changes the map it waits
  // until no key the typist sent may still be unread. True when it mapped anything.
  bool provide(const std::vector<KeySym>& must, std::u32string_view ahead,
               const std::optional<Seen>& now) {
    std::unordered_set<KeySym> used(must.begin(), must.end());
    std::unordered_map<KeySym, std::size_t> aheadCount;
    std::vector<KeySym> wantedAhead;
    for (const char32_t scalar : ahead) {
      const KeySym keysym = textSymbol(scalar);
      if (keysym == 0) continue;
      ++aheadCount[keysym];
      if (used.insert(keysym).second && lacks(keysym, now)) {
        wantedAhead.push_back(keysym);
      }
    }
    if (must.empty() && wantedAhead.empty()) return false;

    struct Level {
      std::size_t spare;
      int level;
    };
    // Free levels, unshifted first; then levels of symbols the text does not use, and levels of
    // symbols only `ahead` uses, each least recently typed first. Without the keyboard extension
    // a code carries one symbol, on both levels.
    const int levels = xkb != nullptr ? internal::kLevelsPerSpareCode : 1;
    std::vector<Level> order, unused, aheadOnly;
    for (int level = 0; level < levels; ++level) {
      for (std::size_t i = 0; i < spares.size(); ++i) {
        const KeySym carriedNow = spares[i].syms[static_cast<std::size_t>(level)];
        if (carriedNow == NoSymbol) {
          order.push_back({i, level});
        } else if (!used.contains(carriedNow)) {
          unused.push_back({i, level});
        } else if (std::find(must.begin(), must.end(), carriedNow) == must.end()) {
          aheadOnly.push_back({i, level});
        }
      }
    }
    const auto lastUse = [&](const Level& l) {
      return spares[l.spare].lastUse[static_cast<std::size_t>(l.level)];
    };
    const auto leastRecent = [&](const Level& a, const Level& b) {
      return lastUse(a) < lastUse(b);
    };
    std::stable_sort(unused.begin(), unused.end(), leastRecent);
    std::stable_sort(aheadOnly.begin(), aheadOnly.end(), leastRecent);
    order.insert(order.end(), unused.begin(), unused.end());
    const std::size_t forAhead = order.size();
    order.insert(order.end(), aheadOnly.begin(), aheadOnly.end());

    std::vector<std::pair<Level, KeySym>> plan;
    std::size_t next = 0;
    for (const KeySym keysym : must) {
      if (next == order.size()) break;
      plan.push_back({order[next++], keysym});
    }
    // The symbols of `ahead` that get a level: the first to come; the more frequent of them on
    // unshifted levels, which take no Shift to type.
    const std::size_t aheadLevels =
        next < forAhead ? std::min(forAhead - next, wantedAhead.size()) : std::size_t{0};
    std::vector<Level> chosen(order.begin() + static_cast<std::ptrdiff_t>(next),
                              order.begin() + static_cast<std::ptrdiff_t>(next + aheadLevels));
    wantedAhead.resize(aheadLevels);
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const Level& a, const Level& b) { return a.level < b.level; });
    std::stable_sort(wantedAhead.begin(), wantedAhead.end(),
                     [&](KeySym a, KeySym b) { return aheadCount[a] > aheadCount[b]; });
    for (std::size_t i = 0; i < aheadLevels; ++i) plan.push_back({chosen[i], wantedAhead[i]});
    if (plan.empty()) return false;

    waitUntilQuiet();
    std::vector<std::size_t> changed;
    for (const auto& [level, keysym] : plan) {
      auto& spare = spares[level.spare];
      spare.syms[static_cast<std::size_t>(level.level)] = keysym;
      spare.lastUse[static_cast<std::size_t>(level.level)] = ++useClock;
      if (std::find(changed.begin(), changed.end(), level.spare) == changed.end()) {
        changed.push_back(level.spare);
      }
    }
    noteBorrowedCodes();
    for (const std::size_t i : changed) mapCode(spares[i]);
    return true;
  }

  // A borrowed code that types `keysym` on both levels, whatever Shift does; one is mapped so
  // (the code carrying it already, else the one typed least recently) when none does. Null
  // without spare codes.
  internal::SpareCode* codeOnBothLevels(KeySym keysym) {
    for (auto& s : spares) {
      const auto mapped = s.mapped();
      if (mapped[0] == keysym && mapped[1] == keysym) return &s;
    }
    if (spares.empty()) return nullptr;
    auto code = std::find_if(spares.begin(), spares.end(), [&](const internal::SpareCode& s) {
      return s.syms[0] == keysym || s.syms[1] == keysym;
    });
    if (code == spares.end()) {
      code = std::min_element(spares.begin(), spares.end(), [](const auto& a, const auto& b) {
        return std::max(a.lastUse[0], a.lastUse[1]) < std::max(b.lastUse[0], b.lastUse[1]);
      });
    }
    waitUntilQuiet();
    code->syms = {keysym, NoSymbol};
    code->lastUse = {++useClock, 0};
    noteBorrowedCodes();
    mapCode(*code);
    return &*code;
  }

  void mapCode(const internal::SpareCode& spare) {
    std::array<KeySym, internal::kLevelsPerSpareCode> syms = spare.mapped();
    if (xkb != nullptr && mapCodeThroughXkb(spare.code, syms)) return;
    XChangeKeyboardMapping(dpy(), spare.code, internal::kLevelsPerSpareCode, syms.data(), 1);
    // The server's own reading of the change, by which the level to press is chosen.
    if (xkb != nullptr) XkbGetKeySyms(dpy(), spare.code, 1, xkb);
  }

  // Maps `code` to `syms` on the two levels of the alphabetic key type; false when the
  // server's keyboard description refuses the change.
  bool mapCodeThroughXkb(KeyCode code,
                         const std::array<KeySym, internal::kLevelsPerSpareCode>& syms) {
    int types[XkbNumKbdGroups] = {internal::kSpareKeyType};
    XkbMapChangesRec changes{};
    if (XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes) != Success) return false;
    KeySym* keySyms = XkbKeySymsPtr(xkb, code);
    if (keySyms == nullptr || XkbKeyNumSyms(xkb, code) < internal::kLevelsPerSpareCode) {
      return false;
    }
    std::copy(syms.begin(), syms.end(), keySyms);
    changes.changed |= XkbKeySymsMask;
    changes.first_key_sym = code;
    changes.num_key_syms = 1;
    internal::X11ErrorTrap trap(dpy());
    XkbChangeMap(dpy(), xkb, &changes);
    return !trap.failed();
  }

  // Types `keysym` on a borrowed code that carries it, pressing Shift or lifting it for the
  // level; false when none carries it on a level Shift can reach in the state `now`.
  bool typeOnBorrowed(KeySym keysym, const std::optional<Seen>& now) {
    for (auto& s : spares) {
      const auto mapped = s.mapped();
      if (mapped[0] != keysym && mapped[1] != keysym) continue;
      const std::size_t level = s.syms[0] == keysym ? 0 : 1;
      if (!now) {
        // Without the keyboard extension a code carries one symbol, on both levels.
        tap(s.code);
        s.lastUse[level] = ++useClock;
        return true;
      }
      const unsigned held = now->base & ShiftMask;
      const unsigned others = (now->base & ~ShiftMask) | now->latched | now->locked;
      for (const unsigned shift : {held, held ^ static_cast<unsigned>(ShiftMask)}) {
        if (symbolOf(s.code, others | shift, now->group) == keysym) {
          tapWithShift(s.code, shift, *now);
          s.lastUse[level] = ++useClock;
          return true;
        }
      }
    }
    return false;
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

  // Presses and releases a key that types `keysym` as text: a key of the keyboard's own when one
  // may, else a borrowed one, mapped on the spot when none carries it yet (after the quiet wait
  // that `makeRoomFor()` spares its callers).
  bool type(KeySym keysym) {
    std::optional<Seen> now = readKeyboard();
    if (now) {
      if (auto own = ownKeyFor(keysym, *now)) {
        tapWithShift(own->code, own->shift, *now);
        return true;
      }
    } else {
      followMapChanges();
    }
    if (typeOnBorrowed(keysym, now)) return true;
    if (!carried(keysym) && provide({keysym}, {}, now)) {
      now = readKeyboard();  // the wait may have been long
      if (typeOnBorrowed(keysym, now)) return true;
    }
    // A level Shift cannot reach (a locked or latched Shift): a code with the symbol on both.
    if (codeOnBothLevels(keysym) == nullptr) return false;
    return typeOnBorrowed(keysym, now);
  }

  // The code of a named key: a borrowed code that has it on both levels, else the keyboard's
  // own, else one borrowed for it. 0 if none.
  KeyCode keyFor(KeySym keysym) {
    for (auto& s : spares) {
      const auto mapped = s.mapped();
      if (mapped[0] == keysym && mapped[1] == keysym) {
        s.lastUse[s.syms[0] == keysym ? 0 : 1] = ++useClock;
        return s.code;
      }
    }
    const KeyCode existing = XKeysymToKeycode(dpy(), keysym);
    if (existing != 0 && !isSpare(existing) && unshiftedSymbol(existing) == keysym) {
      return existing;
    }
    const internal::SpareCode* code = codeOnBothLevels(keysym);
    return code != nullptr ? code->code : 0;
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
  // `ahead` as well. Costs no request while every symbol of `scalars` is carried by a borrowed
  // key or, as far as the state last read says, typed by a key of the keyboard's own.
  void makeRoomFor(std::u32string_view scalars, std::u32string_view ahead) {
    if (spares.empty()) return;
    const bool ready = std::all_of(scalars.begin(), scalars.end(), [&](char32_t scalar) {
      const KeySym keysym = textSymbol(scalar);
      return keysym == 0 || !lacks(keysym, seen);
    });
    if (ready) return;
    const std::optional<Seen> now = readKeyboard();
    std::vector<KeySym> must;
    for (const char32_t scalar : scalars) {
      const KeySym keysym = textSymbol(scalar);
      if (keysym != 0 && lacks(keysym, now) &&
          std::find(must.begin(), must.end(), keysym) == must.end()) {
        must.push_back(keysym);
      }
    }
    // The state last read was out of date: the character needs no change of the map.
    if (must.empty()) return;
    provide(must, ahead, now);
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
    for (const auto& s : spares) {
      if (s.carriesAny()) {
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

void X11Typist::prepareFor(std::u32string_view text) {
  if (impl_->spares.empty()) return;
  impl_->provide({}, text, impl_->readKeyboard());
}

void X11Typist::makeRoomFor(std::u32string_view scalars, std::u32string_view ahead) {
  impl_->makeRoomFor(scalars, ahead);
}

std::size_t X11Typist::spareKeycodeCount() const {
  return impl_->spares.size();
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

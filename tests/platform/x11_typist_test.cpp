#include "platform/x11_typist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "base/utf.h"
#include "platform/x11_key_grabber.h"
#include "platform/x11_test_window.h"

namespace platform {
namespace {

using testing_x11::X11TestWindow;

TEST(KeysymForScalarTest, MapsEveryKindOfScalar) {
  struct Case {
    char32_t scalar;
    unsigned long keysym;
  };
  const Case cases[] = {
      {U'a', XK_a},
      {U'~', XK_asciitilde},
      {U'\u00e9', XK_eacute},
      {U'\u00a0', XK_nobreakspace},
      {U'\u0301', 0x01000301},
      {U'\U0001F44B', 0x0101F44B},
      {U'\n', XK_Return},
      {U'\r', XK_Return},
      {U'\t', XK_Tab},
      {U'\0', 0},
      {U'\x1b', 0},
      {U'\x7f', 0},
      {U'\u0085', 0},
      {char32_t{0xD800}, 0},
      {char32_t{0x110000}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keysymForScalar(c.scalar), c.keysym)
        << "U+" << std::hex << static_cast<std::uint32_t>(c.scalar);
  }
}

TEST(X11TypistTest, TypesEveryScalarOfTextTheKeyboardLacks) {
  X11TestWindow window;
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  ASSERT_GT(typist->spareKeycodeCount(), 0u);
  // Precomposed é, then e with a combining accent; a waving hand with a skin tone.
  const std::u32string text = base::toUtf32("Hi \U0001F44B\U0001F3FD caf\u00e9 cafe\u0301");
  for (char32_t c : text) EXPECT_TRUE(typist->typeScalar(c));
  auto keys = window.collect();
  EXPECT_EQ(testing_x11::typedText(keys), text);
  // One press and one release per scalar (and Shift around the capital H).
  EXPECT_EQ(testing_x11::withoutModifierKeys(keys).size(), 2 * text.size());
}

// Under a held Control, Alt or Super the keyboard's own keys would make combinations (the
// dictation shortcut among them); the text goes out on borrowed keys instead.
TEST(X11TypistTest, TextTypedUnderAHeldModifierNeverUsesTheKeyboardsOwnKeys) {
  for (KeySym modifier : {XK_Control_L, XK_Alt_L, XK_Super_L}) {
    SCOPED_TRACE(XKeysymToString(modifier));
    X11TestWindow window;
    auto typist = X11Typist::open();
    ASSERT_NE(typist, nullptr);
    window.fakeKey(modifier, true);
    typist->prepareFor(U"a A");
    for (char32_t ch : std::u32string(U"a A")) EXPECT_TRUE(typist->typeScalar(ch));
    window.fakeKey(modifier, false);
    const auto keys = testing_x11::withoutModifierKeys(window.collect());
    EXPECT_EQ(testing_x11::typedText(keys), U"a A");
    for (const auto& k : keys) {
      EXPECT_NE(k.keycode, window.keycodeOf(XK_a));
      EXPECT_NE(k.keycode, window.keycodeOf(XK_space));
    }
  }
}

// Text the keyboard can type goes out on its own keys: the keyboard map is changed only for
// characters it lacks.
TEST(X11TypistTest, OnlyCharactersTheKeyboardLacksChangeTheKeyboardMap) {
  struct Case {
    const char* name;
    std::u32string text;
    bool changesMap;
  };
  const Case cases[] = {
      {"ASCII", U"Hello, World! (1+2=3) ~_", false},
      {"beyond the layout", U"\u00e9\u0416", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X11TestWindow window;
    auto typist = X11Typist::open();
    ASSERT_NE(typist, nullptr);
    const auto before = window.keyboardMap();
    for (char32_t ch : c.text) EXPECT_TRUE(typist->typeScalar(ch));
    EXPECT_EQ(testing_x11::typedText(window.collect()), c.text);
    EXPECT_EQ(window.keyboardMap() != before, c.changesMap);
  }
}

// More distinct characters than the levels of the spare codes: the levels of symbols that no
// longer come are given new ones as the text goes on.
TEST(X11TypistTest, MoreDistinctCharactersThanSpareCodesReuseTheOldest) {
  X11TestWindow window;
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  std::u32string text;
  for (std::size_t i = 0; i < 2 * typist->spareKeycodeCount() + 3; ++i) {
    text.push_back(static_cast<char32_t>(0x0410 + i));  // Cyrillic letters
  }
  // The receiver reads after each character here, as a responsive application would.
  typist->prepareFor(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    typist->makeRoomFor(text.substr(i, 1), std::u32string_view(text).substr(i + 1));
    ASSERT_TRUE(typist->typeScalar(text[i]));
    EXPECT_EQ(testing_x11::typedText(window.collect()), text.substr(i, 1));
  }
}

// Text with more distinct characters the keyboard lacks than there are empty codes (30 on
// Xvfb's own map, which leaves 19 empty), read by a window that gets to its keys late and
// through them slowly, and reads the keyboard map for the first time at the first key it
// reads: every code is borrowed, each carries a symbol on both levels, the symbols are mapped
// before the first key and the map does not change while the keys go out.
TEST(X11TypistTest, AWindowThatReadsLateGetsEveryBorrowedKeyAsTyped) {
  X11TestWindow window;
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  const std::size_t codes = typist->spareKeycodeCount();
  EXPECT_EQ(codes, window.emptyKeycodes());
  const std::size_t distinct = codes + (codes + 1) / 2 + 1;  // 30 for 19 codes
  constexpr std::size_t kStep = 7;                           // every letter, in another order
  ASSERT_NE(distinct % kStep, 0U);
  std::u32string text;
  for (std::size_t i = 0; i < 8 * distinct; ++i) {
    text.push_back(static_cast<char32_t>(0x0430 + (i * kStep) % distinct));  // Cyrillic
    if (i % 5 == 4) text.push_back(U' ');
  }
  typist->prepareFor(text);
  const std::vector<KeySym> mapAhead = window.keyboardMap();
  testing_x11::LateReader reader(window, std::chrono::milliseconds(100),
                                 std::chrono::milliseconds(5));
  for (std::size_t i = 0; i < text.size(); ++i) {
    typist->makeRoomFor(text.substr(i, 1), std::u32string_view(text).substr(i + 1));
    ASSERT_TRUE(typist->typeScalar(text[i]));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the text injector's pace
  }
  auto keys = reader.stop();
  for (const auto& key : window.collect()) keys.push_back(key);
  EXPECT_EQ(testing_x11::typedText(keys), text);
  EXPECT_TRUE(window.keyboardMap() == mapAhead) << "the map changed while keys went out";
}

// Typed without being prepared for, a character the keyboard lacks changes the map only once no
// key typed may be unread: a window that reads the map for the first time at the first key it
// reads, and gets through its queue of keys slowly, hears of no change made before it is done.
// A change made while it is still at its queue is lost to it, even on a level never pressed.
TEST(X11TypistTest, UnpreparedCharactersChangeTheMapOnlyOnceTheKeyboardIsQuiet) {
  X11TestWindow window;
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  std::u32string text;
  for (char32_t letter : std::u32string(U"\u0436\u0437\u0438")) {
    text += U"the quick brown fox jumps over ";
    text.push_back(letter);
    text.push_back(U' ');
  }
  testing_x11::LateReader reader(window, std::chrono::milliseconds(50),
                                 std::chrono::milliseconds(5));
  for (char32_t c : text) {
    ASSERT_TRUE(typist->typeScalar(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the text injector's pace
  }
  auto keys = reader.stop();
  for (const auto& key : window.collect()) keys.push_back(key);
  EXPECT_EQ(testing_x11::typedText(keys), text);
}

// One key's keyboard mapping, given back as it was when the test ends, whatever it asserted.
class KeyMappingRestored {
 public:
  KeyMappingRestored(Display* display, KeyCode key) : display_(display), key_(key) {
    saved_ = XGetKeyboardMapping(display_, key_, 1, &perCode_);
    if (saved_ == nullptr) throw std::runtime_error("cannot read the keyboard mapping");
  }
  ~KeyMappingRestored() {
    XChangeKeyboardMapping(display_, key_, perCode_, saved_, 1);
    XFree(saved_);
    XSync(display_, False);
  }
  KeyMappingRestored(const KeyMappingRestored&) = delete;
  KeyMappingRestored& operator=(const KeyMappingRestored&) = delete;

  // The key types 'q' (and 'Q' shifted), as the 'a' key of a French keyboard does.
  void makeQ() {
    KeySym layoutQ[] = {XK_q, XK_Q};
    XChangeKeyboardMapping(display_, key_, 2, layoutQ, 1);
    XSync(display_, False);
  }

 private:
  Display* display_;
  KeyCode key_;
  int perCode_ = 0;
  KeySym* saved_ = nullptr;
};

// Text does not depend on the keyboard layout: here the key that types 'a' is turned into a
// 'q' key, as on a French keyboard.
TEST(X11TypistTest, TypedTextDoesNotDependOnTheLayout) {
  X11TestWindow window;
  KeyMappingRestored aKey(window.display(), window.keycodeOf(XK_a));
  aKey.makeQ();
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  for (char32_t c : std::u32string(U"aqx")) EXPECT_TRUE(typist->typeScalar(c));
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"aqx");
}

// The typist stays open for the app's whole life: a layout changed meanwhile (another
// keyboard map loaded) is the one its keys are chosen by.
TEST(X11TypistTest, ALayoutChangedWhileTheTypistIsOpenIsTheOneTypedWith) {
  X11TestWindow window;
  KeyMappingRestored aKey(window.display(), window.keycodeOf(XK_a));
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  EXPECT_TRUE(typist->typeScalar(U'a'));
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"a");
  aKey.makeQ();
  for (char32_t c : std::u32string(U"aq")) EXPECT_TRUE(typist->typeScalar(c));
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"aq");
}

// The highest key code the keyboard map leaves empty (0 when none): the first one the typist
// borrows.
KeyCode highestEmptyCode(Display* display) {
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(display, &minCode, &maxCode);
  for (int code = maxCode; code >= minCode; --code) {
    int perCode = 0;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(code), 1, &perCode);
    const bool empty =
        std::all_of(syms, syms + perCode, [](KeySym sym) { return sym == NoSymbol; });
    XFree(syms);
    if (empty) return static_cast<KeyCode>(code);
  }
  return 0;
}

// Other clients change the keyboard map while the typist is open. A code it had borrowed that a
// newly loaded map leaves empty (a layout switched by replacing the map) is still free, and
// stays in the pool; an empty code another client takes for a symbol of its own (xmodmap, a
// tool typing the same way) leaves the pool and keeps that client's symbol.
TEST(X11TypistTest, CodesOtherClientsEmptyOrTakeAreFollowed) {
  X11TestWindow window;
  Display* other = window.display();
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  const std::size_t pool = typist->spareKeycodeCount();
  ASSERT_GT(pool, 2U);
  constexpr KeySym kZhe = 0x1000436;  // U+0436, as the typist maps it
  ASSERT_TRUE(typist->typeScalar(U'\u0436'));
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"\u0436");
  const KeyCode borrowed = window.keycodeOf(kZhe);
  ASSERT_NE(borrowed, 0);

  KeySym empty[] = {NoSymbol};
  XChangeKeyboardMapping(other, borrowed, 1, empty, 1);
  XSync(other, False);
  ASSERT_TRUE(typist->typeScalar(U'\u0451'));
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"\u0451");
  EXPECT_EQ(typist->spareKeycodeCount(), pool) << "the emptied code is borrowed again";

  const KeyCode taken = highestEmptyCode(other);
  ASSERT_NE(taken, 0);
  KeySym mine[] = {XK_F35};
  XChangeKeyboardMapping(other, taken, 1, mine, 1);
  XSync(other, False);
  const std::u32string text = U"\u00f8\u00e6\u00e5";
  for (char32_t c : text) ASSERT_TRUE(typist->typeScalar(c));
  EXPECT_EQ(testing_x11::typedText(window.collect()), text);
  int perCode = 0;
  KeySym* syms = XGetKeyboardMapping(other, taken, 1, &perCode);
  EXPECT_EQ(syms[0], XK_F35) << "the other client's code keeps its symbol";
  XFree(syms);
  XChangeKeyboardMapping(other, taken, 1, empty, 1);
  XSync(other, False);
}

// A borrowed code that a newly loaded map leaves empty is free again: with the unshifted level
// of every other code carrying a symbol, the next new symbol goes to the emptied code.
TEST(X11TypistTest, ACodeANewMapEmptiesIsTheFirstToBorrowAgain) {
  X11TestWindow window;
  Display* other = window.display();
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  std::u32string text;
  for (std::size_t i = 0; i < typist->spareKeycodeCount(); ++i) {
    text.push_back(static_cast<char32_t>(0x0410 + i));  // Cyrillic letters, one per code
  }
  typist->prepareFor(text);
  for (char32_t c : text) ASSERT_TRUE(typist->typeScalar(c));
  EXPECT_EQ(testing_x11::typedText(window.collect()), text);
  const KeyCode last = window.keycodeOf(0x1000000 + text.back());
  ASSERT_NE(last, 0);

  // A new map loaded whole: the same as before, but for the last code, now empty.
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(other, &minCode, &maxCode);
  const int codes = maxCode - minCode + 1;
  KeySym* map = XGetKeyboardMapping(other, static_cast<KeyCode>(minCode), codes, &perCode);
  ASSERT_NE(map, nullptr);
  std::fill_n(map + (last - minCode) * perCode, perCode, NoSymbol);
  XChangeKeyboardMapping(other, minCode, perCode, map, codes);
  XFree(map);
  XSync(other, False);
  ASSERT_TRUE(typist->typeScalar(U'\u00f8'));
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"\u00f8");
  EXPECT_EQ(window.keycodeOf(XK_oslash), last);
}

// An empty code another client takes before the typist has borrowed it (a tool typing the same
// way) is that client's: the typist borrows another, and the code keeps the client's symbol.
TEST(X11TypistTest, AnEmptyCodeAnotherClientTakesFirstIsLeftToIt) {
  X11TestWindow window;
  Display* other = window.display();
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  const KeyCode taken = highestEmptyCode(other);
  ASSERT_NE(taken, 0);
  KeyMappingRestored restored(other, taken);
  KeySym mine[] = {XK_F35};
  XChangeKeyboardMapping(other, taken, 1, mine, 1);
  XSync(other, False);
  ASSERT_TRUE(typist->typeScalar(U'\u00f8'));
  EXPECT_EQ(testing_x11::typedText(window.collect()), U"\u00f8");
  int perCode = 0;
  KeySym* syms = XGetKeyboardMapping(other, taken, 1, &perCode);
  EXPECT_EQ(syms[0], XK_F35) << "the other client's code keeps its symbol";
  XFree(syms);
}

TEST(X11TypistTest, UntypableScalarsAreRefused) {
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  EXPECT_FALSE(typist->typeScalar(U'\x1b'));
  EXPECT_FALSE(typist->typeScalar(char32_t{0xD800}));
}

// Text arrives as written whatever the user's keyboard state (a held Shift or Control, Caps
// Lock on), on the keyboard's own keys and on both levels of borrowed ones: Shift is pressed or
// lifted for each key alone, and held afterwards exactly when the user holds it.
TEST(X11TypistTest, ModifierStateDoesNotChangeTypedText) {
  struct Case {
    const char* name;
    KeySym key;
    bool held;  // held during the typing, or tapped before and after it (a lock)
  };
  const Case cases[] = {
      {"held Shift", XK_Shift_L, true},
      {"Caps Lock", XK_Caps_Lock, false},
      {"Num Lock", XK_Num_Lock, false},
      {"held Control", XK_Control_L, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X11TestWindow window;
    auto typist = X11Typist::open();
    ASSERT_NE(typist, nullptr);
    // More characters the keyboard lacks than codes, each followed by a letter of its own key:
    // the last ones go on shifted levels.
    std::u32string text = U"aZ\u00e9\u0416\u0436\u00df1";
    for (std::size_t i = 0; i < typist->spareKeycodeCount(); ++i) {
      text.push_back(static_cast<char32_t>(0x0430 + i));  // Cyrillic small letters
      text.push_back(i % 2 == 0 ? U'a' : U'Z');
    }
    c.held ? window.fakeKey(c.key, true) : window.tap(c.key);
    typist->prepareFor(text);
    for (char32_t ch : text) EXPECT_TRUE(typist->typeScalar(ch));
    EXPECT_EQ(window.isDown(XK_Shift_L), c.key == XK_Shift_L);
    c.held ? window.fakeKey(c.key, false) : window.tap(c.key);
    EXPECT_EQ(testing_x11::typedText(window.collect()), text);
  }
}

TEST(X11TypistTest, BackspaceTapsArriveAsBackspaceNotDelete) {
  X11TestWindow window;
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(typist->tapKey(XK_BackSpace));
  auto keys = window.collect();
  EXPECT_EQ(testing_x11::typedText(keys), U"\b\b\b");
  EXPECT_EQ(keys.size(), 6u);
}

TEST(X11TypistTest, ReturnWithHeldShiftArrivesPlainAndShiftStaysHeld) {
  X11TestWindow window;
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  window.fakeKey(XK_Shift_L, true);
  ASSERT_TRUE(typist->pressKey(XK_Return, 0));
  auto keys = window.collect();
  EXPECT_TRUE(window.isDown(XK_Shift_L));
  window.fakeKey(XK_Shift_L, false);

  bool sawReturn = false;
  for (const auto& k : keys) {
    if (k.keysym == XK_Return && k.press) {
      sawReturn = true;
      EXPECT_EQ(k.state & ShiftMask, 0u);
    }
  }
  EXPECT_TRUE(sawReturn);
}

TEST(X11TypistTest, PressKeyHoldsExactlyTheRequestedModifiers) {
  X11TestWindow window;
  auto typist = X11Typist::open();
  ASSERT_NE(typist, nullptr);
  ASSERT_TRUE(typist->pressKey(XK_Return, kModifierControl));
  auto keys = window.collect();
  ASSERT_FALSE(keys.empty());
  bool sawReturn = false;
  for (const auto& k : keys) {
    if (k.keysym == XK_Return && k.press) {
      sawReturn = true;
      EXPECT_EQ(k.state & (ControlMask | ShiftMask), static_cast<unsigned>(ControlMask));
    }
  }
  EXPECT_TRUE(sawReturn);
  EXPECT_FALSE(window.isDown(XK_Control_L));
}

TEST(X11TypistTest, DestroyingTheTypistGivesItsSpareCodesBack) {
  std::size_t spares = 0;
  {
    auto typist = X11Typist::open();
    ASSERT_NE(typist, nullptr);
    spares = typist->spareKeycodeCount();
    typist->typeScalar(U'\u0416');
  }
  auto reopened = X11Typist::open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->spareKeycodeCount(), spares);
}

}  // namespace
}  // namespace platform

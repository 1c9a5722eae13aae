#include "app/text_injector.h"

#include <X11/keysym.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "app/shortcut_matcher.h"
#include "base/graphemes.h"
#include "base/utf.h"
#include "platform/x11_key_grabber.h"
#include "platform/x11_typist.h"

namespace quillo {
namespace internal {

// The typist, opened at its first use.
struct TypistHolder {
  std::unique_ptr<platform::X11Typist> typist;

  platform::X11Typist* get() {
    if (!typist) typist = platform::X11Typist::open();
    return typist.get();
  }
};

namespace {

struct KeyName {
  std::uint16_t keyCode;
  unsigned long keysym;
};

// The virtual key codes the app uses, and the X keys they stand for.
constexpr KeyName kKeyNames[] = {
    {TextInjector::kKeyCodeCarrier, XK_a},
    {kKeyCodeS, XK_s},
    {TextInjector::kKeyCodeReturn, XK_Return},
    {kKeyCodeSpace, XK_space},
    {TextInjector::kKeyCodeDelete, XK_BackSpace},
    {kKeyCodeRightCommand, XK_Super_R},
    {kKeyCodeRightOption, XK_Alt_R},
    {kKeyCodeF5, XK_F5},
};

unsigned long keysymForKeyCode(std::uint16_t keyCode) {
  for (const auto& k : kKeyNames) {
    if (k.keyCode == keyCode) return k.keysym;
  }
  return 0;
}

unsigned modifierKeys(std::uint64_t flags) {
  unsigned keys = 0;
  if (flags & kFlagShift) keys |= platform::kModifierShift;
  if (flags & kFlagControl) keys |= platform::kModifierControl;
  if (flags & kFlagOption) keys |= platform::kModifierAlt;
  if (flags & kFlagCommand) keys |= platform::kModifierSuper;
  return keys;
}

void pause() {
  std::this_thread::sleep_for(TextInjector::kKeystrokePause);
}

// Asks `keepGoing` (when given) with the server held; the hold lasts while the answer lives,
// so the key that follows goes where the check found it would.
struct Allowed {
  std::shared_ptr<void> hold;
  bool yes = true;
};
Allowed allowed(platform::X11Typist& typist, const KeepGoing& keepGoing) {
  if (!keepGoing) return {};
  Allowed answer{typist.holdServer(), true};
  answer.yes = keepGoing();
  return answer;
}

}  // namespace
}  // namespace internal

TextInjector& TextInjector::shared() {
  static TextInjector* const instance = std::make_unique<TextInjector>().release();
  return *instance;
}

TextInjector::TextInjector() : holder_(std::make_shared<internal::TypistHolder>()) {}

TextInjector::~TextInjector() = default;

std::string TextInjector::typeText(std::string_view text, const KeepGoing& keepGoing) {
  std::string typed;
  if (text.empty()) return typed;
  platform::X11Typist* typist = holder_->get();
  if (typist == nullptr) return typed;
  // Keys for the characters the keyboard lacks are made ready before the first key, and any
  // wait for them comes before the check, which holds the server.
  const std::u32string all = base::toUtf32(text);
  typist->prepareFor(all);
  std::size_t scalarsSoFar = 0;
  for (base::GraphemeIterator it(text); !it.done(); it.next()) {
    const std::string_view character = it.current();
    const std::u32string scalars = base::toUtf32(character);
    scalarsSoFar = std::min(scalarsSoFar + scalars.size(), all.size());
    // Checked per character: its scalars belong together in one window. A modifier the user
    // pressed since the keys were made ready may call for others: made ready again, with the
    // server let go, so that no wait for them holds every other client.
    internal::Allowed go;
    do {
      go = {};
      typist->makeRoomFor(scalars, std::u32string_view(all).substr(scalarsSoFar));
      go = internal::allowed(*typist, keepGoing);
    } while (go.yes && go.hold && !typist->typesAtOnce(scalars));
    if (!go.yes) break;
    if (character == "\r\n") {  // one line break, not two
      if (typist->typeScalar(U'\n')) typed += character;
      go.hold.reset();
      internal::pause();
      continue;
    }
    // An X key symbol carries one Unicode scalar, so a character of several scalars (e with a
    // combining accent, a hand with a skin tone) goes out as one key pair per scalar; the
    // receiving application puts the character together again. A scalar no key can type
    // (a control character) goes nowhere and is left out of the answer.
    std::size_t pauses = 0;
    for (char32_t scalar : scalars) {
      if (typist->typeScalar(scalar)) {
        typed += base::toUtf8(std::u32string_view(&scalar, 1));
        ++pauses;
      }
    }
    go.hold.reset();
    for (std::size_t i = 0; i < pauses; ++i) internal::pause();
  }
  return typed;
}

void TextInjector::prepareFor(std::string_view text) {
  platform::X11Typist* typist = text.empty() ? nullptr : holder_->get();
  if (typist != nullptr) typist->prepareFor(base::toUtf32(text));
}

std::int64_t TextInjector::deleteCharacters(std::int64_t count, const KeepGoing& keepGoing) {
  if (count <= 0) return 0;
  platform::X11Typist* typist = holder_->get();
  if (typist == nullptr) return 0;
  std::int64_t pressed = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    internal::Allowed go = internal::allowed(*typist, keepGoing);
    if (!go.yes) break;
    if (typist->tapKey(XK_BackSpace)) ++pressed;
    go.hold.reset();
    internal::pause();
  }
  return pressed;
}

bool TextInjector::pressEnter(const KeepGoing& keepGoing) {
  platform::X11Typist* typist = holder_->get();
  if (typist == nullptr) return false;
  const internal::Allowed go = internal::allowed(*typist, keepGoing);
  return go.yes && typist->pressKey(XK_Return, 0);
}

void TextInjector::giveBackKeys() {
  holder_->typist.reset();
}

void TextInjector::simulateKeyPress(std::uint16_t keyCode, std::uint64_t modifiers) {
  const unsigned long keysym = internal::keysymForKeyCode(keyCode);
  if (keysym == 0) return;
  platform::X11Typist* typist = holder_->get();
  if (typist == nullptr) return;
  typist->pressKey(keysym, internal::modifierKeys(modifiers));
}

}  // namespace quillo

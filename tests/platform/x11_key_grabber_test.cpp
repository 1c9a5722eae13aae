#include "platform/x11_key_grabber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/x11_key_repeat.h"
#include "platform/x11_private_server.h"
#include "platform/x11_test_window.h"

namespace platform {
namespace {

using testing_x11::QuickKeyRepeat;
using testing_x11::ReceivedKey;
using testing_x11::X11TestWindow;

// Records every press the grabber hands over and answers from a script (pass when exhausted).
class Recorder {
 public:
  explicit Recorder(std::vector<KeyDisposition> answers = {}) : answers_(std::move(answers)) {}

  X11KeyGrabber::Handler handler() {
    return [this](const GrabbedKeyPress& press) {
      std::lock_guard lock(mutex_);
      presses_.push_back(press);
      const std::size_t i = presses_.size() - 1;
      return i < answers_.size() ? answers_[i] : KeyDisposition::swallow;
    };
  }
  std::vector<GrabbedKeyPress> presses() {
    std::lock_guard lock(mutex_);
    return presses_;
  }

 private:
  std::mutex mutex_;
  std::vector<KeyDisposition> answers_;
  std::vector<GrabbedKeyPress> presses_;
};

int countPresses(const std::vector<ReceivedKey>& keys, KeySym keysym) {
  int n = 0;
  for (const auto& k : keys) n += k.press && k.keysym == keysym;
  return n;
}

TEST(X11KeyGrabberTest, ASwallowedPressNeverReachesTheFocusedWindow) {
  X11TestWindow window;
  Recorder recorder;
  X11KeyGrabber grabber({{XK_F5, 0}}, recorder.handler());
  window.tap(XK_F5);
  auto keys = window.collect();
  EXPECT_EQ(countPresses(keys, XK_F5), 0);
  // Only the release, which no window acts on without its press.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys[0].press);
  ASSERT_EQ(recorder.presses().size(), 1u);
  EXPECT_EQ(recorder.presses()[0].keysym, static_cast<unsigned long>(XK_F5));
  EXPECT_EQ(recorder.presses()[0].modifiers, 0u);
}

TEST(X11KeyGrabberTest, OtherModifiersThanTheGrabbedOnesAreNotGrabbed) {
  X11TestWindow window;
  Recorder recorder;
  X11KeyGrabber grabber({{XK_F5, 0}}, recorder.handler());
  window.fakeKey(XK_Shift_L, true);
  window.tap(XK_F5);
  window.fakeKey(XK_Shift_L, false);
  auto keys = window.collect();
  EXPECT_EQ(countPresses(keys, XK_F5), 1);
  EXPECT_TRUE(recorder.presses().empty());
}

TEST(X11KeyGrabberTest, LockKeysDoNotDecideWhetherAGrabApplies) {
  for (KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
    SCOPED_TRACE(XKeysymToString(lock));
    X11TestWindow window;
    Recorder recorder;
    X11KeyGrabber grabber({{XK_space, kModifierAlt}}, recorder.handler());
    window.tap(lock);  // lock on
    window.fakeKey(XK_Alt_L, true);
    window.tap(XK_space);
    window.fakeKey(XK_Alt_L, false);
    window.tap(lock);  // lock off again
    auto keys = window.collect();
    EXPECT_EQ(countPresses(keys, XK_space), 0);
    ASSERT_EQ(recorder.presses().size(), 1u);
    EXPECT_EQ(recorder.presses()[0].modifiers, static_cast<unsigned>(kModifierAlt));
  }
}

TEST(X11KeyGrabberTest, ReplayedPressesReachTheFocusedWindowWithTheirRelease) {
  X11TestWindow window;
  Recorder recorder({KeyDisposition::pass, KeyDisposition::swallow, KeyDisposition::pass});
  X11KeyGrabber grabber({{XK_Super_R, 0, /*anyModifier=*/true}}, recorder.handler());
  window.tap(XK_Super_R);
  window.tap(XK_Super_R);
  window.fakeKey(XK_Control_L, true);
  window.tap(XK_Super_R);
  window.fakeKey(XK_Control_L, false);
  auto keys = window.collect();

  ASSERT_EQ(recorder.presses().size(), 3u);
  EXPECT_EQ(recorder.presses()[2].modifiers, static_cast<unsigned>(kModifierControl));
  // The first and third presses passed, each with its release; of the second only the
  // release arrives.
  std::vector<bool> superEvents;  // true for a press
  for (const auto& k : keys) {
    if (k.keysym == XK_Super_R) superEvents.push_back(k.press);
  }
  EXPECT_EQ(superEvents, (std::vector<bool>{true, false, false, true, false}));
}

TEST(X11KeyGrabberTest, KeysTypedWhileASwallowedKeyIsHeldReachTheFocusedWindow) {
  X11TestWindow window;
  Recorder recorder;
  X11KeyGrabber grabber({{XK_F5, 0}}, recorder.handler());
  window.fakeKey(XK_F5, true);
  window.tap(XK_x);
  window.tap(XK_y);
  window.fakeKey(XK_F5, false);
  auto keys = window.collect();
  EXPECT_EQ(testing_x11::typedText(keys), U"xy");
  EXPECT_EQ(countPresses(keys, XK_F5), 0);
  EXPECT_EQ(recorder.presses().size(), 1u);
}

// Holds the key of `keysym` down long enough for the server to repeat it over and over.
void hold(X11TestWindow& window, KeySym keysym) {
  constexpr auto kHeld = std::chrono::milliseconds(400);  // twenty repeats at the quick rate
  window.fakeKey(keysym, true);
  std::this_thread::sleep_for(kHeld);
  window.fakeKey(keysym, false);
}

// A held key is one press: the handler hears it once, and its repeats get the answer the press
// got, swallowed or passed. A later press is a press again.
TEST(X11KeyGrabberTest, TheRepeatsOfAHeldKeyTakeTheAnswerOfItsPress) {
  X11TestWindow window;
  QuickKeyRepeat quick(window.display());
  for (KeyDisposition answer : {KeyDisposition::swallow, KeyDisposition::pass}) {
    const bool swallowed = answer == KeyDisposition::swallow;
    SCOPED_TRACE(swallowed ? "swallowed" : "passed");
    Recorder recorder({answer, answer});
    X11KeyGrabber grabber({{XK_F5, 0}}, recorder.handler());
    hold(window, XK_F5);
    window.tap(XK_F5);
    const auto keys = window.collect();
    EXPECT_EQ(recorder.presses().size(), 2u);
    if (swallowed) {
      EXPECT_EQ(countPresses(keys, XK_F5), 0);
    } else {
      // The press, its many repeats and the later press all reach the window.
      EXPECT_GE(countPresses(keys, XK_F5), 4);
    }
  }
}

// Quick presses of a key, each with its release, are presses of their own; so is a press after
// a held key's repeats.
TEST(X11KeyGrabberTest, QuickPressesAfterAHeldKeyEachReachTheHandler) {
  X11TestWindow window;
  QuickKeyRepeat quick(window.display());
  Recorder recorder;
  X11KeyGrabber grabber({{XK_Super_R, 0, /*anyModifier=*/true}, {XK_F5, 0}}, recorder.handler());
  hold(window, XK_F5);
  window.tap(XK_F5);
  window.tap(XK_F5);
  window.tap(XK_Super_R);
  window.tap(XK_Super_R);
  const auto keys = window.collect();
  ASSERT_EQ(recorder.presses().size(), 5u);
  EXPECT_EQ(recorder.presses()[3].keysym, static_cast<unsigned long>(XK_Super_R));
  EXPECT_EQ(countPresses(keys, XK_F5) + countPresses(keys, XK_Super_R), 0);
}

// Slow keys, for a user who needs them, make the server take a key only once it has been held
// a while: the press comes later than the keyboard's own, and is still the key's press.
TEST(X11KeyGrabberTest, AKeyTakenLateBySlowKeysReachesTheHandler) {
  testing_x11::PrivateXServer server({});  // slow keys on for this server alone
  ASSERT_TRUE(server.running());
  testing_x11::ScopedDisplay use(server.display());
  X11TestWindow window;
  Display* display = window.display();
  XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
  ASSERT_NE(keyboard, nullptr);
  ASSERT_EQ(XkbGetControls(display, XkbAllControlsMask, keyboard), Success);
  constexpr unsigned short kSlowKeysDelayMs = 50;
  keyboard->ctrls->slow_keys_delay = kSlowKeysDelayMs;
  keyboard->ctrls->enabled_ctrls |= XkbSlowKeysMask;
  EXPECT_TRUE(XkbSetControls(display, XkbSlowKeysMask | XkbControlsEnabledMask, keyboard));
  XkbFreeKeyboard(keyboard, 0, True);
  XSync(display, False);

  Recorder recorder;
  X11KeyGrabber grabber({{XK_F5, 0}}, recorder.handler());
  window.fakeKey(XK_F5, true);
  // Held until the press, once taken, reaches the handler or, passed on, the window.
  std::vector<ReceivedKey> keys;
  constexpr auto kGenerous = std::chrono::seconds(20);
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (recorder.presses().empty() && countPresses(keys, XK_F5) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto more = window.take();
    keys.insert(keys.end(), more.begin(), more.end());
  }
  window.fakeKey(XK_F5, false);
  const auto rest = window.take();
  keys.insert(keys.end(), rest.begin(), rest.end());
  ASSERT_EQ(recorder.presses().size(), 1u);
  EXPECT_EQ(recorder.presses()[0].keysym, static_cast<unsigned long>(XK_F5));
  EXPECT_EQ(countPresses(keys, XK_F5), 0);
}

TEST(X11KeyGrabberTest, AHandlerThatThrowsLetsThePressPass) {
  X11TestWindow window;
  X11KeyGrabber grabber({{XK_F5, 0}}, [](const GrabbedKeyPress&) -> KeyDisposition {
    throw std::runtime_error("handler failed");
  });
  window.tap(XK_F5);
  EXPECT_EQ(countPresses(window.collect(), XK_F5), 1);
}

TEST(X11KeyGrabberTest, KeysTheKeyboardLacksAreReportedAsFailedGrabs) {
  constexpr unsigned long kMissingKey = 0x0101F600;  // an emoji: no keyboard has it
  Recorder recorder;
  X11KeyGrabber grabber({{XK_F5, 0}, {kMissingKey, 0}}, recorder.handler());
  ASSERT_EQ(grabber.failedGrabs().size(), 1u);
  EXPECT_EQ(grabber.failedGrabs()[0].keysym, kMissingKey);
  try {
    X11KeyGrabber none({{kMissingKey, 0}}, recorder.handler());
    ADD_FAILURE() << "a grabber without keys";
  } catch (const X11Error& e) {
    EXPECT_EQ(e.kind(), X11Error::Kind::keysMissing);
  }
}

TEST(X11KeyGrabberTest, ACombinationAnotherClientHoldsCannotBeGrabbedAndSaysSo) {
  Recorder recorder;
  X11KeyGrabber first({{XK_F5, kModifierControl}}, recorder.handler());
  try {
    X11KeyGrabber second({{XK_F5, kModifierControl}}, recorder.handler());
    ADD_FAILURE() << "two clients hold one combination";
  } catch (const X11Error& e) {
    EXPECT_EQ(e.kind(), X11Error::Kind::keysTaken);
  }
  // A key held by nobody beside a taken one: the grabber works on what it could get.
  X11KeyGrabber partly({{XK_F5, kModifierControl}, {XK_F6, 0}}, recorder.handler());
  EXPECT_EQ(partly.failedGrabs().size(), 1u);
}

TEST(X11KeyGrabberTest, DestroyingTheGrabberReleasesTheKeys) {
  X11TestWindow window;
  Recorder recorder;
  { X11KeyGrabber grabber({{XK_F5, 0}}, recorder.handler()); }
  window.tap(XK_F5);
  EXPECT_EQ(countPresses(window.collect(), XK_F5), 1);
  EXPECT_TRUE(recorder.presses().empty());
}

}  // namespace
}  // namespace platform

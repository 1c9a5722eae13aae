// Characters per second of a dictation's text typed through the dictation controller into a
// focused window, with the app's own typist, its 2 ms pause per key and its check of the focus
// before each key:
//
//   BM_TypingBeyondTheKeymap  2,000 characters of Russian, French and German words: 1,050 of
//                             them are not on the keyboard map, 30 distinct ones
//   BM_TypingAscii            2,000 characters of English prose, all on the map
//
// Run under xvfb-run, whose server's own keyboard map leaves 19 key codes empty (the bench says
// how many it found); without a display it says so and measures nothing. The window reads and
// translates its keys as they come, and each run checks that the text arrived exact. Figures are
// compared with another build's by running both on the same display, one after the other:
//   xvfb-run -a -s "+extension XTEST +extension XInputExtension"
//       build/release/bench/bench_app --benchmark_filter=Typing       (one command line)

#include <benchmark/benchmark.h>
#include <poll.h>

#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/dictation_controller.h"
#include "app/preferences.h"
#include "app/transcription_service.h"
#include "base/executor.h"
#include "base/utf.h"
#include "platform/x11_typist.h"

// Xlib's macros (Bool, Status, None) must come after Qt's headers and the app's.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

constexpr std::size_t kTextLength = 2000;
constexpr auto kArrivalTimeout = std::chrono::seconds(30);

// Words in turns from the two lists until the length is reached.
std::string wordsInTurn(const std::vector<const char*>& first,
                        const std::vector<const char*>& second) {
  std::u32string text;
  for (std::size_t i = 0; text.size() < kTextLength; ++i) {
    const auto& list = i % 2 == 0 ? first : second;
    text += base::toUtf32(list[(i / 2) % list.size()]);
    text += U' ';
  }
  text.resize(kTextLength);
  return base::toUtf8(text);
}

// 30 distinct characters a US keyboard lacks: 21 Cyrillic letters and 9 accented Latin ones.
std::string beyondTheKeymap() {
  return wordsInTurn({"\u0436\u0438\u0437\u043d\u044c", "\u043f\u0440\u0438\u0432\u0435\u0442",
                      "\u043c\u0438\u0440", "\u0434\u043e\u043c", "\u0432\u0440\u0435\u043c\u044f",
                      "\u0447\u0435\u043b\u043e\u0432\u0435\u043a", "\u0434\u0435\u043d\u044c",
                      "\u0441\u043b\u043e\u0432\u043e", "\u043c\u0435\u0441\u0442\u043e",
                      "\u0440\u0443\u043a\u0430", "\u0440\u0430\u0431\u043e\u0442\u0430",
                      "\u0432\u043e\u043f\u0440\u043e\u0441"},
                     {"caf\u00e9", "d\u00e9j\u00e0", "\u00e9l\u00e8ve", "gar\u00e7on", "na\u00efve",
                      "\u00fcber", "sch\u00f6n", "gr\u00f6\u00dfe", "m\u00e4dchen"});
}

std::string ascii() {
  return wordsInTurn({"Quillo", "types", "what", "you", "say,", "as", "if", "you", "typed", "it"},
                     {"yourself", "(nothing", "leaves", "this", "machine):", "42", "words", "at",
                      "100%", "of", "the", "time."});
}

// The scalar a translated key symbol types; 0 for none (modifier keys among them).
char32_t scalarOf(KeySym keysym) {
  constexpr KeySym kUnicodeBase = 0x01000000;
  constexpr KeySym kUnicodeEnd = 0x01110000;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    return static_cast<char32_t>(keysym);
  }
  if (keysym >= kUnicodeBase && keysym < kUnicodeEnd) {
    return static_cast<char32_t>(keysym - kUnicodeBase);
  }
  return 0;
}

// A focused window whose own thread reads and translates its keys as they come.
class ReadingWindow {
 public:
  ReadingWindow() : thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    while (!ready_) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
  }
  ~ReadingWindow() {
    stopping_ = true;
    thread_.join();
  }
  ReadingWindow(const ReadingWindow&) = delete;
  ReadingWindow& operator=(const ReadingWindow&) = delete;

  bool open() {
    std::lock_guard lock(mutex_);
    return open_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }
  // The text typed so far, once it is `length` characters long (or the wait ran out).
  std::u32string waitFor(std::size_t length) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (text_.size() >= length) return text_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  void run() {
    Display* display = XOpenDisplay(nullptr);
    Window window = 0;
    if (display != nullptr) {
      constexpr int kSize = 64;
      const int screen = DefaultScreen(display);
      window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, kSize, kSize, 0,
                                   BlackPixel(display, screen), WhitePixel(display, screen));
      XSelectInput(display, window, KeyPressMask | StructureNotifyMask);
      XMapWindow(display, window);
      XEvent event;
      do {
        XNextEvent(display, &event);
      } while (event.type != MapNotify);
      XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
      XSync(display, False);
    }
    {
      std::lock_guard lock(mutex_);
      open_ = display != nullptr;
      ready_ = true;
    }
    if (display == nullptr) return;
    while (!stopping_) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
          XRefreshKeyboardMapping(&event.xmapping);
          continue;
        }
        if (event.type != KeyPress) continue;
        char buffer[16];
        KeySym keysym = NoSymbol;
        XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
        if (IsModifierKey(keysym)) continue;
        std::lock_guard lock(mutex_);
        text_.push_back(scalarOf(keysym));  // 0 where a key typed no character
      }
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      constexpr int kPollMs = 5;
      poll(&fd, 1, kPollMs);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  std::mutex mutex_;
  bool ready_ = false;
  bool open_ = false;
  std::u32string text_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

ReadingWindow& window() {
  static ReadingWindow instance;
  return instance;
}

class NoTranscriptions final : public quillo::TranscriptionService {
 public:
  void switchModel(const std::string&) override {}
  std::optional<std::string> transcribe(const std::vector<float>&) override { return std::nullopt; }
  void releaseKeptMemory() override {}
};

// The number of key codes the keyboard map leaves without any symbol: the typist's pool.
std::size_t emptyKeycodes() {
  const std::unique_ptr<platform::X11Typist> typist = platform::X11Typist::open();
  return typist != nullptr ? typist->spareKeycodeCount() : 0;
}

// One dictation per iteration, its whole text handed to a new controller at once, as a batch
// dictation's final text is: timed from the call to its return, when the last key went out.
void typeThroughController(benchmark::State& state, const std::string& text) {
  if (!window().open()) {
    state.SkipWithError("no X display: run under xvfb-run");
    return;
  }
  static const std::size_t empty = emptyKeycodes();
  const std::u32string expected = base::toUtf32(text);
  QTemporaryDir dir;
  quillo::Preferences preferences(
      std::make_unique<QSettings>(dir.filePath("quillo.conf"), QSettings::IniFormat),
      [](std::string_view) {});
  quillo::AppState appState;
  std::int64_t wrong = 0;
  for (auto _ : state) {
    window().clear();
    quillo::DictationController::Dependencies deps;
    deps.state = &appState;
    deps.preferences = &preferences;
    deps.service = std::make_shared<NoTranscriptions>();
    deps.mainThread = base::InlineExecutor::shared();
    deps.print = [](std::string_view) {};
    quillo::DictationController controller(std::move(deps));
    const auto start = std::chrono::steady_clock::now();
    controller.applyTranscriptionUpdate(text);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const std::u32string arrived = window().waitFor(expected.size());
    for (std::size_t i = 0; i < std::max(arrived.size(), expected.size()); ++i) {
      wrong += i >= arrived.size() || i >= expected.size() || arrived[i] != expected[i];
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
  state.counters["wrong_chars"] = static_cast<double>(wrong);
  state.counters["empty_keycodes"] = static_cast<double>(empty);
}

void BM_TypingBeyondTheKeymap(benchmark::State& state) {
  typeThroughController(state, beyondTheKeymap());
}
BENCHMARK(BM_TypingBeyondTheKeymap)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_TypingAscii(benchmark::State& state) {
  typeThroughController(state, ascii());
}
BENCHMARK(BM_TypingAscii)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

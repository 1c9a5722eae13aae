// Live dictations through the controller's own live loop, the app's typist and its focus watch,
// with a scripted engine: a real click into the window at a moment drawn at random, in scripts
// with spaces and without, and words with characters of several code points, which show while
// the user speaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dictation_controller.h"
#include "app/text_injector.h"
#include "app_test_support.h"
#include "base/executor.h"
#include "base/graphemes.h"
#include "base/utf.h"
#include "dictation_fakes.h"
#include "platform/x11_test_window.h"
#include "service_harness.h"
#include "xtest_input.h"

namespace quillo {
namespace {

using namespace std::chrono_literals;
using testing_x11::X11TestWindow;

constexpr std::int64_t kSecond = 16000;
constexpr std::string_view kMoveTold = "[Quillo] The caret may have moved";
// Generous: a loaded machine's X server answers the typist's and the focus watch's round trips
// slowly.
constexpr auto kIdleWithin = 60s;
// Long enough for a pass or two after a move is told, on a loaded machine.
constexpr auto kAfterTheMove = 1s;
// How long a window's keys take to arrive once sent, with room for a loaded machine.
constexpr auto kReadingTime = 300ms;

// A live dictation of two seconds of speech, the first heard as `first` by the first pass, all
// of it as `firstSecond` + `secondSecond` later (after the first pass, a pass transcribing from
// the second second on, after a move froze the first, hears `secondSecond` only), and so does
// the final transcription.
class LiveRoad {
 public:
  LiveRoad() {
    harness_.load();
    DictationController::Dependencies deps;
    deps.state = &harness_.state;
    deps.preferences = &harness_.prefs.get();
    deps.service = harness_.service;
    deps.recorder = microphone_;
    deps.indicator = std::make_shared<testing::SilentIndicator>();
    deps.frontApplicationClass = [] { return std::optional<std::string>(); };
    deps.copyToClipboard = clipboard_.printer();
    deps.mainThread = main_;
    deps.print = lines_.printer();
    deps.timing = {.firstWait = 0ms, .idleWait = 1ms, .shortWait = 1ms, .passWait = 1ms};
    controller_ = std::make_unique<DictationController>(std::move(deps));
  }

  // Runs the dictation; `duringSecondPass` runs once the second pass's text is handed over.
  // Answers whether the dictation ended in time; the log then says what it did.
  bool dictate(const std::string& first, const std::string& firstSecond,
               const std::string& secondSecond, const std::string& separator,
               const std::function<void()>& duringSecondPass) {
    harness_.engine->hold();
    harness_.prefs.get().setMode(Preferences::TranscriptionMode::live);
    main_->sync([&] { controller_->startRecording(); });
    microphone_->add(kSecond, testing::FakeRecorder::kSpeech);
    if (!harness_.engine->waitForCalls(1)) return false;
    microphone_->add(kSecond, testing::FakeRecorder::kSpeech);
    harness_.engine->answer({{first}});
    const auto heard = [&](const std::string& end) {
      const bool all = harness_.engine->calls().back().sampleCount == 2 * kSecond;
      return (all ? firstSecond + separator : std::string()) + secondSecond + end;
    };
    if (!harness_.engine->waitForCalls(2)) return false;
    harness_.engine->answer({{heard("")}});
    duringSecondPass();
    // Every later call hears all that was said: live passes until the move is told and a while
    // after (a move that froze all the audio leaves none to transcribe), then the stop's.
    std::size_t call = 3;
    const auto answerUntil = [&](const std::function<bool()>& done, auto within) {
      for (const auto giveUp = std::chrono::steady_clock::now() + within;
           !done() && std::chrono::steady_clock::now() < giveUp;) {
        if (harness_.engine->waitForCalls(call, 1ms)) {
          harness_.engine->answer({{heard("")}});
          ++call;
        }
      }
    };
    answerUntil([&] { return log().find(kMoveTold) != std::string::npos; }, kIdleWithin);
    answerUntil([] { return false; }, kAfterTheMove);
    main_->sync([&] { controller_->stopRecording(); });
    answerUntil([&] { return !controller_->isBusy(); }, kIdleWithin);
    main_->sync([] {});
    return !controller_->isBusy();
  }

  // A dictation whose passes hear `passes` in turn while speech goes on, and whose final
  // transcription hears `finalText`; `beforeTheStop` runs once the last pass is in the window,
  // and `beforePass` (when given) with each pass's index while it is inside the engine, once the
  // pass before is in the window. Answers whether the dictation ended in time.
  bool dictate(const std::vector<std::string>& passes, const std::string& finalText,
               const std::function<void()>& beforeTheStop,
               const std::function<void(std::size_t)>& beforePass = {}) {
    harness_.engine->hold();
    harness_.prefs.get().setMode(Preferences::TranscriptionMode::live);
    main_->sync([&] { controller_->startRecording(); });
    microphone_->add(kSecond, testing::FakeRecorder::kSpeech);
    for (std::size_t i = 0; i < passes.size(); ++i) {
      if (!harness_.engine->waitForCalls(i + 1)) return false;
      if (beforePass) beforePass(i);
      harness_.engine->answer({{passes[i]}});
    }
    if (!harness_.engine->waitForCalls(passes.size() + 1)) return false;
    beforeTheStop();
    main_->sync([&] { controller_->stopRecording(); });
    // The pass inside the engine at the stop, then the final transcription.
    for (std::size_t call = passes.size() + 1; call <= passes.size() + 2; ++call) {
      if (!harness_.engine->waitForCalls(call)) return false;
      harness_.engine->answer({{finalText}});
    }
    const auto deadline = std::chrono::steady_clock::now() + kIdleWithin;
    while (controller_->isBusy() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    main_->sync([] {});
    return !controller_->isBusy();
  }

  ~LiveRoad() {
    controller_.reset();
    main_->sync([] {});  // no job of the controller's is left to run
  }
  LiveRoad(const LiveRoad&) = delete;
  LiveRoad& operator=(const LiveRoad&) = delete;

  std::string log() const {
    std::string said;
    for (const std::string& line : lines_.get()) said += line + "\n";
    return said;
  }
  std::string typedText() const { return controller_->typedText(); }
  // What the dictation put on the clipboard last; empty for nothing.
  std::string clipboard() const {
    const std::vector<std::string> clipped = clipboard_.get();
    return clipped.empty() ? std::string() : clipped.back();
  }

 private:
  testing::ServiceHarness harness_;
  std::shared_ptr<testing::FakeRecorder> microphone_ = std::make_shared<testing::FakeRecorder>();
  std::shared_ptr<base::SerialExecutor> main_ = std::make_shared<base::SerialExecutor>("main");
  testing::CapturedLines lines_;
  testing::CapturedLines clipboard_;
  std::unique_ptr<DictationController> controller_;
};

// What a window shows, against what was said: said characters it lacks (lost), runs of them
// within a word whose characters on both sides it has (cut; in a script without spaces a word
// runs to the next blank), and characters it has that were not said (extra), by the longest
// common subsequence of their scalars.
struct Comparison {
  std::size_t lost = 0;
  std::size_t cut = 0;
  std::size_t extra = 0;
};
Comparison compare(std::u32string_view shown, std::u32string_view said) {
  const std::size_t n = shown.size(), m = said.size();
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = shown[i] == said[j] ? common[i + 1][j + 1] + 1
                                         : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<bool> kept(m, false);
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (shown[i] == said[j]) {
      kept[j] = true;
      ++i, ++j;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  Comparison comparison;
  comparison.lost = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), false));
  comparison.extra = n - (m - comparison.lost);
  for (std::size_t j = 0; j < m;) {
    if (kept[j]) {
      ++j;
      continue;
    }
    std::size_t end = j;
    while (end < m && !kept[end]) ++end;
    const bool blank = std::any_of(said.begin() + static_cast<std::ptrdiff_t>(j),
                                   said.begin() + static_cast<std::ptrdiff_t>(end),
                                   [](char32_t c) { return c == U' '; });
    if (j > 0 && end < m && said[j - 1] != U' ' && said[end] != U' ' && !blank) ++comparison.cut;
    j = end;
  }
  return comparison;
}

// `shown` with each place the log says the window keeps otherwise ("a correction was not made;
// "corrected" is on the clipboard (in place of "kept")", and when several places are there,
// ", line 2 of 3 there") read as the log says.
std::u32string asTold(std::u32string shown, const std::string& log) {
  constexpr std::string_view kCorrected = "a correction was not made; \"";
  constexpr std::string_view kInPlaceOf = "\" is on the clipboard (in place of \"";
  for (std::size_t at = log.find(kCorrected); at != std::string::npos;
       at = log.find(kCorrected, at + 1)) {
    const std::size_t textStart = at + kCorrected.size();
    const std::size_t textEnd = log.find(kInPlaceOf, textStart);
    // The line may go on to say which line of the clipboard is its.
    const std::size_t keptEnd = log.find("\")", textEnd);
    if (textEnd == std::string::npos || keptEnd == std::string::npos) break;
    const std::u32string corrected = base::toUtf32(log.substr(textStart, textEnd - textStart));
    const std::size_t keptStart = textEnd + kInPlaceOf.size();
    const std::u32string kept = base::toUtf32(log.substr(keptStart, keptEnd - keptStart));
    if (const std::size_t place = shown.rfind(kept); place != std::u32string::npos) {
      shown.replace(place, kept.size(), corrected);
    }
  }
  return shown;
}

// Whether the characters of `part` appear in `whole` in order, and how many of `whole` do not.
struct Contained {
  bool all = false;
  std::size_t extra = 0;
};
Contained containment(std::u32string_view whole, std::u32string_view part) {
  std::size_t at = 0;
  for (const char32_t c : whole) {
    if (at < part.size() && c == part[at]) ++at;
  }
  return {at == part.size(), whole.size() - std::min(whole.size(), part.size())};
}

// A click into the window while a pass's keys go out, after a number of them drawn at random:
// what the window holds stays, and what goes at the
// caret is what it lacks. Nothing said is lost, and nothing is typed twice but what a cut
// correction left in the window (the word it was correcting, and one cut partway).
TEST(LiveTextX11Test, AClickWhileAPassTypesLosesNothingAndRepeatsNoHeldText) {
  struct Case {
    const char* name;
    std::string first;  // the first pass: the first second, its last word misheard
    std::string firstSecond, secondSecond, separator;
    // Characters the window may hold past those: the misheard word a move kept, a blank, a word
    // a cut correction left partway.
    std::size_t mostExtra;
  };
  const Case cases[] = {
      {"Chinese", "\u4ECA\u5929\u5929\u6C14\u5F88\u53F7", "\u4ECA\u5929\u5929\u6C14\u5F88\u597D",
       "\u6211\u4EEC\u53BB\u516C\u56ED\u6563\u6B65\u5427\u7136\u540E\u56DE\u5BB6\u5403\u996D", "",
       3},
      {"Japanese", "\u4ECA\u65E5\u306F\u5929\u6C17\u304C\u3044\u3044",
       "\u4ECA\u65E5\u306F\u5929\u6C17\u304C\u826F\u3044",
       "\u306E\u3067\u304A\u5F01\u5F53\u3092\u6301\u3063\u3066\u516C\u5712\u3078\u884C\u304D"
       "\u307E\u3059",
       "", 4},
      {"English", "hello there world for", "hello there world foo",
       "bar baz and then some more words go here", " ", 10},
      {"Russian", "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u0434\u043e\u043c",
       "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440 \u0434\u0435\u043d\u044c",
       "\u0445\u043e\u0440\u043e\u0448\u0438\u0439 \u0434\u0435\u043d\u044c \u0434\u043b\u044f "
       "\u0440\u0430\u0431\u043e\u0442\u044b \u0438 \u043e\u0442\u0434\u044b\u0445\u0430",
       " ", 12},
  };
  constexpr int kRunsEach = 2;
  constexpr auto kClickWithin = 10s;
  testing::qtApp();
  std::mt19937 random(20261215);
  for (const Case& c : cases) {
    for (int run = 0; run < kRunsEach; ++run) {
      // The click comes once the window has had this many keys of the second pass: its
      // correction's BackSpaces and then its characters, one scalar a key.
      const std::size_t clickAfter =
          1 + random() % std::max<std::size_t>(base::toUtf32(c.secondSecond).size() / 2, 1);
      SCOPED_TRACE(::testing::Message() << c.name << ", click after " << clickAfter << " keys");
      X11TestWindow window;
      testing::XTestInput input;
      ASSERT_TRUE(input.valid());
      TextInjector::shared().typeText("zz");  // the user's own text before the dictation
      const std::size_t before = 2 + base::toUtf32(c.first).size();
      LiveRoad road;
      std::vector<testing_x11::ReceivedKey> keys;
      std::thread clicker;
      const bool ended = road.dictate(c.first, c.firstSecond, c.secondSecond, c.separator, [&] {
        clicker = std::thread([&] {
          const auto giveUp = std::chrono::steady_clock::now() + kClickWithin;
          while (testing_x11::typedText(keys).size() < before + clickAfter &&
                 std::chrono::steady_clock::now() < giveUp) {
            for (const auto& key : window.take()) keys.push_back(key);
          }
          input.press(1, 4, 4);
          input.release(1);
        });
      });
      if (clicker.joinable()) clicker.join();
      ASSERT_TRUE(ended) << road.log();
      for (const auto& key : window.collect()) keys.push_back(key);
      const std::u32string shown = testing::afterBackspaces(testing_x11::typedText(keys));
      // What the passes agree on: a move before the correction leaves the misheard word.
      const std::u32string first = base::toUtf32(c.first),
                           firstSecond = base::toUtf32(c.firstSecond);
      const std::size_t agreed = static_cast<std::size_t>(
          std::mismatch(first.begin(), first.end(), firstSecond.begin(), firstSecond.end()).first -
          first.begin());
      const std::u32string said =
          U"zz" + firstSecond.substr(0, agreed) + base::toUtf32(c.separator + c.secondSecond);
      const Contained contained = containment(shown, said);
      const bool exact =
          shown == U"zz" + base::toUtf32(c.firstSecond + c.separator + c.secondSecond);
      const std::u32string saidAll =
          U"zz" + base::toUtf32(c.firstSecond + c.separator + c.secondSecond);
      const Comparison comparison = compare(shown, saidAll);
      std::printf(
          "[ MEASURED ] %s, click after %zu keys: %zu characters more than agreed%s; %zu lost, %zu "
          "cut, %zu extra, %zu told%s: %s\n",
          c.name, clickAfter, contained.extra, exact ? " (exact)" : "", comparison.lost,
          comparison.cut, comparison.extra, base::graphemeCount(road.clipboard()),
          asTold(shown, road.log()) == saidAll ? ", exact as told" : "",
          base::toUtf8(shown).c_str());
      EXPECT_TRUE(contained.all) << base::toUtf8(shown) << "\n" << road.log();
      EXPECT_LE(contained.extra, c.mostExtra) << base::toUtf8(shown) << "\n" << road.log();
      TextInjector::shared().giveBackKeys();
    }
  }
}

// After a real click into the window, nothing said after what the window holds is lost or cut at
// the caret, in scripts with spaces and without, and what the window keeps that the passes heard
// otherwise is told: read as the log tells, the window holds what was said.
// - the words of two agreeing passes show, a click, and the passes hear them otherwise;
// - a click inside a correction's deletes, after a number of them drawn at random: the
//   characters the deletes did not reach stay, and the text goes on after them.
// Prints the characters lost, cut, extra and told for each run and for all.
TEST(LiveTextX11Test, AfterAClickNothingSaidIsLostAndWhatTheWindowKeepsOtherwiseIsTold) {
  struct Case {
    const char* name;
    // Revised after a click: the passes before it (the last two agree), then what every later
    // pass hears. Cut inside deletes: the first pass's text and what all later passes hear.
    std::vector<std::string> before;
    std::string heard;
    bool clickInsideDeletes;
    std::size_t deletes = 0;  // how many the correction makes
  };
  const Case cases[] = {
      {"Thai, revised after a click", {"สวัสดีครับ", "สวัสดีครับ วันนี้"}, "สวัสดีค่ะ วันนี้อากาศดีมาก", false},
      {"Japanese, revised after a click",
       {"天気がいいです\U0001F44D\U0001F3FD", "天気がいいです\U0001F44D\U0001F3FD"},
       "天気が良いので公園へ\U0001F44D\U0001F3FD",
       false},
      {"Khmer, revised after a click", {"សួស្តី", "សួស្តី ថ្ងៃនេះ"}, "សួស្ដី ថ្ងៃនេះអាកាសល្អ", false},
      {"Burmese, revised after a click",
       {"မင်္ဂလာပါ", "မင်္ဂလာပါ ဒီနေ့"},
       "မင်္ဂလာပါ ဒီနေ ရာသီဥတုကောင်းတယ်",
       false},
      {"Hindi, revised after a click",
       {"नमस्ते आप कैसे हैं", "नमस्ते आप कैसे हैं"},
       "नमस्ते आप कैसी हैं मैं ठीक हूँ",
       false},
      {"emoji, revised after a click",
       {"ok \U0001F44D\U0001F3FD we go", "ok \U0001F44D\U0001F3FD we go"},
       "ok \U0001F44D we go home now",
       false},
      {"Chinese, a click inside a correction's deletes",
       {"今天天气很好我们去错误的字符很多"},
       "今天天气很好我们去公园散步吧然后回家",
       true,
       7},
      {"Japanese, a click inside a correction's deletes",
       {"今日は天気がいいので間違った文字です"},
       "今日は天気が良いのでお弁当を持って公園へ",
       true,
       12},
      {"English, a click inside a correction's deletes",
       {"hello there world for all wrong words"},
       "hello there world foo bar baz and more",
       true,
       20},
      {"Russian, a click inside a correction's deletes",
       {"привет мир дом не тот текст"},
       "привет мир день для работы и отдыха",
       true,
       16},
      {"Korean, a click inside a correction's deletes",
       {"안녕하세요 오늘 날씨가 나쁘네요 정말"},
       "안녕하세요 오늘 날씨가 좋네요 같이 가요",
       true,
       7},
      {"Arabic, a click inside a correction's deletes",
       {"مرحبا بالعالم هذا نص خاطئ"},
       "مرحبا بالعالم هذا يوم جميل",
       true,
       7},
  };
  constexpr int kRunsEach = 2;
  constexpr auto kClickWithin = 10s;
  testing::qtApp();
  std::mt19937 random(20261216);
  Comparison all;
  std::size_t told = 0, runs = 0, untoldRuns = 0;
  for (const Case& c : cases) {
    for (int run = 0; run < kRunsEach; ++run) {
      X11TestWindow window;
      testing::XTestInput input;
      ASSERT_TRUE(input.valid());
      TextInjector::shared().typeText("zz");  // the user's own text before the dictation
      LiveRoad road;
      std::vector<testing_x11::ReceivedKey> keys;
      const auto shownNow = [&] {
        for (const auto& key : window.take()) keys.push_back(key);
        return testing::afterBackspaces(testing_x11::typedText(keys));
      };
      const auto click = [&] {
        input.press(1, 4, 4);
        input.release(1);
      };
      bool ended = false;
      std::size_t clickAfter = 0;
      std::thread clicker;
      if (c.clickInsideDeletes) {
        clickAfter = 1 + random() % (c.deletes - 1);
        const std::size_t before = 2 + base::toUtf32(c.before[0]).size();
        ended = road.dictate(c.before[0], c.heard, "", "", [&] {
          clicker = std::thread([&] {
            const auto giveUp = std::chrono::steady_clock::now() + kClickWithin;
            while (testing_x11::typedText(keys).size() < before + clickAfter &&
                   std::chrono::steady_clock::now() < giveUp) {
              for (const auto& key : window.take()) keys.push_back(key);
            }
            click();
          });
        });
      } else {
        std::vector<std::string> passes = c.before;
        passes.push_back(c.heard);
        passes.push_back(c.heard);
        ended = road.dictate(
            passes, c.heard, [] {},
            [&](std::size_t pass) {
              if (pass != c.before.size()) return;
              // The agreed words are in the window: the user clicks after them. The click has
              // reached the server when it returns, and the focus watch reads it before the
              // pass is applied.
              const std::u32string typed = U"zz" + base::toUtf32(road.typedText());
              const auto giveUp = std::chrono::steady_clock::now() + kClickWithin;
              while (shownNow() != typed && std::chrono::steady_clock::now() < giveUp) {
              }
              click();
            });
      }
      if (clicker.joinable()) clicker.join();
      ASSERT_TRUE(ended) << road.log();
      for (const auto& key : window.collect()) keys.push_back(key);
      const std::u32string shown = testing::afterBackspaces(testing_x11::typedText(keys));
      const std::u32string said = U"zz" + base::toUtf32(c.heard);
      const Comparison comparison = compare(shown, said);
      const std::size_t toldNow = base::graphemeCount(road.clipboard());
      std::printf(
          "[ MEASURED ] %s (click after %zu keys): %zu lost, %zu cut, %zu extra, %zu told: %s\n",
          c.name, clickAfter, comparison.lost, comparison.cut, comparison.extra, toldNow,
          base::toUtf8(shown).c_str());
      all.lost += comparison.lost;
      all.cut += comparison.cut;
      all.extra += comparison.extra;
      told += toldNow;
      ++runs;
      // What the window lacks of what was said is only what the log tells it keeps otherwise.
      const std::u32string told = asTold(shown, road.log());
      const bool untold = told != said;
      untoldRuns += untold ? 1 : 0;
      EXPECT_EQ(base::toUtf8(told), base::toUtf8(said)) << base::toUtf8(shown) << "\n"
                                                        << road.log();
      TextInjector::shared().giveBackKeys();
    }
  }
  std::printf(
      "[ MEASURED ] all %zu runs: %zu characters lost, %zu cut, %zu extra, %zu told; %zu runs "
      "differ untold\n",
      runs, all.lost, all.cut, all.extra, told, untoldRuns);
}

// Words with characters of several code points show while the user speaks, once two passes agree
// on them, into a window that deletes one scalar a BackSpace (as Tk and Qt windows do, and as
// afterBackspaces() reads the keys): a Hindi and an emoji dictation each show all but their
// last word or two before the stop, and end exact.
TEST(LiveTextX11Test, HindiAndEmojiShowWhileSpokenAndEndExact) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* end;
  };
  const Case cases[] = {
      {"Hindi",
       {"\u0928\u092e\u0938\u094d\u0924\u0947", "\u0906\u092a", "\u0915\u0948\u0938\u0947",
        "\u0939\u0948\u0902", "\u092e\u0948\u0902", "\u0906\u091c",
        "\u092c\u093e\u095b\u093e\u0930", "\u091c\u093e", "\u0930\u0939\u093e",
        "\u0939\u0942\u0901"},
       "\u0964"},
      {"emoji",
       {"ok", "\U0001F44D\U0001F3FD", "\u2764\uFE0F", "\U0001F1EE\U0001F1F3",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467", "good", "\U0001F44B\U0001F3FD", "team",
        "\U0001F389", "bye"},
       "."},
  };
  testing::qtApp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X11TestWindow window;
    TextInjector::shared().typeText("zz");  // the user's own text before the dictation
    std::vector<std::string> passes;        // each hears one word more
    std::string said;
    for (const std::string& word : c.words) {
      said += (said.empty() ? "" : " ") + word;
      passes.push_back(said);
    }
    LiveRoad road;
    std::vector<testing_x11::ReceivedKey> keys;
    std::u32string live;
    ASSERT_TRUE(road.dictate(passes, said + c.end, [&] {
      // The keys the passes sent reached the server before the next pass began; they are read
      // as they come, no key of the test's own among them (one would be the user's).
      const auto until = std::chrono::steady_clock::now() + kReadingTime;
      while (std::chrono::steady_clock::now() < until) {
        for (const auto& key : window.take()) keys.push_back(key);
      }
      live = testing::afterBackspaces(testing_x11::typedText(keys));
    })) << road.log();
    for (const auto& key : window.collect()) keys.push_back(key);
    const std::u32string shown = testing::afterBackspaces(testing_x11::typedText(keys));
    const std::size_t liveCharacters = base::graphemeCount(base::toUtf8(live)) - 2;
    const std::size_t all = base::graphemeCount(said + c.end);
    std::printf(
        "[ MEASURED ] %s: %zu of %zu characters shown before the stop (%.0f%%)%s\n", c.name,
        liveCharacters, all, 100.0 * static_cast<double>(liveCharacters) / static_cast<double>(all),
        shown == U"zz" + base::toUtf32(said + c.end) ? ", the window exact at the end" : "");
    EXPECT_EQ(shown, U"zz" + base::toUtf32(said + c.end));
    // All but the last word or two: the text trails speech by a pass or two.
    EXPECT_GE(live.size() +
                  base::toUtf32(c.words.back() + " " + c.words[c.words.size() - 2]).size() + 2 + 1,
              2 + base::toUtf32(said).size());
    TextInjector::shared().giveBackKeys();
  }
}

}  // namespace
}  // namespace quillo

// Characters per second of a dictation's text typed through the dictation controller into a
// focused window, with the app's own typist, its 2 ms pause per key and its check of the focus
// before each key. Each text says in its counters how many distinct characters it has off the
// keyboard map; a text with more than the empty codes' levels hold (twice the codes) maps them as
// it goes:
//
//   BM_TypingBeyondTheKeymap  2,000 characters of Russian, French and German words: 1,050 of
//                             them are not on the keyboard map, 30 distinct ones
//   BM_TypingAscii            2,000 characters of English prose, all on the map
//   BM_TypingGerman, BM_TypingFrench
//                             2,000 characters of ordinary German and French prose
//   BM_TypingChinese/300, BM_TypingChinese/1076
//                             Chinese characters as often as in prose, about 155 and 285
//                             distinct
//   BM_TypingRussianProse     1,000 characters of Russian sentences with capitals and names
//   BM_TypingMixedScripts     2,000 characters of Russian, Greek, French and German sentences
//   BM_TypingBeyondTheKeymapIntoALateWindow, BM_TypingChineseIntoALateWindow/300, /1076
//                             the same texts into a window that gets to its keys 1.5 s late
//   BM_LiveDictation/Russian, /Chinese, /English
//                             a live dictation as the app types it: 20 passes of a growing text
//                             through one controller, 600 ms apart (the app's wait after a
//                             pass), each 3 words longer, every third correcting the last word
//                             of the one before; timed pass by pass (the longest and the total
//                             in its counters, each pass's time on stderr)
//
// Run under xvfb-run, whose server's own keyboard map leaves 19 key codes empty (the bench says
// how many it found); without a display it says so and measures nothing. The window reads and
// translates its keys as they come, and each run counts the characters that arrived wrong.
// Figures are compared with another build's by running both on the same display, one after the
// other:
//   xvfb-run -a -s "+extension XTEST +extension XInputExtension"
//       build/release/bench/bench_app --benchmark_filter=Typing       (one command line)

#include <benchmark/benchmark.h>
#include <poll.h>

#include <QSettings>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// A repeatable stream of numbers (Knuth's linear congruential generator), so that every build
// types the same texts.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed) {}
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  double uniform() { return next() / 2147483648.0; }

 private:
  std::uint64_t state_;
};

std::vector<std::u32string> wordsOf(std::string_view list) {
  std::vector<std::u32string> words;
  for (std::size_t start = 0; start < list.size();) {
    const std::size_t end = std::min(list.find(' ', start), list.size());
    words.push_back(base::toUtf32(list.substr(start, end - start)));
    start = end + 1;
  }
  return words;
}

// Chinese characters drawn as often as their rank in prose makes them (the n-th most frequent
// 1/n^0.6 as often as the first), in sentences of 6 to 14 ended by a comma or a full stop.
std::string chinese(std::size_t length) {
  const std::u32string common = base::toUtf32(
      "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后"
      "能对着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分"
      "此心前面又定见只主没公从知使高样本手两现实明意理长外己全工问机把部点些向信开等特利象联感"
      "代美解性体最次变总期结活物通情战重因动力新想表原思数正应条更先由间头边入社直真相声关文必"
      "西员区身比平被题走少候教东系形队非件打群常各决流门收电太快光位元内山眼九很建接提保女记合"
      "计色品资世万步界反路八望制政研科空白阵拉每今五德转北城完四老认即回音林片争住何根受告级至"
      "爱海七张深观呢达斯风单亲马越且早议离清持包红花市示任命取拿喜南领类送节器导调指传基难书产"
      "极农志院办府易周装术容量集写叫");
  std::vector<double> cumulative;
  double total = 0;
  for (std::size_t rank = 1; rank <= common.size(); ++rank) {
    total += 1.0 / std::pow(static_cast<double>(rank), 0.6);
    cumulative.push_back(total);
  }
  Numbers numbers(1);
  std::u32string text;
  while (text.size() < length) {
    for (std::uint32_t n = 6 + numbers.next() % 9; n > 0; --n) {
      const auto pick =
          std::lower_bound(cumulative.begin(), cumulative.end(), numbers.uniform() * total);
      text.push_back(common[std::min<std::size_t>(pick - cumulative.begin(), common.size() - 1)]);
    }
    text.push_back(numbers.next() % 5 < 3 ? U'\uff0c' : U'\u3002');
  }
  text.resize(length);
  return base::toUtf8(text);
}

// Sentences of 6 to 14 words, taken in turns from `languages` (each a list of words and one of
// names, a name about one word in `namesEvery`), each begun with a capital.
std::string sentences(const std::vector<std::pair<std::string_view, std::string_view>>& languages,
                      std::size_t length, std::uint64_t seed, std::uint32_t namesEvery) {
  Numbers numbers(seed);
  QString text;
  for (std::size_t turn = 0; static_cast<std::size_t>(text.size()) < length; ++turn) {
    const auto& [wordList, nameList] = languages[turn % languages.size()];
    const std::vector<std::u32string> words = wordsOf(wordList), names = wordsOf(nameList);
    QString sentence;
    for (std::uint32_t n = 6 + numbers.next() % 9; n > 0; --n) {
      const bool name = numbers.next() % namesEvery == 0;
      const auto& list = name ? names : words;
      if (!sentence.isEmpty()) sentence += u' ';
      sentence += QString::fromStdU32String(list[numbers.next() % list.size()]);
    }
    sentence[0] = sentence[0].toUpper();
    text += sentence;
    text += QString::fromUtf8(". ");
  }
  return text.left(static_cast<qsizetype>(length)).toStdString();
}

constexpr std::string_view kRussianWords =
    "время человек жизнь день рука работа слово место вопрос лицо друг глаз дом сторона страна мир "
    "случай голова ребёнок сила конец вид система часть город отношение женщина деньги земля "
    "машина вода отец проблема час право нога решение дверь образ история власть закон война бог "
    "голос тысяча книга возможность результат ночь стол имя область статья число компания народ "
    "жена группа развитие процесс суд условие средство начало свет пора путь душа уровень форма "
    "связь минута улица вечер качество мысль дорога мать действие месяц государство язык любовь "
    "взгляд мама век школа цель общество деятельность организация президент комната порядок "
    "момент театр письмо утро помощь ситуация роль рубль смысл состояние квартира орган внимание "
    "тело труд сын мера смерть рынок программа задача предприятие окно разговор правительство "
    "семья производство информация положение центр ответ муж автор стена интерес федерация "
    "правило управление мужчина идея партия игра речь счёт объём чувство сердце писатель";
constexpr std::string_view kRussianNames =
    "Москва Россия Иван Анна Пётр Ольга Сергей Наталья Борис Екатерина Дмитрий Юрий Лев Фёдор "
    "Эльвира Зоя Цветаева Чехов Шостакович Щукин Хабаровск Ярослав Гоголь Толстой Пушкин Владимир "
    "Ушаков";

std::string russianProse() {
  return sentences({{kRussianWords, kRussianNames}}, 1000, 3, 10);
}

std::string mixedScripts() {
  return sentences(
      {{kRussianWords.substr(0, kRussianWords.find("власть")), "Москва Россия Иван Анна Пётр"},
       {"άνθρωπος χρόνος ημέρα ζωή κόσμος πόλη σπίτι νερό φως λόγος ψυχή θάλασσα",
        "Αθήνα Ελλάδα Σωκράτης Πλάτων Όμηρος Ζευς"},
       {"café déjà élève garçon naïve être château forêt hôpital où là très après voilà français "
        "été noël fête île bientôt deçà même crème à",
        "École Étienne"},
       {"über schön größe mädchen straße grün fußball müde können hören bär königin tür weiß öl "
        "äpfel müller fräulein",
        "Österreich Übung Ärger"}},
      kTextLength, 1, 8);
}

std::string german() {
  return wordsInTurn({"Die", "Straße", "ist", "schön,", "und", "wir", "hören", "über", "Größe",
                      "und", "Maß", "nur", "Gutes."},
                     {"Österreich", "Übung", "macht", "den", "Meister;", "Äpfel", "für", "die",
                      "Tür", "(42", "Stück)", "bitte!"});
}

std::string french() {
  return wordsInTurn({"Le", "café", "était", "déjà", "prêt", "à", "l'heure,", "où", "l'élève", "et",
                      "le", "garçon", "mangèrent."},
                     {"Ça", "coûte", "très", "cher", "à", "Noël;", "la", "forêt", "brûle", "après",
                      "l'été", "(12", "ans)."});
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
  // From now on the window gets to its keys `lag` after they arrive, all at once.
  void readLate(std::chrono::milliseconds lag) { lag_ = lag; }
  // The text typed so far, once it is `length` characters long (or the wait ran out).
  std::u32string waitFor(std::size_t length) {
    return waitUntil([&](const std::u32string& text) { return text.size() >= length; });
  }
  // The text typed so far, once it is `text` (or the wait ran out).
  std::u32string waitFor(const std::u32string& text) {
    return waitUntil([&](const std::u32string& now) { return now == text; });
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
        if (keysym == XK_BackSpace) {
          if (!text_.empty()) text_.pop_back();
          continue;
        }
        text_.push_back(scalarOf(keysym));  // 0 where a key typed no character
      }
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      constexpr int kPollMs = 5;
      if (poll(&fd, 1, kPollMs) > 0) std::this_thread::sleep_for(lag_.load());
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
  }

  template <typename Done>
  std::u32string waitUntil(const Done& done) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (done(text_)) return text_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mutex_);
    return text_;
  }

  std::mutex mutex_;
  bool ready_ = false;
  bool open_ = false;
  std::u32string text_;
  std::atomic<bool> stopping_ = false;
  std::atomic<std::chrono::milliseconds> lag_{};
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

// A controller with the app's own typist and nothing to transcribe: its text comes from the
// bench.
class BenchController {
 public:
  BenchController() {
    deps_.state = &appState_;
    deps_.preferences = &preferences_;
    deps_.service = std::make_shared<NoTranscriptions>();
    deps_.mainThread = base::InlineExecutor::shared();
    deps_.print = [](std::string_view) {};
  }
  quillo::DictationController::Dependencies dependencies() const { return deps_; }

 private:
  QTemporaryDir dir_;
  quillo::Preferences preferences_{
      std::make_unique<QSettings>(dir_.filePath("quillo.conf"), QSettings::IniFormat),
      [](std::string_view) {}};
  quillo::AppState appState_;
  quillo::DictationController::Dependencies deps_;
};

// The places where `arrived` differs from `expected`, a missing or extra character counting as
// one.
std::int64_t wrongPlaces(const std::u32string& arrived, const std::u32string& expected) {
  std::int64_t wrong = 0;
  for (std::size_t i = 0; i < std::max(arrived.size(), expected.size()); ++i) {
    wrong += i >= arrived.size() || i >= expected.size() || arrived[i] != expected[i];
  }
  return wrong;
}

// Before the first key of the run: the typist keeps the codes it borrowed.
void countDistinctBeyondAscii(benchmark::State& state, const std::u32string& text) {
  static const std::size_t empty = emptyKeycodes();
  state.counters["empty_keycodes"] = static_cast<double>(empty);
  std::set<char32_t> beyondAscii;
  for (const char32_t c : text) {
    if (c > 0x7E) beyondAscii.insert(c);
  }
  state.counters["distinct_beyond_ascii"] = static_cast<double>(beyondAscii.size());
}

// One dictation per iteration, its whole text handed to a new controller at once, as a batch
// dictation's final text is: timed from the call to its return, when the last key went out.
void typeThroughController(benchmark::State& state, const std::string& text) {
  if (!window().open()) {
    state.SkipWithError("no X display: run under xvfb-run");
    return;
  }
  const std::u32string expected = base::toUtf32(text);
  countDistinctBeyondAscii(state, expected);
  const BenchController bench;
  std::int64_t wrong = 0;
  for (auto _ : state) {
    window().clear();
    quillo::DictationController controller(bench.dependencies());
    const auto start = std::chrono::steady_clock::now();
    controller.applyTranscriptionUpdate(text);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    wrong += wrongPlaces(window().waitFor(expected.size()), expected);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
  state.counters["wrong_chars"] = static_cast<double>(wrong);
}

// The texts of a live dictation's passes: pass k (from 1) holds the first 3k words, the last of
// them misheard (another word of the list) when the next pass corrects it.
std::vector<std::string> livePasses(const std::vector<std::u32string>& words,
                                    std::u32string_view separator) {
  constexpr std::size_t kPasses = 20, kWordsPerPass = 3, kCorrectedEvery = 3;
  std::vector<std::string> passes;
  for (std::size_t pass = 1; pass <= kPasses; ++pass) {
    const std::size_t count = pass * kWordsPerPass;
    std::u32string text;
    for (std::size_t i = 0; i < count; ++i) {
      const bool misheard = i + 1 == count && (pass + 1) % kCorrectedEvery == 0;
      if (i > 0) text += separator;
      text += words[(misheard ? i + words.size() / 2 : i) % words.size()];
    }
    passes.push_back(base::toUtf8(text));
  }
  return passes;
}

// Russian sentences with capitals and names, as in `russianProse()`.
std::vector<std::string> russianLivePasses() {
  return livePasses(wordsOf(russianProse()), U" ");
}

// Chinese words of two characters, drawn as in `chinese()`, written without blanks.
std::vector<std::string> chineseLivePasses() {
  const std::u32string text = base::toUtf32(chinese(400));
  std::vector<std::u32string> words;
  for (std::size_t i = 0; i + 2 <= text.size(); i += 2) words.push_back(text.substr(i, 2));
  return livePasses(words, U"");
}

std::vector<std::string> englishLivePasses() {
  return livePasses(wordsOf("Quillo types what you say as if you typed it yourself nothing "
                            "leaves this machine and the words stay yours every day of the year "
                            "while you speak the text comes where the caret is"),
                    U" ");
}

// One live dictation per iteration: each pass's text handed to the same controller, which
// corrects what the one before typed, 600 ms after it (the app's wait after a pass). Only the
// passes' own typing is timed.
void typeLiveDictation(benchmark::State& state, const char* name,
                       const std::vector<std::string>& passes) {
  if (!window().open()) {
    state.SkipWithError("no X display: run under xvfb-run");
    return;
  }
  constexpr auto kBetweenPasses = std::chrono::milliseconds(600);
  const std::u32string expected = base::toUtf32(passes.back());
  countDistinctBeyondAscii(state, expected);
  const BenchController bench;
  std::int64_t wrong = 0;
  double longest = 0, total = 0;
  for (auto _ : state) {
    window().clear();
    quillo::DictationController controller(bench.dependencies());
    double typing = 0;
    std::string times;
    for (const std::string& pass : passes) {
      const auto start = std::chrono::steady_clock::now();
      controller.applyTranscriptionUpdate(pass);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      typing += seconds;
      longest = std::max(longest, seconds);
      times += " " + std::to_string(static_cast<int>(seconds * 1000));
      std::this_thread::sleep_for(kBetweenPasses);
    }
    state.SetIterationTime(typing);
    total += typing;
    wrong += wrongPlaces(window().waitFor(expected), expected);
    std::fprintf(stderr, "%s passes (ms):%s\n", name, times.c_str());
  }
  state.counters["longest_pass_s"] = longest;
  state.counters["typing_s_per_dictation"] = total / static_cast<double>(state.iterations());
  state.counters["wrong_chars"] = static_cast<double>(wrong);
}

// Each text, by the name its figures go under; the texts of a window that reads its keys 1.5 s
// late, all at once: a text whose characters fit the empty codes arrives exact, and one with
// more may not.
struct TypingCase {
  const char* name;
  std::string (*text)();
  bool late = false;
};
const TypingCase kTypingCases[] = {
    {"BM_TypingBeyondTheKeymap", beyondTheKeymap},
    {"BM_TypingAscii", ascii},
    {"BM_TypingGerman", german},
    {"BM_TypingFrench", french},
    {"BM_TypingChinese/300", [] { return chinese(300); }},
    {"BM_TypingChinese/1076", [] { return chinese(1076); }},
    {"BM_TypingRussianProse", russianProse},
    {"BM_TypingMixedScripts", mixedScripts},
    {"BM_TypingBeyondTheKeymapIntoALateWindow", beyondTheKeymap, true},
    {"BM_TypingChineseIntoALateWindow/300", [] { return chinese(300); }, true},
    {"BM_TypingChineseIntoALateWindow/1076", [] { return chinese(1076); }, true},
};

const bool kRegistered = [] {
  for (const TypingCase& c : kTypingCases) {
    benchmark::RegisterBenchmark(c.name,
                                 [c](benchmark::State& state) {
                                   window().readLate(std::chrono::milliseconds(c.late ? 1500 : 0));
                                   typeThroughController(state, c.text());
                                   window().readLate({});
                                 })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  const std::pair<const char*, std::vector<std::string> (*)()> live[] = {
      {"BM_LiveDictation/Russian", russianLivePasses},
      {"BM_LiveDictation/Chinese", chineseLivePasses},
      {"BM_LiveDictation/English", englishLivePasses},
  };
  for (const auto& [name, passes] : live) {
    benchmark::RegisterBenchmark(
        name, [name, passes](benchmark::State& state) { typeLiveDictation(state, name, passes()); })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

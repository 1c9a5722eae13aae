#include "app/dictation_controller.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QClipboard>
#include <QGuiApplication>

#include "app/audio_recorder.h"
#include "app/live_text.h"
#include "app/main_thread.h"
#include "app/overlay_panel.h"
#include "app/text_injector.h"
#include "base/graphemes.h"
#include "platform/borrowed_keys.h"
#include "platform/front_application.h"
#include "platform/x11_focus_watch.h"

namespace quillo {
// A live pass's keys would otherwise wait for the map change of the pass before.
static_assert(platform::BorrowedKeys::kQuiet < DictationController::Timing{}.passWait);
namespace internal {
namespace {

// WM_CLASS class names of terminal emulators, as each program sets it.
constexpr std::array<std::string_view, 11> kTerminalClasses = {
    "XTerm",
    "URxvt",
    "Gnome-terminal",
    "konsole",
    "kitty",
    "Alacritty",
    "org.wezfurlong.wezterm",
    "Tilix",
    "Terminator",
    "Xfce4-terminal",
    "st-256color",
};

// A final transcription runs a second time only when the focus moved before its text was
// typed; the dictation's typed text is empty after that, so its text is never dropped again.
constexpr int kMostFinalPasses = 2;

constexpr std::string_view kCaretMovedLine =
    "[Quillo] The caret may have moved (a click, a key, or the focus went elsewhere): the text "
    "typed so far stays as it is, and dictation goes on at the caret";

// Why a due auto-submit Return was not pressed (the start of a line).
constexpr std::string_view kNotAllInOneWindow =
    "[Quillo] The text did not all go to one window without a move: ";
constexpr std::string_view kCorrectionNotMade =
    "[Quillo] The window keeps text the dictation heard otherwise: ";
constexpr std::string_view kReturnWithheld = "Return not pressed";

// What kept the text from the window (the start of a line that says what became of it).
constexpr std::string_view kFocusMovedCause = "[Quillo] The focus moved: ";
constexpr std::string_view kGrabCause = "[Quillo] Another program kept the keyboard: ";
// A word the passes heard otherwise after it was typed: the user sees it stay as typed.
constexpr std::string_view kCharacterCause = "[Quillo] A word stays as first typed: ";
constexpr std::string_view kCaretCause = "[Quillo] The caret moved: ";

// Where a text's line is among several on the clipboard (", line 2 of 3 there"); nothing when
// it is the only one.
std::string clipboardLine(std::size_t line, std::size_t lines) {
  if (lines < 2) return {};
  return ", line " + std::to_string(line) + " of " + std::to_string(lines) + " there";
}

std::string untypedLine(std::int64_t words, std::string_view cause, std::string_view where) {
  return std::string(cause) + "the rest of the dictation was not typed (" + std::to_string(words) +
         (words == 1 ? " word" : " words") + ") and is on the clipboard" + std::string(where);
}

std::string uncorrectedLine(std::string_view replaced, std::string_view cause,
                            std::string_view where) {
  std::string line(cause);
  line += "the last correction was not made; the corrected text is on the clipboard ";
  line += "(in place of \"";
  line += replaced;
  line += "\")";
  line += where;
  return line;
}

// One place where the window keeps what the passes heard otherwise: the window's text there,
// and the corrected text, each with the words alike next to it. A place whose corrected text
// is empty puts nothing on the clipboard: the user's own text stays there.
std::string keptLine(const MissingText& kept, std::string_view cause, std::string_view where) {
  if (kept.text.empty()) {
    return std::string(cause) + "a correction was not made; \"" + kept.replaced +
           "\" in the window was not heard";
  }
  return std::string(cause) + "a correction was not made; \"" + kept.text +
         "\" is on the clipboard (in place of \"" + kept.replaced + "\")" + std::string(where);
}

std::string noSpeechLine(const std::string& device) {
  return "[Quillo] No speech heard (input device: " + (device.empty() ? "unknown" : device) + ")";
}

// Sleeps `duration`, or less when `stop` is requested meanwhile.
void sleepFor(std::chrono::milliseconds duration, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
}

std::string recordingErrorText(const std::exception& error) {
  if (const auto* recorder = dynamic_cast<const RecorderError*>(&error)) {
    return recorder->caseName();
  }
  return error.what();
}

class AppRecorder final : public DictationController::Recorder {
 public:
  void startRecording() override { recorder().startRecording(); }
  bool beginRecording(std::function<void()> waiting,
                      std::function<void(std::exception_ptr)> started) override {
    recorder().beginRecording(std::move(waiting), std::move(started));
    return false;
  }
  void cancelStart() override { recorder().cancelStart(); }
  void stopRecording() override { recorder().stopRecording(); }
  std::vector<float> getSamples(std::int64_t from) const override {
    return recorder().getSamples(from);
  }
  std::int64_t getSampleCount() const override { return recorder().getSampleCount(); }
  void cleanup() override { recorder().cleanup(); }
  std::string inputDeviceName() const override { return recorder().deviceName(); }

 private:
  static AudioRecorder& recorder() { return AudioRecorder::shared(); }
};

class AppTypist final : public DictationController::Typist {
 public:
  std::string typeText(std::string_view text, const KeepGoing& keepGoing) override {
    return TextInjector::shared().typeText(text, keepGoing);
  }
  std::int64_t deleteCharacters(std::int64_t count, const KeepGoing& keepGoing) override {
    return TextInjector::shared().deleteCharacters(count, keepGoing);
  }
  void prepare(std::string_view text) override { TextInjector::shared().prepareFor(text); }
  bool pressEnter(const KeepGoing& keepGoing) override {
    return TextInjector::shared().pressEnter(keepGoing);
  }
};

class AppIndicator final : public DictationController::Indicator {
 public:
  void show() override { OverlayPanel::shared().show(); }
  void showProcessing() override { OverlayPanel::shared().showProcessing(); }
  void hide() override { OverlayPanel::shared().hide(); }
  void showNoSpeech() override { OverlayPanel::shared().showNoSpeech(); }
  void showUnfinished(std::int64_t words, bool correctionNotMade, bool returnWithheld) override {
    OverlayPanel::shared().showUnfinished(words, correctionNotMade, returnWithheld);
  }
  void showRecordingError() override { OverlayPanel::shared().showRecordingError(); }
  void showWaitingForMicrophone() override { OverlayPanel::shared().showWaitingForMicrophone(); }
};

// The X keyboard focus. Without a display nothing can be typed anywhere, and the focus counts
// as kept.
class AppFocus final : public DictationController::Focus {
 public:
  void mark() override {
    if (!watch_) watch_ = platform::X11FocusWatch::open();
    if (watch_) watch_->mark();
  }
  State check() override {
    if (!watch_) return {Route::marked, 0};
    State state;
    switch (watch_->route()) {
      case platform::X11FocusWatch::Route::marked:
        state.route = Route::marked;
        break;
      case platform::X11FocusWatch::Route::grabbed:
        state.route = Route::grabbed;
        break;
      case platform::X11FocusWatch::Route::elsewhere:
        state.route = Route::elsewhere;
        break;
    }
    state.moves = watch_->moves();
    return state;
  }
  void release() override {
    if (watch_) watch_->release();
  }

 private:
  std::unique_ptr<platform::X11FocusWatch> watch_;
};

std::optional<std::string> frontApplicationClass() {
  if (auto app = platform::frontApplication()) return app->className;
  return std::nullopt;
}

void copyToClipboard(const std::string& text) {
  if (QGuiApplication::instance() == nullptr) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
}

}  // namespace
}  // namespace internal

bool isTerminalClass(std::string_view windowClass) {
  return std::find(internal::kTerminalClasses.begin(), internal::kTerminalClasses.end(),
                   windowClass) != internal::kTerminalClasses.end();
}

void DictationController::LiveText::hold(std::size_t end, bool whole) {
  const std::string_view typed = typedText;
  const std::size_t committed = std::min(committedText.size(), end);
  // Settled text that waits, past the committed text it starts with.
  std::optional<std::string> settledRest;
  if (settledText) {
    settledRest = settledText->substr(std::min(committedText.size(), settledText->size()));
  }
  // What the window holds of the uncommitted audio's text: what it held at an earlier such hold,
  // then the typed text past the committed one, which went on from it at the caret with its own
  // white space.
  if (heldText.empty()) heldLeftovers.clear();
  const TextSpan leftover = typedLeftover;
  if (leftover.begin < leftover.end && leftover.end <= end && leftover.begin >= committed) {
    const std::size_t at = heldText.size() - committed;
    heldLeftovers.push_back({at + leftover.begin, at + leftover.end});
  }
  typedLeftover = {};
  heldText += typed.substr(committed, end - committed);
  heldWhole = whole;
  typedSampleCount = committedSampleCount;
  typedSampleText.clear();
  frozenText = std::string(typed.substr(0, end));
  typedText = std::string(typed.substr(end));
  committedText.clear();
  previousWanted.clear();
  if (settledRest) {
    // Its audio is committed: the window holds what it holds of it, and the rest waits to go on
    // after that.
    HeldAlignment alignment = alignHeld(heldText, *settledRest, heldWhole, heldLeftovers);
    settledText = continuation(frozenText, *settledRest, alignment.textEnd);
    keepDifferences(alignment.differences);
    foldKeptDifferences();
    heldText.clear();
    heldLeftovers.clear();
  }
}

void DictationController::LiveText::keepDifferences(std::vector<MissingText>& differences) {
  for (MissingText& difference : differences) {
    keptDifferences.push_back(std::move(difference));
  }
}

void DictationController::LiveText::foldKeptDifferences() {
  const Cause cause = heldByMove ? Cause::caret : Cause::character;
  for (MissingText& difference : keptDifferences) {
    kept.push_back({std::move(difference), cause});
  }
  keptDifferences.clear();
  heldByMove = false;
}

DictationController::Wanted DictationController::LiveText::wantedFor(
    const std::string& text) const {
  Wanted wanted;
  if (!heldText.empty()) {
    wanted.held = alignHeld(heldText, text, heldWhole, heldLeftovers);
  }
  if (settledText && !settledText->empty()) {
    wanted.text = joinChunks(*settledText, text);
  } else if (!committedText.empty() || frozenText.empty()) {
    wanted.text = joinChunks(committedText, text);
  } else {
    // The first text after a hold goes on from the held text as if in the same pass, past what
    // the window holds of it.
    wanted.text = continuation(frozenText, text, wanted.held ? wanted.held->textEnd : 0);
  }
  return wanted;
}

void DictationController::LiveText::commit(std::int64_t to) {
  settledText.reset();
  committedText = typedText;
  commitAudio(to, typedText);
}

void DictationController::LiveText::settle(Wanted wanted, std::int64_t to) {
  // What the window holds of the audio's text and the text hears otherwise is told, as at any
  // commit.
  if (wanted.held) keepDifferences(wanted.held->differences);
  settledText = std::move(wanted.text);
  commitAudio(to, *settledText);
}

void DictationController::LiveText::commitAudio(std::int64_t to, const std::string& text) {
  committedSampleCount = to;
  typedSampleCount = to;
  typedSampleText = text;
  foldKeptDifferences();
  heldText.clear();
  previousWanted.clear();
}

void DictationController::LiveText::settledTextReached() {
  if (!settledText || !typedText.starts_with(*settledText)) return;
  committedText = *std::exchange(settledText, std::nullopt);
  typedSampleCount = committedSampleCount;
  typedSampleText = committedText;
}

DictationController& DictationController::shared() {
  // Never destroyed, like the other app singletons.
  static DictationController* const instance =
      std::make_unique<DictationController>(Dependencies{}).release();
  return *instance;
}

DictationController::DictationController(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
  if (deps_.state == nullptr) deps_.state = &AppState::shared();
  if (deps_.preferences == nullptr) deps_.preferences = &Preferences::shared();
  if (!deps_.service) deps_.service = TranscriptionService::shared();
  if (!deps_.recorder) deps_.recorder = std::make_shared<internal::AppRecorder>();
  if (!deps_.typist) deps_.typist = std::make_shared<internal::AppTypist>();
  if (!deps_.indicator) deps_.indicator = std::make_shared<internal::AppIndicator>();
  if (!deps_.focus) deps_.focus = std::make_shared<internal::AppFocus>();
  if (!deps_.frontApplicationClass) deps_.frontApplicationClass = internal::frontApplicationClass;
  if (!deps_.copyToClipboard) deps_.copyToClipboard = internal::copyToClipboard;
  if (!deps_.mainThread) deps_.mainThread = mainThreadExecutor();
  if (!deps_.print) deps_.print = printLine;
  if (!deps_.now) deps_.now = std::chrono::steady_clock::now;
}

DictationController::~DictationController() {
  // Stop everything first, then join: a thread waiting for the main thread gives up once
  // stopped, and a transcription in progress finishes on its own.
  if (starting_) deps_.recorder->cancelStart();
  liveLoop_.thread.request_stop();
  for (LoopHandle& loop : abortedLoops_) loop.thread.request_stop();
  finalTask_.request_stop();
  if (finalTask_.joinable()) finalTask_.join();
  if (liveLoop_.thread.joinable()) liveLoop_.thread.join();
  for (LoopHandle& loop : abortedLoops_) {
    if (loop.thread.joinable()) loop.thread.join();
  }
}

void DictationController::toggle() {
  if (deps_.state->isRecording.get()) {
    stopRecording();
  } else if (!giveUpStart()) {
    startRecording();
  }
}

void DictationController::startRecording() {
  if (!deps_.state->modelState.get().isReady()) {
    deps_.print(notReadyLine(deps_.state->modelState.get()));
    return;
  }
  if (isBusy() || starting_) return;
  bool started = false;
  try {
    started = deps_.recorder->beginRecording(
        [this] { startWaits(); },
        [this](std::exception_ptr error) { startEnded(std::move(error)); });
  } catch (const std::exception& error) {
    reportStartError(error);
    return;
  }
  if (started) {
    recordingStarted();
  } else {
    starting_ = true;
  }
}

void DictationController::startWaits() {
  if (!starting_) return;
  deps_.print("[Quillo] Waiting for the sound server to start recording");
  deps_.indicator->showWaitingForMicrophone();
  deps_.state->isWaitingForMicrophone.set(true);
}

void DictationController::startEnded(std::exception_ptr error) {
  if (!starting_) return;
  endStart();
  if (!error) {
    recordingStarted();
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    reportStartError(e);
  } catch (...) {
    reportStartError(std::runtime_error("unknown error"));
  }
}

void DictationController::endStart() {
  starting_ = false;
  if (deps_.state->isWaitingForMicrophone.get()) deps_.state->isWaitingForMicrophone.set(false);
}

bool DictationController::giveUpStart() {
  if (!starting_) return false;
  deps_.recorder->cancelStart();
  endStart();
  deps_.indicator->hide();
  deps_.print("[Quillo] Recording not started: the wait for the sound server was given up");
  return true;
}

void DictationController::reportStartError(const std::exception& error) {
  const std::string text = internal::recordingErrorText(error);
  deps_.print("[Quillo] Recording error: " + text);
  deps_.indicator->showRecordingError();
  deps_.state->recordingError.set(text);
}

void DictationController::recordingStarted() {
  // The menu says so only while nothing has recorded since.
  if (!deps_.state->recordingError.get().empty()) deps_.state->recordingError.set({});
  const Preferences::TranscriptionMode mode = deps_.preferences->mode();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = dictation_.id + 1;
    dictation_ = Dictation{};
    dictation_.id = id;
    dictation_.mode = mode;
    dictation_.startedAt = deps_.now();
  }
  if (mode == Preferences::TranscriptionMode::live) {
    // The window the user dictates into is the one in front as the recording starts: when the
    // microphone's start ended (a moment after the press, or later with a slow sound server).
    deps_.focus->mark();
    std::lock_guard lock(mutex_);
    dictation_.marked = true;
  }
  deps_.state->isRecording.set(true);
  deps_.indicator->show();

  if (mode == Preferences::TranscriptionMode::live) {
    // Loops of aborted dictations that have ended are joined at no cost.
    std::erase_if(abortedLoops_, [](const LoopHandle& loop) { return loop.done->load(); });
    abortedLoops_.push_back(stopLiveLoop());
    auto done = std::make_shared<std::atomic<bool>>(false);
    liveLoop_ = LoopHandle{done, std::jthread([this, id, done](std::stop_token stop) {
                             liveLoop(stop, id);
                             done->store(true);
                           })};
  }
  deps_.print("[Quillo] Recording started (" + std::string(title(mode)) + ")");
}

void DictationController::stopRecording() {
  LoopHandle loop = stopLiveLoop();
  // The mode it started in: live text already typed must not be typed again by a batch ending.
  Preferences::TranscriptionMode mode = Preferences::TranscriptionMode::live;
  std::chrono::steady_clock::time_point startedAt;
  {
    std::lock_guard lock(mutex_);
    mode = dictation_.mode;
    startedAt = dictation_.startedAt;
  }
  // Stop first: the recorder's last samples arrive when its filter is drained at the stop.
  deps_.recorder->stopRecording();
  // A live pass of a stopped dictation commits nothing, so the count is final.
  const std::int64_t from =
      mode == Preferences::TranscriptionMode::batch ? 0 : committedSampleCount();
  std::vector<float> samples = deps_.recorder->getSamples(from);
  deps_.state->isRecording.set(false);
  deps_.print("[Quillo] Recording stopped");

  const bool transcribe = static_cast<std::int64_t>(samples.size()) >= kMinimumSamples;
  // Text the passes settled while another client held the keyboard still waits for it, as a
  // final text does.
  const bool settledWaits = settledTextWaits();
  // Live text typed before the stop may still want its Return: the dictation is busy until
  // that is settled, so that the Return cannot land in the next one.
  if (!transcribe && !settledWaits && !(deps_.preferences->autoSubmit() && hadText())) {
    if (from == 0 && deps_.now() - startedAt >= kStalledMicrophoneAfter) {
      deps_.print(internal::noSpeechLine(deps_.recorder->inputDeviceName()));
      deps_.indicator->showNoSpeech();
    } else {
      reportUnfinished();  // words a live pass could not type, if any
    }
    deps_.recorder->cleanup();
    deps_.focus->release();
    endWithoutFinal(std::move(loop));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    dictation_.isBusy = true;
  }
  deps_.state->isProcessing.set(true);
  deps_.indicator->showProcessing();
  // The previous final task has handed back everything but its own ending.
  if (finalTask_.joinable()) finalTask_.join();
  if (!transcribe && !settledWaits) {
    endWithoutFinal(std::move(loop));
    finalTask_ = std::jthread([this](std::stop_token stop) {
      submitIfDue(stop, Outcome::typed);
      finishDictation(stop, false);
    });
    return;
  }
  finalTask_ = std::jthread([this, samples = std::move(samples), from, mode,
                             loop = std::move(loop)](std::stop_token stop) mutable {
    finalTranscription(stop, std::move(samples), from, mode, std::move(loop));
  });
}

void DictationController::stopRecordingIfActive() {
  if (giveUpStart()) return;
  if (!deps_.state->isRecording.get()) return;
  endWithoutFinal(stopLiveLoop());
  deps_.recorder->stopRecording();
  deps_.recorder->cleanup();
  deps_.state->isRecording.set(false);
  // Text settled while another client held the keyboard would be in the window without the
  // grab: it goes to the clipboard, and is told, as at the end of a dictation.
  if (settledTextWaits()) {
    keepUntyped(wantedText(""), Cause::grab);
    reportUnfinished();
  } else {
    deps_.indicator->hide();
  }
  deps_.focus->release();
  // The typed text stays in the window; the dictation's own account of it ends here.
  std::lock_guard lock(mutex_);
  dictation_.live = {};
  dictation_.isBusy = false;
}

void DictationController::endWithoutFinal(LoopHandle loop) {
  if (!loop.thread.joinable()) {
    abortedLoops_.push_back(std::move(loop));
    return;
  }
  // The engine is idle until the next dictation once the loop is done (a pass still inside it
  // finishes first); joined off the main thread.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread ending([this, loop = std::move(loop), done]() mutable {
    loop.thread.join();
    deps_.service->releaseKeptMemory();
    done->store(true);
  });
  abortedLoops_.push_back(LoopHandle{done, std::move(ending)});
}

DictationController::LoopHandle DictationController::stopLiveLoop() {
  liveLoop_.thread.request_stop();
  LoopHandle loop = std::move(liveLoop_);
  liveLoop_ = LoopHandle{};
  if (!loop.done) loop.done = std::make_shared<std::atomic<bool>>(true);
  return loop;
}

void DictationController::finalTranscription(std::stop_token stop, std::vector<float> samples,
                                             std::int64_t from, Preferences::TranscriptionMode mode,
                                             LoopHandle liveLoop) {
  // A live pass still inside the engine finishes first (its result is dropped).
  if (liveLoop.thread.joinable()) liveLoop.thread.join();
  // All of the dictation's audio, and at or below the level the service transcribes.
  const bool silent = from == 0 && rootMeanSquare(samples.data(), samples.size()) <= kSilenceFloor;
  const FinalText result = mode == Preferences::TranscriptionMode::batch
                               ? typeFinalBatch(stop, samples)
                               : typeFinalLive(stop, std::move(samples), from);
  submitIfDue(stop, result.outcome);
  finishDictation(stop, silent);
  // The engine is idle until the next dictation.
  deps_.service->releaseKeptMemory();
}

DictationController::Outcome DictationController::onMainUntilNotGrabbed(
    const std::function<Outcome()>& attempt, const std::stop_token& stop) {
  const auto giveUp = std::chrono::steady_clock::now() + deps_.timing.grabWait;
  auto result = std::make_shared<Outcome>(Outcome::typed);
  for (;;) {
    onMain([result, attempt] { *result = attempt(); }, stop);
    if (stop.stop_requested() || *result != Outcome::paused ||
        std::chrono::steady_clock::now() >= giveUp) {
      return *result;
    }
    internal::sleepFor(deps_.timing.grabPoll, stop);
  }
}

DictationController::FinalText DictationController::typeFinalBatch(
    const std::stop_token& stop, const std::vector<float>& samples) {
  FinalText result;
  if (stop.stop_requested()) return result;
  result.text = deps_.service->transcribe(samples);
  if (!result.text) return result;
  const auto text = std::make_shared<const std::string>(*result.text);
  // Typed into the window in front now; an auto-submit Return may go there too.
  onMain(
      [this] {
        deps_.focus->mark();
        std::lock_guard lock(mutex_);
        dictation_.marked = true;
      },
      stop);
  auto next = std::make_shared<std::size_t>(0);
  result.outcome =
      onMainUntilNotGrabbed([this, text, next] { return typeBatch(*text, *next); }, stop);
  if (result.outcome != Outcome::typed) {
    const Cause cause = causeOf(result.outcome);
    onMain(
        [this, text, next, cause] {
          keepUntypedRest(std::string_view(*text).substr(std::min(*next, text->size())), cause);
        },
        stop);
  }
  return result;
}

DictationController::FinalText DictationController::typeFinalLive(const std::stop_token& stop,
                                                                  std::vector<float> samples,
                                                                  std::int64_t from) {
  FinalText result;
  for (int pass = 0; pass < internal::kMostFinalPasses && !stop.stop_requested(); ++pass) {
    // Too little audio is not transcribed; text settled before still goes out.
    if (static_cast<std::int64_t>(samples.size()) >= kMinimumSamples) {
      result.text = deps_.service->transcribe(samples);
    }
    const std::int64_t to = from + static_cast<std::int64_t>(samples.size());
    result.outcome = onMainUntilNotGrabbed(
        [this, text = result.text, from, to] { return applyPass(text, from, to, true); }, stop);
    if (stop.stop_requested()) break;
    if (result.outcome == Outcome::dropped) {
      // The audio after the text that was frozen meanwhile is transcribed again.
      from = committedSampleCount();
      samples = deps_.recorder->getSamples(from);
      result.text.reset();
      if (samples.empty()) break;
      continue;
    }
    if (result.outcome != Outcome::typed) {
      const Cause cause = causeOf(result.outcome);
      onMain(
          [this, text = result.text, cause] {
            if (text || settledTextWaits()) keepUntyped(wantedText(text.value_or("")), cause);
          },
          stop);
    }
    break;
  }
  return result;
}

void DictationController::submitIfDue(const std::stop_token& stop, Outcome finalOutcome) {
  if (!deps_.preferences->autoSubmit()) return;
  // A dictation that typed nothing (silence) has no line to run.
  if (!hadText()) return;
  const std::optional<std::string> front = deps_.frontApplicationClass();
  if (!front || !isTerminalClass(*front)) return;
  if (finalOutcome == Outcome::typed) {
    autoSubmit(stop);
  } else {
    onMain(
        [this, finalOutcome] {
          const std::string_view ruledOut = returnRuledOut(finalOutcome);
          withholdReturn(ruledOut.empty() ? internal::kNotAllInOneWindow : ruledOut);
        },
        stop);
  }
}

std::string_view DictationController::returnRuledOut(Outcome outcome) const {
  std::lock_guard lock(mutex_);
  if (dictation_.moved || !dictation_.untypedText.empty() || outcome == Outcome::paused ||
      outcome == Outcome::away) {
    return internal::kNotAllInOneWindow;
  }
  if (outcome == Outcome::kept || !dictation_.live.keptDifferences.empty() ||
      !dictation_.live.kept.empty() || !dictation_.correction.replaced.empty()) {
    return internal::kCorrectionNotMade;
  }
  return {};
}

bool DictationController::hadText() const {
  std::lock_guard lock(mutex_);
  return !dictation_.live.typedText.empty() || !dictation_.live.frozenText.empty() ||
         !dictation_.untypedText.empty() ||
         (dictation_.live.settledText && !dictation_.live.settledText->empty());
}

void DictationController::withholdReturn(std::string_view line) {
  deps_.print(std::string(line) + std::string(internal::kReturnWithheld));
  std::lock_guard lock(mutex_);
  dictation_.returnWithheld = true;
}

void DictationController::finishDictation(const std::stop_token& stop, bool silent) {
  // The buffer is emptied before the app is idle again, so it cannot empty a new recording.
  onMain(
      [this, silent] {
        if (silent) {
          deps_.print(internal::noSpeechLine(deps_.recorder->inputDeviceName()));
          deps_.indicator->showNoSpeech();
        } else {
          reportUnfinished();
        }
        deps_.state->isProcessing.set(false);
        deps_.recorder->cleanup();
        deps_.focus->release();
        std::lock_guard lock(mutex_);
        dictation_.isBusy = false;
      },
      stop);
}

void DictationController::autoSubmit(const std::stop_token& stop) {
  internal::sleepFor(deps_.timing.submitDelay, stop);
  // Return runs the line: only in the window that got the whole text with no move, never in
  // one the user went to meanwhile, whose own line it would run.
  const auto giveUp = std::chrono::steady_clock::now() + deps_.timing.grabWait;
  auto pressed = std::make_shared<std::optional<bool>>();
  // Why not, when it was not pressed: the grab lasted, unless something else ruled it out.
  auto why = std::make_shared<std::string_view>(internal::kGrabCause);
  while (!stop.stop_requested()) {
    onMain(
        [this, pressed, why] {
          // Nor after text the window keeps where the passes heard it otherwise.
          if (const std::string_view ruledOut = returnRuledOut(Outcome::typed); !ruledOut.empty()) {
            *why = ruledOut;
            *pressed = false;
            return;
          }
          if (deps_.focus->check().route == Focus::Route::grabbed) return;  // wait for the end
          *pressed = deps_.typist->pressEnter([this] {
            const Focus::State state = deps_.focus->check();
            return state.route == Focus::Route::marked && state.moves == 0;
          });
          // The keys would have gone elsewhere, or the caret moved.
          if (!**pressed) *why = internal::kNotAllInOneWindow;
        },
        stop);
    if (*pressed || std::chrono::steady_clock::now() >= giveUp) break;
    internal::sleepFor(deps_.timing.grabPoll, stop);
  }
  if (!stop.stop_requested() && !pressed->value_or(false)) {
    onMain([this, why] { withholdReturn(*why); }, stop);
  }
}

void DictationController::reportUnfinished() {
  std::string untyped;
  Cause cause = Cause::focus;
  MissingText correction;
  Cause correctionCause = Cause::focus;
  std::vector<LiveText::Kept> kept;
  bool returnWithheld = false;
  {
    std::lock_guard lock(mutex_);
    dictation_.live.foldKeptDifferences();
    untyped = dictation_.untypedText;
    cause = dictation_.untypedCause;
    correction = dictation_.correction;
    correctionCause = dictation_.correctionCause;
    kept = dictation_.live.kept;
    returnWithheld = dictation_.returnWithheld;
  }
  const std::int64_t untypedWords = wordCount(untyped);
  const bool uncorrected = !correction.replaced.empty();
  // Kept where the user can paste them: the words never typed, then the corrected text; then
  // each place the window keeps otherwise, corrected, on a line of its own.
  // Never an empty text: the clipboard keeps what the user put there.
  std::vector<std::string> pieces;
  if (untypedWords > 0 || uncorrected) {
    std::string first = joinChunks(
        untypedWords > 0 ? std::string_view(untyped) : std::string_view(), correction.text);
    if (!first.empty()) pieces.push_back(std::move(first));
  }
  const bool firstOnClipboard = !pieces.empty();
  for (const LiveText::Kept& place : kept) {
    if (!place.difference.text.empty()) pieces.push_back(place.difference.text);
  }
  if (!pieces.empty()) {
    std::string clipboard;
    for (const std::string& piece : pieces) clipboard += (clipboard.empty() ? "" : "\n") + piece;
    deps_.copyToClipboard(clipboard);
  }
  // Each line says where its text is when several are on the clipboard together.
  std::size_t line = 0;
  const std::string firstWhere =
      firstOnClipboard ? internal::clipboardLine(++line, pieces.size()) : std::string();
  // The corrected text's own words never typed count with the others.
  const std::int64_t words = untypedWords + correction.untypedWords;
  if (words > 0) deps_.print(internal::untypedLine(words, causeLine(cause), firstWhere));
  if (uncorrected) {
    deps_.print(
        internal::uncorrectedLine(correction.replaced, causeLine(correctionCause), firstWhere));
  }
  for (const LiveText::Kept& place : kept) {
    const std::string where = place.difference.text.empty()
                                  ? std::string()
                                  : internal::clipboardLine(++line, pieces.size());
    deps_.print(internal::keptLine(place.difference, causeLine(place.cause), where));
  }
  const bool notMade = uncorrected || !kept.empty();
  if (words == 0 && !notMade && !returnWithheld) {
    deps_.indicator->hide();
    return;
  }
  deps_.indicator->showUnfinished(words, notMade, returnWithheld);
}

void DictationController::keepUntyped(const std::string& wanted, Cause cause) {
  MissingText missing = missingText(typedText(), wanted);
  if (missing.replaced.empty()) return keepUntypedRest(missing.text, cause);
  // Words the window holds are not words missing: they are to be replaced. Words the
  // correction carries past the window's end are.
  std::lock_guard lock(mutex_);
  if (missing.untypedWords > 0) dictation_.untypedCause = cause;
  dictation_.correction = std::move(missing);
  dictation_.correctionCause = cause;
}

void DictationController::keepUntypedRest(std::string_view rest, Cause cause) {
  if (wordCount(rest) == 0) return;
  std::lock_guard lock(mutex_);
  dictation_.untypedText = joinChunks(dictation_.untypedText, rest);
  dictation_.untypedCause = cause;
}

void DictationController::liveLoop(std::stop_token stop, std::uint64_t id) {
  const Timing& timing = deps_.timing;
  bool wasSpeaking = false;  // speech on the previous transcribing pass
  // The pass after the speech, while its keys wait (another client holds the keyboard, or a
  // click is not yet known to be elsewhere, or a key stopped short), and how far the audio after
  // it has been listened to. While no speech comes, a new pass would hear what it heard: its
  // text is tried again, not transcribed again, so a long grab costs no engine time.
  // Text settled while another client holds the keyboard is tried as often, and the audio after
  // it is listened to as a held pass's is.
  std::optional<LivePass> held;
  std::int64_t heardTo = 0;
  // A pass settled its text while keys waited: the audio after it is listened to until the
  // text is out, and once more then.
  bool listening = false;
  internal::sleepFor(timing.firstWait, stop);
  while (!stop.stop_requested()) {
    if (!deps_.state->isRecording.get()) {
      internal::sleepFor(timing.idleWait, stop);
      continue;
    }
    // Settled text goes out before any later text, once the grab has ended (or the focus is
    // back).
    bool keysWait = false;
    if (settledTextWaits()) {
      const std::int64_t at = committedSampleCount();
      keysWait = applyLivePass(id, stop, LivePass{std::nullopt, at, at, false}) == Outcome::paused;
    }
    const std::chrono::milliseconds quietWait = keysWait ? timing.grabPoll : timing.shortWait;
    const std::int64_t count = deps_.recorder->getSampleCount();
    const std::int64_t committed = committedSampleCount();
    const std::int64_t fresh = count - committed;
    if (fresh < kMinimumSamples) {
      internal::sleepFor(quietWait, stop);
      continue;
    }
    const std::vector<float> window =
        deps_.recorder->getSamples(std::max<std::int64_t>(count - kSpeechWindowSamples, 0));
    const bool speaking =
        !window.empty() && rootMeanSquare(window.data(), window.size()) > kSilenceRmsThreshold;
    // Words said while the last pass ran are transcribed, though the latest samples are quiet
    // (and the pass commits them, the speech having ended).
    bool heardMeanwhile = false;
    if (listening) {
      heardMeanwhile = heardSpeech(std::max(heardTo, committed), count);
      heardTo = count;
      listening = keysWait;
    }
    if (held) {
      const bool heard = speaking || heardSpeech(heardTo, count);
      heardTo = count;
      if (!heard) {
        const Outcome outcome = applyLivePass(id, stop, *held);
        if (outcome == Outcome::paused) {
          internal::sleepFor(timing.grabPoll, stop);
          continue;
        }
        held.reset();
        // Its text covers audio whose text a move froze meanwhile: the audio after that is
        // transcribed, though the speech has ended.
        wasSpeaking = outcome == Outcome::dropped;
        internal::sleepFor(timing.passWait, stop);
        continue;
      }
      // Words came after it: the next pass hears them with its audio.
      held.reset();
      wasSpeaking = true;
    }
    if (!speaking && !wasSpeaking && !heardMeanwhile) {
      internal::sleepFor(quietWait, stop);
      continue;
    }
    // Commit at the first pass after speech ended, or when the uncommitted audio grows too
    // long; audio that arrived during the pass (past `count`) stays uncommitted.
    LivePass pass{deps_.service->transcribe(deps_.recorder->getSamples(committed)), committed,
                  count, !speaking || fresh > kMaxUncommittedSamples};
    const Outcome outcome = applyLivePass(id, stop, pass);
    if (outcome == Outcome::waits) {
      heardTo = count;
      listening = true;
    }
    // A pass whose keys were withheld, or whose text a move dropped, leaves words untyped: they
    // go out before the stop, though the speech has ended.
    const bool withheld = outcome == Outcome::paused;
    if (withheld && !speaking) {
      held = std::move(pass);
      heardTo = count;
    }
    wasSpeaking = speaking || withheld || outcome == Outcome::dropped;
    internal::sleepFor(timing.passWait, stop);
  }
}

DictationController::Outcome DictationController::applyLivePass(std::uint64_t id,
                                                                const std::stop_token& stop,
                                                                const LivePass& pass) {
  auto outcome = std::make_shared<std::atomic<Outcome>>(Outcome::typed);
  // By value: once the dictation stops, the loop stops waiting and the job may run later.
  onMain(
      [this, id, stop, pass, outcome] {
        if (!isCurrentPass(id, stop)) return;
        // A committing pass has settled its text: all of it is typed.
        const Outcome applied = applyPass(pass.text, pass.from, pass.to, pass.commit);
        outcome->store(applied);
        // Another client holds the keyboard: the pass commits as it would without the grab, and
        // its text waits for the grab to end.
        if (pass.commit && applied == Outcome::paused &&
            deps_.focus->check().route == Focus::Route::grabbed) {
          settleWhileGrabbed(pass);
          outcome->store(Outcome::waits);
          return;
        }
        // A pass whose text the window does not hold commits nothing; one whose text cannot
        // go anywhere (the focus is elsewhere) commits its audio, and the text is kept for
        // the clipboard.
        if (!pass.commit || (applied != Outcome::typed && applied != Outcome::away)) return;
        if (applied == Outcome::away && (pass.text || settledTextWaits())) {
          keepUntyped(wantedText(pass.text.value_or("")), Cause::focus);
        }
        std::lock_guard lock(mutex_);
        dictation_.live.commit(pass.to);
      },
      stop);
  return outcome->load();
}

void DictationController::settleWhileGrabbed(const LivePass& pass) {
  std::lock_guard lock(mutex_);
  dictation_.live.settle(dictation_.live.wantedFor(pass.text.value_or("")), pass.to);
}

bool DictationController::settledTextWaits() const {
  std::lock_guard lock(mutex_);
  return dictation_.live.settledText.has_value();
}

bool DictationController::heardSpeech(std::int64_t from, std::int64_t to) const {
  constexpr auto kWindow = static_cast<std::size_t>(kSpeechWindowSamples);
  // Windows from `from` on, the last one ending at `to`; at least one window's length.
  const std::int64_t begin = std::max<std::int64_t>(std::min(from, to - kSpeechWindowSamples), 0);
  std::vector<float> samples = deps_.recorder->getSamples(begin);
  samples.resize(
      std::min(samples.size(), static_cast<std::size_t>(std::max<std::int64_t>(to - begin, 0))));
  for (std::size_t end = std::min(samples.size(), kWindow); end > 0;
       end = end == samples.size() ? 0 : std::min(end + kWindow, samples.size())) {
    const std::size_t start = end > kWindow ? end - kWindow : 0;
    if (rootMeanSquare(samples.data() + start, end - start) > kSilenceRmsThreshold) return true;
  }
  return false;
}

DictationController::Cause DictationController::causeOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::paused:
    case Outcome::waits:
      return Cause::grab;
    case Outcome::kept:
      return Cause::character;
    default:
      return Cause::focus;
  }
}

std::string_view DictationController::causeLine(Cause cause) {
  switch (cause) {
    case Cause::grab:
      return internal::kGrabCause;
    case Cause::character:
      return internal::kCharacterCause;
    case Cause::caret:
      return internal::kCaretCause;
    case Cause::focus:
      break;
  }
  return internal::kFocusMovedCause;
}

bool DictationController::isCurrentPass(std::uint64_t id, const std::stop_token& stop) const {
  std::lock_guard lock(mutex_);
  return !stop.stop_requested() && dictation_.id == id;
}

void DictationController::onMain(std::function<void()> job, const std::stop_token& stop) {
  struct Completion {
    std::mutex mutex;
    std::condition_variable_any done;
    bool finished = false;
  };
  auto completion = std::make_shared<Completion>();
  deps_.mainThread->post([completion, job = std::move(job)] {
    job();
    std::lock_guard lock(completion->mutex);
    completion->finished = true;
    completion->done.notify_all();
  });
  std::unique_lock lock(completion->mutex);
  completion->done.wait(lock, stop, [&] { return completion->finished; });
}

void DictationController::freezeIfMoved(const Focus::State& state) {
  {
    std::lock_guard lock(mutex_);
    const bool moved = state.moves != dictation_.movesSeen;
    dictation_.movesSeen = state.moves;
    if (!dictation_.live.typedText.empty()) dictation_.typedSinceMoveTold = true;
    if (!moved && state.route != Focus::Route::elsewhere) return;
    dictation_.moved = true;
    if (dictation_.live.typedText.empty()) {
      // The window holds nothing this dictation typed: no text yet, or a correction had deleted
      // all of it and not typed the new text when the caret moved. There is nothing to freeze,
      // and the audio stays uncommitted: its text, which is not in the window, goes at the
      // caret once keys reach it, and later corrections reach no further back than that.
      // A move after text the window held is told all the same: the user's click or key ends
      // the corrections of that text (and rules out the auto-submit Return) whatever the window
      // held at that instant, which the user cannot tell. One before any text, or one more
      // while the focus is away after a move told (the user's keys in another window), concerns
      // no text of the dictation's and is not told.
      if (!moved || !dictation_.typedSinceMoveTold) return;
    } else {
      // What was typed is the user's now. When it is the whole text of the audio up to
      // typedSampleCount, it is frozen with that audio, and later text goes on from nothing at
      // the caret. Else a correction the move cut short left part of the text before it and part
      // of the new one, or a pass typed its words only up to one that waits to be settled:
      // freezing the typed text with any count would lose words or type some twice, so no audio
      // is frozen: the audio since the last commit is transcribed again, and its text goes at
      // the caret without what the window holds of it already.
      // Text settled while keys waited is the text of committed audio: what the window lacks of
      // it goes at the caret.
      const bool withAudio = !dictation_.live.settledText &&
                             dictation_.live.typedText == dictation_.live.typedSampleText;
      if (withAudio) {
        dictation_.live.committedSampleCount =
            std::max(dictation_.live.committedSampleCount, dictation_.live.typedSampleCount);
      } else {
        dictation_.live.heldByMove = true;
      }
      dictation_.live.hold(dictation_.live.typedText.size(), dictation_.live.typedWhole);
      if (withAudio) {
        dictation_.live.foldKeptDifferences();
        dictation_.live.heldText.clear();
      }
    }
    dictation_.typedSinceMoveTold = false;
  }
  deps_.print(internal::kCaretMovedLine);
}

DictationController::Wanted DictationController::wantedFor(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return dictation_.live.wantedFor(text);
}

std::string DictationController::passPart(const std::string& wanted, bool settled) const {
  if (settled) return wanted;
  std::string typed, previous;
  std::size_t committed = 0;
  {
    std::lock_guard lock(mutex_);
    typed = dictation_.live.typedText;
    previous = dictation_.live.previousWanted;
    // Settled text goes out whole.
    committed = dictation_.live.settledText ? dictation_.live.settledText->size()
                                            : dictation_.live.committedText.size();
  }
  // Words with characters a BackSpace may take apart wait until two passes agree on them, or
  // until the passes settle them: a later pass may correct them, which no key could do exactly.
  const std::string_view free = settledPart(typed, wanted, committed);
  const std::string_view agreed = agreedPart(previous, wanted);
  return std::string(agreed.size() > free.size() ? agreed : free);
}

void DictationController::keepTyped(const std::string& part) {
  std::lock_guard lock(mutex_);
  const std::size_t end = keptEnd(dictation_.live.typedText, part);
  if (end == 0) return;
  dictation_.live.hold(end, true);
}

KeepGoing DictationController::keysReachWindow() {
  return [this] {
    const Focus::State state = deps_.focus->check();
    std::lock_guard lock(mutex_);
    return state.route == Focus::Route::marked && state.moves == dictation_.movesSeen;
  };
}

DictationController::Outcome DictationController::applyPass(const std::optional<std::string>& text,
                                                            std::int64_t from, std::int64_t to,
                                                            bool settled) {
  const Focus::State state = deps_.focus->check();
  freezeIfMoved(state);
  // Text of audio whose text was frozen meanwhile would repeat it.
  if (from != committedSampleCount()) return Outcome::dropped;
  // Settled text that waits goes out first, also with no text of this pass's.
  if ((!text || text->empty()) && !settledTextWaits()) return Outcome::typed;
  if (state.route == Focus::Route::elsewhere) return Outcome::away;
  if (state.route == Focus::Route::grabbed) return Outcome::paused;
  const std::string heard = text.value_or("");
  Wanted wanted = wantedFor(heard);
  std::string part = passPart(wanted.text, settled);
  Outcome outcome = correctTo(part);
  if (outcome == Outcome::kept) {
    // A word typed once the passes agreed on it is heard otherwise now: it stays as typed, as a
    // move leaves what the window holds, and the pass goes on after it.
    keepTyped(part);
    wanted = wantedFor(heard);
    part = passPart(wanted.text, settled);
    outcome = correctTo(part);
  }
  std::lock_guard lock(mutex_);
  dictation_.live.previousWanted = wanted.text;
  if (outcome == Outcome::kept) return outcome;
  // What the window holds and this text hears otherwise (the held text is as it was when
  // `wanted` was made: only keepTyped() changes it, and it comes before).
  if (wanted.held && outcome == Outcome::typed) {
    dictation_.live.keptDifferences = std::move(wanted.held->differences);
  }
  if (outcome != Outcome::typed) return outcome;
  // The settled text has reached the window: it is the committed text now.
  dictation_.live.settledTextReached();
  // The window holds the text of the audio up to `to` only when it holds all of it.
  if (part.size() == wanted.text.size()) {
    dictation_.live.typedSampleCount = to;
    dictation_.live.typedSampleText = dictation_.live.typedText;
  }
  return Outcome::typed;
}

DictationController::Outcome DictationController::typeBatch(const std::string& text,
                                                            std::size_t& from) {
  const Focus::State state = deps_.focus->check();
  {
    std::lock_guard lock(mutex_);
    if (state.moves != dictation_.movesSeen) dictation_.moved = true;
    dictation_.movesSeen = state.moves;
  }
  if (state.route == Focus::Route::elsewhere) return Outcome::away;
  if (state.route == Focus::Route::grabbed) return Outcome::paused;
  // Batch text is never corrected, so a click on the way moves nothing typed: keys stop only
  // where they would not reach the window.
  const KeepGoing reaches = [this] { return deps_.focus->check().route == Focus::Route::marked; };
  // The typist asks once before each character: the characters allowed are the ones it took.
  const std::string_view rest = std::string_view(text).substr(std::min(from, text.size()));
  std::size_t allowed = 0;
  bool refused = false;
  const std::string typed = deps_.typist->typeText(rest, [&] {
    refused = !reaches();
    if (!refused) ++allowed;
    return !refused;
  });
  const std::vector<std::string_view> characters = base::graphemes(rest);
  if (allowed >= characters.size()) {
    from = text.size();
  } else {
    from += static_cast<std::size_t>(characters[allowed].data() - rest.data());
  }
  const Focus::State now = deps_.focus->check();
  std::lock_guard lock(mutex_);
  dictation_.live.typedText += typed;
  if (now.moves != dictation_.movesSeen) dictation_.moved = true;
  if (!refused) return Outcome::typed;
  return now.route == Focus::Route::elsewhere ? Outcome::away : Outcome::paused;
}

bool DictationController::applyTranscriptionUpdate(const std::string& text) {
  if (text.empty()) return true;
  return correctTo(text) == Outcome::typed;
}

DictationController::Outcome DictationController::correctTo(const std::string& text) {
  if (text.empty() && typedText().empty()) return Outcome::typed;
  bool needsMark = false;
  {
    std::lock_guard lock(mutex_);
    needsMark = !dictation_.marked;
    dictation_.marked = true;
  }
  if (needsMark) deps_.focus->mark();
  const std::string typed = typedText();
  // Every key asks first: once the keys would not reach the window holding the text, or its
  // caret may have moved, no key goes out.
  bool reaching = true;
  const KeepGoing reaches = keysReachWindow();
  const KeepGoing keepGoing = [&] {
    reaching = reaching && reaches();
    return reaching;
  };
  // What the window holds afterwards: the characters the deletes left, then what was typed.
  std::string reached;
  // What the deletes were to take and left, when they stopped partway.
  TextSpan leftover;
  if (typed.empty()) {
    reached = deps_.typist->typeText(text, keepGoing);
  } else {
    const TextCorrection correction = textCorrection(typed, text);
    if (correction.deletions == 0 && correction.insertion.empty()) return Outcome::typed;
    // A window's BackSpace takes one scalar of a character of several, or the whole, as the
    // window chooses: no count of deletes is right for both, so none goes out.
    if (!deletesExactly(typed, correction.deletions)) return Outcome::kept;
    std::int64_t deleted = 0;
    if (correction.deletions > 0) {
      // The window shows the deleted words without their correction no longer than the keys take.
      if (!correction.insertion.empty()) deps_.typist->prepare(correction.insertion);
      deleted = deps_.typist->deleteCharacters(correction.deletions, keepGoing);
    }
    reached = withoutLastCharacters(typed, deleted);
    if (deleted > 0 && deleted < correction.deletions) {
      leftover = {withoutLastCharacters(typed, correction.deletions).size(), reached.size()};
    }
    if (!correction.insertion.empty()) {
      reached += deps_.typist->typeText(correction.insertion, keepGoing);
    }
  }
  std::lock_guard lock(mutex_);
  dictation_.live.typedText = std::move(reached);
  dictation_.live.typedWhole = reaching;
  dictation_.live.typedLeftover = leftover;
  return reaching ? Outcome::typed : Outcome::paused;
}

bool DictationController::isBusy() const {
  std::lock_guard lock(mutex_);
  return dictation_.isBusy;
}

std::string DictationController::typedText() const {
  std::lock_guard lock(mutex_);
  return dictation_.live.typedText;
}

std::string DictationController::committedText() const {
  std::lock_guard lock(mutex_);
  return dictation_.live.committedText;
}

std::int64_t DictationController::committedSampleCount() const {
  std::lock_guard lock(mutex_);
  return dictation_.live.committedSampleCount;
}

}  // namespace quillo

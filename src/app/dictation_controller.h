#pragma once
// One dictation, from a press of the shortcut to the next: the first press starts recording,
// the second stops it, and the audio's text is typed into the front application. In batch mode
// the whole recording is transcribed after the stop; in live mode a loop beside the recording
// types text while the user speaks, correcting it in place, and freezes ("commits") it with
// its audio at a pause or past 30 seconds, so the stop only transcribes what is uncommitted.
//
//   idle --start--> recording --stop--> processing --final text typed, Return settled--> idle
//                       \--stop (under 8000 samples, no Return due) or abort--> idle
//
// Processing transcribes 8000 samples or more; with fewer it only settles the Return.
//
// Threads: start, stop, abort and every change of the typed text, of the dictation's fields
// and of AppState happen on the main thread. The live loop and the final transcription run on
// threads of their own and hop to the main thread for those changes. Each dictation has an id;
// a live pass that is still inside the engine when its dictation stops or is aborted never
// types or commits afterwards, and the final transcription waits for it to end before using
// the engine, so one transcription runs at a time. Once a dictation has ended and its last
// pass is out of the engine, the engine gives back the memory it keeps for its next one.
//
// Invariant: typedText() starts with committedText(), but while text settled during another
// client's grab waits for the keyboard; a live pass rewrites only what follows.
// typedText() is what reached the window that holds the dictation's text, which can be less
// than the transcription when the typist skipped characters it cannot type.
//
// Keys go only to the window that had the keyboard focus when the recording started (live
// mode: when the microphone's start ended, a moment after the press or, with a sound server
// slow to start, later), or when the text is typed at the end (batch mode), and only while
// they would reach it:
// - While another client holds the keyboard (a menu, a window switcher), no key goes out, and
//   only that waits: the live passes go on and commit as without the grab, and the text they
//   settle goes to the window in order once the grab ends, before any later text. A final text
//   waits for that at most `Timing::grabWait`, and so does settled text still waiting at the stop;
//   then it goes to the clipboard and is told as a final text's.
// - While the focus is on another window, nothing is typed, nor anywhere else; typing goes on
//   when the focus is back. What was never typed is kept: at the end it goes to the clipboard,
//   and the log and the indicator say how many words. A last correction that could not go
//   out is no words missing: its corrected text goes to the clipboard, and the log names the
//   words of the window it belongs in place of. Words it carries past the window's end, more
//   than it replaces there, are words never typed, and are counted as such.
// - A BackSpace never goes into a character of several scalars (an emoji with a skin tone, a
//   ZWJ sequence, an Indic syllable with its signs, a letter with a combining accent): a window
//   deletes one scalar of it or the whole, as it chooses, and cannot be asked which. A live pass
//   types the words with such characters once two passes in a row agree on them and on every
//   word before them, or once the passes settled them (at a commit, and at the end). A later
//   pass whose correction would delete into one keeps the window's text up to the word that
//   holds it, as a move keeps what the window holds, and goes on after it; where the kept words
//   and the passes' text differ is told at the end, place by place, and no auto-submit Return
//   follows.
// - A move of the window's caret that Quillo did not make (a click, a key the user pressed,
//   the focus leaving) ends corrections of the text typed so far: it is the user's now, and
//   later text goes on at the caret, joined to it as within one pass. When the window holds
//   the whole text of the audio up to some point, that audio is frozen with it. When it holds
//   other than that (a correction the move cut short, or a pass's words typed only up to one
//   that waits to be settled), no audio is frozen: the audio since the last commit is
//   transcribed again, its text is aligned with what the window holds in the text's own units
//   (words, or characters of a script written without spaces), and only what the window lacks
//   goes at the caret: no held word is typed again, also one a later pass hears otherwise. A
//   held unit stands for one of the text's that it is unlike only with the same spacing around
//   both, so it never takes the place of the first unit of the text's next word, nor reaches
//   across a blank the window lacks; a word whose keys stopped partway, and what a correction's
//   deletes left (with the whole word they are part of, when the correction began inside one),
//   stand for nothing, and the text goes on after them from its first unit the window does not
//   hold alike, whole. So nothing the passes heard after what the window holds is lost or cut
//   at the caret, in any script. What the window keeps that the last text heard otherwise is told
//   at the end, place by place, each with the words alike next to it (whole words, as ICU finds
//   them, in scripts without spaces; the text's next word for a place with nothing in its stead):
//   the corrected places on the clipboard, never an empty one, a line each in the log (saying which
//   line of the clipboard is its when there are several), the indicator. A move while the window
//   holds none of the dictation's text (before its first, or between a correction's deletes and its
//   new text) freezes nothing: the text of the audio not in the window goes at the caret. The log
//   tells a move once a pass sees it, when the window has held text of the dictation's since the
//   last move told.
// An auto-submit Return follows every dictation whose whole text went to its window with no
// move in between, whether its last words came from a live pass or from the final
// transcription (which is often empty in live mode: the words were committed at the pause
// before the stop), and whose window keeps nothing the passes heard otherwise. A dictation that
// typed nothing presses none; one whose Return is withheld says why in the log, and the
// indicator says so.
//
// A recording that cannot start says so in the log, on the indicator for a moment and in
// AppState::recordingError (the menu's status line) until a recording starts. The start waits
// for the microphone off the main thread (the recorder's beginRecording): a start that takes
// long (a sound server stuck) says so in the log, on the indicator and in
// AppState::isWaitingForMicrophone, and the next press gives it up.
//
// A dictation whose audio is silence throughout says so ("No speech heard", naming the input
// device) in the log and on the indicator, so a dead or muted microphone does not pass for a
// dictation that found nothing to type; so does one that ran long enough for speech while the
// microphone delivered (next to) nothing, which must not pass for a press too short to count.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/console.h"
#include "app/keep_going.h"
#include "app/live_text.h"
#include "app/preferences.h"
#include "app/transcription_service.h"
#include "base/executor.h"

namespace quillo {

class DictationController {
 public:
  // The microphone recording (AudioRecorder in the app).
  class Recorder {
   public:
    virtual ~Recorder() = default;
    virtual void startRecording() = 0;  // throws when the microphone cannot start
    // Starts without holding the caller: `waiting` once the start takes long, then `started`
    // (nothing: recording; else why not), both on the main thread. True when it has started
    // already, in which case neither is called; throws as startRecording(). The default starts
    // at once.
    virtual bool beginRecording(std::function<void()> waiting,
                                std::function<void(std::exception_ptr error)> started) {
      static_cast<void>(waiting);
      static_cast<void>(started);
      startRecording();
      return true;
    }
    // Gives up a start begun and not yet ended: neither of its callbacks is called.
    virtual void cancelStart() {}
    virtual void stopRecording() = 0;
    virtual std::vector<float> getSamples(std::int64_t from) const = 0;
    virtual std::int64_t getSampleCount() const = 0;
    virtual void cleanup() = 0;
    // The name of the input device recorded last; empty when unknown.
    virtual std::string inputDeviceName() const = 0;
  };
  // Asked before each key of a correction: false stops the keys there.
  // Synthetic typing into the front application (TextInjector in the app); main thread.
  // Each call answers what reached the window, so the typed text the controller keeps (and
  // later corrects) is exactly what is there.
  class Typist {
   public:
    virtual ~Typist() = default;
    // Gets keys ready for `text`, about to be typed after other keys (a correction's deletes):
    // any wait for them comes before those keys, not between them and the text.
    virtual void prepare(std::string_view text) { static_cast<void>(text); }
    // The part of `text` that was typed: its characters that went out, in order, up to where
    // `keepGoing` (when given) said no.
    virtual std::string typeText(std::string_view text, const KeepGoing& keepGoing) = 0;
    // The number of deletes that went out.
    virtual std::int64_t deleteCharacters(std::int64_t count, const KeepGoing& keepGoing) = 0;
    // Presses Return when `keepGoing` allows; answers whether it went out.
    virtual bool pressEnter(const KeepGoing& keepGoing) = 0;
  };
  // The floating indicator (OverlayPanel in the app).
  class Indicator {
   public:
    virtual ~Indicator() = default;
    virtual void show() = 0;
    virtual void showProcessing() = 0;
    virtual void hide() = 0;
    // Says that no speech was heard, then goes away by itself.
    virtual void showNoSpeech() = 0;
    // Says that `words` words of the dictation were not typed, that its last correction was
    // not made (what was not typed and the corrected text are on the clipboard), that its
    // auto-submit Return was withheld, or several of these; then goes away by itself.
    virtual void showUnfinished(std::int64_t words, bool correctionNotMade,
                                bool returnWithheld) = 0;
    // Says that recording could not start, then goes away by itself.
    virtual void showRecordingError() = 0;
    // Says that the start waits for the sound server, until show() or hide().
    virtual void showWaitingForMicrophone() {}
  };
  // Where typed keys go (the X focus in the app); main thread.
  class Focus {
   public:
    enum class Route {
      marked,    // to the window remembered last
      grabbed,   // to another client that holds the keyboard
      elsewhere  // to another window, or nowhere
    };
    struct State {
      Route route = Route::elsewhere;
      // What may have moved the remembered window's caret since the mark (clicks, the user's
      // keys, departures of the focus), counted.
      std::uint64_t moves = 0;
    };
    virtual ~Focus() = default;
    // Remembers the window that gets typed keys now.
    virtual void mark() = 0;
    virtual State check() = 0;
    // Forgets the window: the dictation has ended, and nothing is watched until the next mark.
    virtual void release() = 0;
  };

  // Fewer samples than this (0.5 s at 16 kHz) are not worth a transcription.
  static constexpr std::int64_t kMinimumSamples = 8000;
  // The live loop measures speech over this many of the latest samples.
  static constexpr std::int64_t kSpeechWindowSamples = 8000;
  // Root-mean-square level above which the speech window counts as speech.
  static constexpr float kSilenceRmsThreshold = 0.01f;
  static constexpr std::int64_t kMaxUncommittedSeconds = 30;
  static constexpr std::int64_t kSampleRate = 16000;
  static constexpr std::int64_t kMaxUncommittedSamples = kMaxUncommittedSeconds * kSampleRate;
  // A recording this long whose microphone gave too few samples to transcribe heard nothing
  // (a stalled or dead device): twice the minimum, which a working device's first buffers,
  // however late, fill.
  static constexpr std::chrono::milliseconds kStalledMicrophoneAfter{2 * 1000 * kMinimumSamples /
                                                                     kSampleRate};

  struct Timing {
    std::chrono::milliseconds firstWait{1000};   // before the first live pass
    std::chrono::milliseconds idleWait{200};     // not recording
    std::chrono::milliseconds shortWait{300};    // too little new audio, or silence throughout
    std::chrono::milliseconds passWait{600};     // after every transcribing pass
    std::chrono::milliseconds submitDelay{100};  // between the text and an auto-submit Return
    // How long a final text waits for another client's keyboard grab to end, and how often it
    // looks: long enough for a menu opened by mistake, short enough not to leave the app
    // processing indefinitely. A live pass's text whose keys wait looks as often, for as long as
    // the recording goes on.
    std::chrono::milliseconds grabWait{30000};
    std::chrono::milliseconds grabPoll{100};
  };

  // What the controller works with; an empty member means the app's own.
  struct Dependencies {
    AppState* state = nullptr;
    Preferences* preferences = nullptr;
    std::shared_ptr<TranscriptionService> service;
    std::shared_ptr<Recorder> recorder;
    std::shared_ptr<Typist> typist;
    std::shared_ptr<Indicator> indicator;
    std::shared_ptr<Focus> focus;
    // The WM_CLASS class of the front window, if any.
    std::function<std::optional<std::string>()> frontApplicationClass;
    // Puts text on the clipboard (main thread).
    std::function<void(const std::string&)> copyToClipboard;
    std::shared_ptr<base::Executor> mainThread;
    LinePrinter print;
    Timing timing;
    // The clock a recording's length is measured by.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  static DictationController& shared();

  explicit DictationController(Dependencies dependencies);
  // Stops the live loop and waits for it and for a final transcription still running.
  ~DictationController();
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // Main thread. Starts a dictation, or prints why not; does nothing while processing.
  void startRecording();
  // Main thread. Ends the recording and starts the final transcription.
  void stopRecording();
  // Main thread. Ends a recording without transcribing it; typed text stays.
  void stopRecordingIfActive();
  // Main thread. What the shortcut does: stop while recording, give up a start that waits,
  // else start.
  void toggle();

  // Main thread: makes the typed text `text` with the smallest trailing correction. What the
  // typist could not type (a control character) is not recorded as typed. Keys go out only
  // while they reach the dictation's window (marked now when no dictation marked one) and
  // nothing moved its caret; answers whether that held, so that everything the typist could
  // type went there. A correction that would delete into a character of several scalars is
  // not made at all (false).
  bool applyTranscriptionUpdate(const std::string& text);

  // The current dictation, as of now.
  bool isBusy() const;
  std::string typedText() const;
  std::string committedText() const;
  std::int64_t committedSampleCount() const;

 private:
  // What kept text from the window: the focus elsewhere, another client's hold on the
  // keyboard, a character of several scalars that a correction would have deleted into, or a
  // move of the caret that ended corrections of the text typed before it.
  enum class Cause { focus, grab, character, caret };

  // The typed text a pass's `text` should become; after a hold (a move that froze no audio, or
  // text kept as typed), without what the window already holds of it.
  struct Wanted {
    std::string text;
    // While the window holds text of the uncommitted audio: how that text stands for `text`.
    std::optional<HeldAlignment> held;
  };
  // The text of a live dictation as the window holds it and as its passes hear it: what was
  // typed, what is frozen with its audio, what the window holds of the audio not yet committed,
  // what waits for the keyboard, and where the window keeps what the passes heard otherwise.
  // A value: a new dictation, and an aborted one, start from LiveText{}. Its operations keep,
  // between any two of them:
  // - typedText starts with committedText, unless settledText waits: then settledText does, and
  //   typedText is what the window holds on the way to it;
  // - heldText (with heldLeftovers, spans of it) is empty once its audio is committed or frozen,
  //   and while settledText waits;
  // - committedSampleCount <= typedSampleCount.
  // Guarded by the controller's mutex.
  struct LiveText {
    std::string typedText;
    std::string committedText;
    std::int64_t committedSampleCount = 0;
    // The audio whose text the window holds in full (at least committedSampleCount): where
    // the audio is frozen when the caret moves, so no word of it is lost or typed twice.
    std::int64_t typedSampleCount = 0;
    // The typed text when typedSampleCount was set: a move freezes the audio up to there only
    // while the window holds just that, not what a correction cut short left of it, nor more
    // words of a later pass.
    std::string typedSampleText;
    // What the window holds of the uncommitted audio's text, up to the text typed since the
    // latest hold, when a move froze no audio or text was kept as typed since the last commit;
    // the texts after it leave out what it holds of them. Empty once audio is committed or
    // frozen.
    std::string heldText;
    // The spans of heldText that stand for nothing: what a move left of a correction's deletes.
    std::vector<TextSpan> heldLeftovers;
    // heldText's last keys went out in full: a last unit heard otherwise is one the window holds,
    // not a piece of one cut short.
    bool heldWhole = true;
    // The last correction's keys all went out.
    bool typedWhole = true;
    // The span of typedText that the last correction's deletes were to take and a move left
    // (empty when its deletes all went out, or none did).
    TextSpan typedLeftover;
    // What the passes settled while another client held the keyboard, its audio committed:
    // the text the window's (typedText) is to become, in order, once keys reach it again. It
    // starts with committedText, and later texts go on after it.
    std::optional<std::string> settledText;
    // heldText was held by a move since the last commit, not only kept as typed because a
    // correction of it would have deleted into a character of several scalars.
    bool heldByMove = false;
    // Where the window's held text and the latest pass's text differ, each with its context;
    // told once its audio is frozen or at the end.
    std::vector<MissingText> keptDifferences;
    // What the window keeps that the passes heard otherwise, told at the end, and why.
    struct Kept {
      MissingText difference;
      Cause cause = Cause::caret;
    };
    std::vector<Kept> kept;
    // The text the pass before wanted, since the last commit or freeze: a word it agrees on with
    // the next (and every word before it) is typed though a correction could not take it back.
    std::string previousWanted;
    // What the text typed before the latest move ended with, for joining later text to it.
    std::string frozenText;

    // The typed text up to `end` stays as it is, with no audio frozen: later texts go on after it
    // without what it holds of them; the typed text past `end` is what later corrections may
    // change. `whole`: its last keys went out in full. Settled text that waits goes on after
    // what the window holds of it.
    void hold(std::size_t end, bool whole);
    // `differences` (moved from) join keptDifferences.
    void keepDifferences(std::vector<MissingText>& differences);
    // What the window keeps and the passes hear otherwise, as its audio is frozen or the
    // dictation ends, joins what the end tells.
    void foldKeptDifferences();
    // The window holds the text of the audio up to `to`: it is frozen with it.
    void commit(std::int64_t to);
    // The audio up to `to` is committed with `wanted`, the text the window is to become once
    // keys reach it.
    void settle(Wanted wanted, std::int64_t to);
    // The audio up to `to` is committed and the window holds, or is to hold, `text` of it:
    // what it kept is told and the held text is done with.
    void commitAudio(std::int64_t to, const std::string& text);
    // The typed text a pass's `text` should become.
    Wanted wantedFor(const std::string& text) const;
    // Once the window holds the settled text, it is the committed text.
    void settledTextReached();
  };

  struct Dictation {
    std::uint64_t id = 0;
    // The mode the dictation started in; a change of the setting meanwhile (from the menu,
    // which aborts, or from another program) does not alter a running dictation.
    Preferences::TranscriptionMode mode = Preferences::TranscriptionMode::live;
    LiveText live;
    // The window keys go to has been marked.
    bool marked = false;
    // Caret moves seen so far (Focus::State::moves); any at all rule out an auto-submit.
    std::uint64_t movesSeen = 0;
    bool moved = false;
    // The window has held text of the dictation's since the last move told (or since the
    // start): a move concerns that text, also one that comes after a correction deleted it all.
    bool typedSinceMoveTold = false;
    // The text of the dictation that never reached the window, its pieces joined as passes'
    // texts are, and why the last piece did not.
    std::string untypedText;
    Cause untypedCause = Cause::focus;
    // The final correction, when it could not go out: the window's words it would have
    // replaced and the text in their place; and why it could not.
    MissingText correction;
    Cause correctionCause = Cause::focus;
    // An auto-submit Return was due and not pressed.
    bool returnWithheld = false;
    bool isBusy = false;
    std::chrono::steady_clock::time_point startedAt;
  };

  // A running live loop; `done` is set once its thread has nothing left to do.
  struct LoopHandle {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  // Main thread: the recorder's start ended: recording (the dictation begins) or not (why).
  void startEnded(std::exception_ptr error);
  void recordingStarted();
  void reportStartError(const std::exception& error);
  // Main thread: the start waits long; the user is told.
  void startWaits();
  // Main thread: gives up a start that waits, if any; true when there was one.
  bool giveUpStart();
  // The start is over, whichever way: no wait for the microphone is shown.
  void endStart();

  void liveLoop(std::stop_token stop, std::uint64_t id);
  // What became of a pass's text.
  enum class Outcome {
    typed,    // the window holds it
    paused,   // not all of it: another client holds the keyboard, or a key stopped short
    kept,     // not all of it: the correction would delete into a character of several scalars
    dropped,  // it covers audio whose text was frozen meanwhile: transcribe again
    away,     // nothing: the focus is on another window
    waits     // settled with its audio: it goes out once another client's grab ends
  };
  // Main thread: brings the typed text up to `text`, the transcription of the audio from `from`
  // to `to`; up to the part passPart() lets out unless the passes have `settled` it. A caret
  // move since the last pass first freezes the typed text, with its audio when the window holds
  // the whole text of it. A correction that would delete into a character of several scalars
  // keeps the typed text up to the word that holds it, and the pass goes on after it.
  Outcome applyPass(const std::optional<std::string>& text, std::int64_t from, std::int64_t to,
                    bool settled);
  // A live pass's text, the audio it is the text of, and whether the pass commits that audio.
  struct LivePass {
    std::optional<std::string> text;
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool commit = false;
  };
  // From the live loop: applies `pass` on the main thread (applyPass()) and commits its audio
  // when it commits and its text is in the window, or can go to none, or waits for another
  // client's grab to end (`waits`); answers what became of the text (`typed` when the
  // dictation has gone on without the pass).
  Outcome applyLivePass(std::uint64_t id, const std::stop_token& stop, const LivePass& pass);
  // Main thread: a committing pass's text while another client holds the keyboard: its audio is
  // committed, and the text the window is to become waits for the grab to end.
  void settleWhileGrabbed(const LivePass& pass);
  // Settled text waits for the keyboard (Dictation::settledText).
  bool settledTextWaits() const;
  // Whether the audio from `from` to `to` holds speech: a stretch of the live loop's speech
  // window anywhere in it above the speech level.
  bool heardSpeech(std::int64_t from, std::int64_t to) const;
  // Main thread: types `text` from its character `from` on (batch mode); `from` ends past the
  // last character typed.
  Outcome typeBatch(const std::string& text, std::size_t& from);
  // Main thread: notes a move since the last check; the typed text becomes the user's, and the
  // log tells the move when it concerns text of the dictation's.
  void freezeIfMoved(const Focus::State& state);
  // Main thread: what of a pass's `wanted` text goes out now: all of it once `settled`, else up
  // to the words the passes agree on, or that hold no character of several scalars.
  std::string passPart(const std::string& wanted, bool settled) const;
  // Main thread: a pass's correction to `part` would delete into a character of several
  // scalars: the typed text is kept up to the word that holds the last one, and the pass goes on
  // after it.
  void keepTyped(const std::string& part);
  // Main thread: keeps what of `wanted` (the dictation's wanted text) never reached the window:
  // words never typed, or a correction not made.
  void keepUntyped(const std::string& wanted, Cause cause);
  // Main thread: keeps `rest`, text that never reached the window.
  void keepUntypedRest(std::string_view rest, Cause cause);
  // Main thread: makes the typed text `text`, as applyTranscriptionUpdate() says (an empty
  // `text` deletes what was typed), and answers what became of it: `typed`, `paused` when a
  // key did not reach the window, or `kept` when the correction would delete into a character
  // of several scalars (no key goes out).
  Outcome correctTo(const std::string& text);
  // Why a text whose outcome is not `typed` did not all reach the window.
  static Cause causeOf(Outcome outcome);
  // The start of a line that says what `cause` kept from the window.
  static std::string_view causeLine(Cause cause);
  Wanted wantedFor(const std::string& text) const;
  std::string wantedText(const std::string& text) const { return wantedFor(text).text; }
  // Asked before each key: the keys still reach the window, and nothing moved its caret.
  KeepGoing keysReachWindow();
  // Presses Return where the whole text went (live and batch auto-submit).
  void autoSubmit(const std::stop_token& stop);
  // Main thread: says that the Return is not pressed (`line` says why); the indicator says so at
  // the end.
  void withholdReturn(std::string_view line);
  // Why a due Return is not pressed, when the final text's `outcome` was what it was: the start
  // of a line. Empty when nothing rules it out.
  std::string_view returnRuledOut(Outcome outcome) const;
  // Main thread: the end of a dictation: what was not typed goes to the clipboard, and the
  // notice of it and of a withheld Return is given, or none.
  void reportUnfinished();
  // Whether the dictation had any text for its window, typed or not.
  bool hadText() const;
  // The end of a dictation that stopped with enough audio, on its own thread: the final text
  // typed, the auto-submit Return, the notices, then the engine's kept memory released.
  void finalTranscription(std::stop_token stop, std::vector<float> samples, std::int64_t from,
                          Preferences::TranscriptionMode mode, LoopHandle liveLoop);
  // The final text, and what became of it (`typed` when there was nothing to type).
  struct FinalText {
    std::optional<std::string> text;
    Outcome outcome = Outcome::typed;
  };
  // Runs `attempt` on the main thread until it leaves `paused`, or the grab outlasts grabWait.
  Outcome onMainUntilNotGrabbed(const std::function<Outcome()>& attempt,
                                const std::stop_token& stop);
  // Transcribes the whole recording and types it into the window in front now.
  FinalText typeFinalBatch(const std::stop_token& stop, const std::vector<float>& samples);
  // Transcribes the uncommitted audio from `from` and brings the typed text up to it; when a
  // caret move froze text meanwhile, once more from the audio after the frozen text.
  FinalText typeFinalLive(const std::stop_token& stop, std::vector<float> samples,
                          std::int64_t from);
  // Presses Return after a dictation that had text, in a terminal, or says why not;
  // `finalOutcome` is what became of the final text (`typed` when there was none).
  void submitIfDue(const std::stop_token& stop, Outcome finalOutcome);
  // Main thread (waited for): the notices, the recorder emptied, the focus released, idle.
  void finishDictation(const std::stop_token& stop, bool silent);
  // Stops the live loop (if any) and hands it over; the caller joins it off the main thread.
  LoopHandle stopLiveLoop();
  // Main thread: keeps the stopped loop of a dictation that ends without a final
  // transcription until it is done, then has the engine release its kept memory.
  void endWithoutFinal(LoopHandle loop);
  bool isCurrentPass(std::uint64_t id, const std::stop_token& stop) const;
  // Runs `job` on the main thread and waits for it; gives up waiting once `stop` is requested,
  // so `job` owns what it uses (it may run after the caller has gone on).
  void onMain(std::function<void()> job, const std::stop_token& stop);

  Dependencies deps_;
  bool starting_ = false;     // main thread: the recorder's start has not ended yet
  mutable std::mutex mutex_;  // guards dictation_; never held across a call out
  Dictation dictation_;

  // Declared last, so they stop before anything they use goes away.
  LoopHandle liveLoop_;
  std::vector<LoopHandle> abortedLoops_;  // stopped; joined once done, or at destruction
  std::jthread finalTask_;
};

// True when the front window's class is a terminal, where a dictated line is meant to run.
bool isTerminalClass(std::string_view windowClass);

}  // namespace quillo

#pragma once
// The floating indicator: a small pill near the top centre of the primary screen while the app
// listens ("Listening..." with a pulsing red dot) or works ("Processing..." with a still
// yellow dot), and for a moment after a dictation in which nothing was heard ("No speech
// heard" with a still grey dot), in which words could not be typed ("5 words on clipboard",
// the same) or the last correction could not be made ("Correction copied"), or whose
// auto-submit Return was withheld ("Return not pressed"; with words: "5 words copied, no
// Return"), and after a press that could not start recording ("Could not record"); and, until
// the dictation is stopped, when its microphone stopped ("Microphone stopped": the sound server
// or the device went away; the log says which); and while a press's start waits long for the
// sound server ("Waiting for sound server", a pulsing grey dot), until the start ends or the
// next press gives it up. It never takes focus from the application
// being dictated into. A text too wide for the pill is drawn smaller until it fits.
//
// show(), showProcessing() and hide() may be called from any thread: each posts its work to
// the main thread and returns; the work runs in call order.
//
// States:  hidden --show()--> listening --showProcessing()--> processing --hide()--> hidden
//          show() while shown replaces the pill; showProcessing() while hidden builds a
//          processing pill; hide() fades out over 0.18 s and then discards that pill, unless
//          a newer one replaced it meanwhile (the newer one stays).
//          showNoSpeech(), showUnfinished() and showRecordingError() turn the pill (or a new
//          one) into a notice, which hides itself after kNoticeDuration unless a newer pill
//          replaced it. showMicrophoneStopped() turns it into a notice that stays until the
//          dictation's stop turns it into the processing pill, or hides it.
//
// Placement: on the primary screen's available area (without panels and docks), centred
// horizontally, its top edge 14 pixels below the area's top:
//
//   pillFrame(QRect(0, 25, 1440, 850)) == QRect(615, 39, 210, 44)

#include <QColor>
#include <QRect>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/executor.h"

namespace quillo {

namespace internal {
class PillWindow;
}

// Where the pill goes on a screen whose available area is `available` (Qt coordinates).
QRect pillFrame(const QRect& available);

class OverlayPanel {
 public:
  static constexpr int pillWidth = 210;
  static constexpr int pillHeight = 44;
  // Long enough to read two words at a glance, short enough not to linger.
  static constexpr std::chrono::milliseconds kNoticeDuration{2000};

  static OverlayPanel& shared();

  // An indicator posting its work to `mainThread` (tests drive their own, and may shorten the
  // notice). It must outlive the work it posted; the shared one is never destroyed.
  explicit OverlayPanel(std::shared_ptr<base::Executor> mainThread,
                        std::chrono::milliseconds noticeDuration = kNoticeDuration);
  ~OverlayPanel();
  OverlayPanel(const OverlayPanel&) = delete;
  OverlayPanel& operator=(const OverlayPanel&) = delete;

  void show();
  void showProcessing();
  void hide();
  void showNoSpeech();
  // `words` words were not typed, the last correction was not made (what was not typed and the
  // corrected text are on the clipboard), the Return was withheld, or several of these.
  void showUnfinished(std::int64_t words, bool correctionNotMade, bool returnWithheld);
  void showRecordingError();
  void showMicrophoneStopped();
  void showWaitingForMicrophone();

  // What is on screen now (main thread); nullopt while no pill exists.
  struct Snapshot {
    QString text;
    QColor textColor;
    QColor dotColor;
    double dotOpacity = 1.0;
    bool pulsing = false;
    QRect frame;
    QRect labelFrame;
    int textWidth = 0;  // of the text as drawn, in pixels
    bool visible = false;
  };
  std::optional<Snapshot> snapshot() const;

 private:
  void present(const QString& text, const QColor& dotColor, const QColor& textColor, bool pulsate);
  void showProcessingNow();
  void showNoticeNow(const QString& text);
  // Turns the pill shown now (or a new one) into a still one saying `text`.
  void restyleOrPresent(const QString& text, const QColor& dotColor, const QColor& textColor);
  void hideNow();

  std::shared_ptr<base::Executor> mainThread_;
  std::chrono::milliseconds noticeDuration_;
  std::unique_ptr<internal::PillWindow> panel_;
};

}  // namespace quillo

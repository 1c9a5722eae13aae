#include "app/overlay_panel.h"

#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include "app/main_thread.h"
#include "app/overlay_pill.h"

namespace quillo {
namespace internal {
namespace {

constexpr int kTopMargin = 14;
constexpr int kFadeInMs = 200;
constexpr int kFadeOutMs = 180;

// System red and yellow for the dot; the text colours are lighter tones of the same hues.
constexpr QRgb kListeningDot = qRgb(255, 59, 48);
constexpr QRgb kProcessingDot = qRgb(255, 204, 0);
const QColor kListeningText = QColor::fromRgbF(1.0f, 0.42f, 0.35f, 1.0f);
const QColor kProcessingText = QColor::fromRgbF(1.0f, 0.76f, 0.28f, 1.0f);
// System grey: nothing is going on any more.
constexpr QRgb kNoticeDot = qRgb(142, 142, 147);
const QColor kNoticeText = QColor::fromRgbF(0.82f, 0.82f, 0.84f, 1.0f);

static_assert(PillWindow::kWidth == OverlayPanel::pillWidth);
static_assert(PillWindow::kHeight == OverlayPanel::pillHeight);

}  // namespace
}  // namespace internal

QRect pillFrame(const QRect& available) {
  const int x = available.x() + (available.width() - OverlayPanel::pillWidth) / 2;
  const int y = available.y() + internal::kTopMargin;
  return QRect(x, y, OverlayPanel::pillWidth, OverlayPanel::pillHeight);
}

OverlayPanel& OverlayPanel::shared() {
  static OverlayPanel* const instance =
      std::make_unique<OverlayPanel>(mainThreadExecutor()).release();
  return *instance;
}

OverlayPanel::OverlayPanel(std::shared_ptr<base::Executor> mainThread,
                           std::chrono::milliseconds noticeDuration)
    : mainThread_(std::move(mainThread)), noticeDuration_(noticeDuration) {}

OverlayPanel::~OverlayPanel() = default;

void OverlayPanel::show() {
  mainThread_->post([this] {
    present(QStringLiteral("Listening..."), QColor(internal::kListeningDot),
            internal::kListeningText, true);
  });
}

void OverlayPanel::showProcessing() {
  mainThread_->post([this] { showProcessingNow(); });
}

void OverlayPanel::hide() {
  mainThread_->post([this] { hideNow(); });
}

void OverlayPanel::showNoSpeech() {
  mainThread_->post([this] { showNoticeNow(QStringLiteral("No speech heard")); });
}

void OverlayPanel::showUnfinished(std::int64_t words, bool correctionNotMade, bool returnWithheld) {
  QString text;
  if (correctionNotMade && words > 0) {
    text = returnWithheld ? QStringLiteral("Text copied, no Return")
           : words == 1   ? QStringLiteral("1 word, correction copied")
                          : QStringLiteral("%1 words, correction copied").arg(words);
  } else if (correctionNotMade) {
    text = returnWithheld ? QStringLiteral("Correction copied, no Return")
                          : QStringLiteral("Correction copied");
  } else if (words == 0) {
    text = QStringLiteral("Return not pressed");
  } else if (returnWithheld) {
    text = words == 1 ? QStringLiteral("1 word copied, no Return")
                      : QStringLiteral("%1 words copied, no Return").arg(words);
  } else {
    text = words == 1 ? QStringLiteral("1 word on clipboard")
                      : QStringLiteral("%1 words on clipboard").arg(words);
  }
  mainThread_->post([this, text] { showNoticeNow(text); });
}

void OverlayPanel::showRecordingError() {
  mainThread_->post([this] { showNoticeNow(QStringLiteral("Could not record")); });
}

void OverlayPanel::showMicrophoneStopped() {
  // Kept, not timed like a notice: the dictation goes on until the user stops it, and the
  // processing pill the stop brings must not be hidden by a notice's timer.
  mainThread_->post([this] {
    restyleOrPresent(QStringLiteral("Microphone stopped"), QColor(internal::kNoticeDot),
                     internal::kNoticeText);
  });
}

void OverlayPanel::showWaitingForMicrophone() {
  // Kept until the start ends (show(), or a notice) or is given up (hide()); the grey dot
  // pulses: nothing is heard yet, but something goes on.
  mainThread_->post([this] {
    present(QStringLiteral("Waiting for sound server"), QColor(internal::kNoticeDot),
            internal::kNoticeText, true);
  });
}

void OverlayPanel::showProcessingNow() {
  restyleOrPresent(QStringLiteral("Processing..."), QColor(internal::kProcessingDot),
                   internal::kProcessingText);
}

void OverlayPanel::showNoticeNow(const QString& text) {
  restyleOrPresent(text, QColor(internal::kNoticeDot), internal::kNoticeText);
  // The timer goes with the pill: one replaced by a newer pill never hides that one.
  internal::PillWindow* notice = panel_.get();
  QTimer::singleShot(noticeDuration_, notice, [this, notice] {
    if (panel_.get() == notice) hideNow();
  });
}

void OverlayPanel::restyleOrPresent(const QString& text, const QColor& dotColor,
                                    const QColor& textColor) {
  if (panel_) {
    panel_->stopPulse();
    panel_->restyle(text, dotColor, textColor);
    return;
  }
  present(text, dotColor, textColor, false);
}

void OverlayPanel::present(const QString& text, const QColor& dotColor, const QColor& textColor,
                           bool pulsate) {
  if (panel_) panel_->hide();  // at once, no fade
  auto pill = std::make_unique<internal::PillWindow>(text, dotColor, textColor);
  if (pulsate) pill->startPulse();
  QRect frame(0, 0, pillWidth, pillHeight);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    frame = pillFrame(screen->availableGeometry());
  }
  pill->setGeometry(frame);
  pill->setWindowOpacity(0.0);
  pill->show();  // shown without activation: never the focus window
  panel_ = std::move(pill);

  auto fadeIn = std::make_unique<QPropertyAnimation>(panel_.get(), "windowOpacity", panel_.get());
  fadeIn->setDuration(internal::kFadeInMs);
  fadeIn->setStartValue(0.0);
  fadeIn->setEndValue(1.0);
  fadeIn.release()->start(QAbstractAnimation::DeleteWhenStopped);
}

void OverlayPanel::hideNow() {
  if (!panel_) return;
  internal::PillWindow* fading = panel_.get();
  auto fadeOut = std::make_unique<QPropertyAnimation>(fading, "windowOpacity", fading);
  fadeOut->setDuration(internal::kFadeOutMs);
  fadeOut->setEndValue(0.0);
  QObject::connect(fadeOut.get(), &QAbstractAnimation::finished, fading, [this, fading] {
    fading->hide();
    // A pill built by a later show() during the fade stays; only the faded one goes. It is
    // deleted later because this runs inside its own animation's signal.
    if (panel_.get() == fading) panel_.release()->deleteLater();
  });
  // Owned by the fading window (its parent): replacing the pill ends the fade with it.
  fadeOut.release()->start(QAbstractAnimation::DeleteWhenStopped);
}

std::optional<OverlayPanel::Snapshot> OverlayPanel::snapshot() const {
  if (!panel_) return std::nullopt;
  Snapshot s;
  s.text = panel_->text();
  s.textColor = panel_->textColor();
  s.dotColor = panel_->dotColor();
  s.dotOpacity = panel_->dotOpacity();
  s.pulsing = panel_->isPulsing();
  s.frame = panel_->geometry();
  s.labelFrame = panel_->labelGeometry();
  s.textWidth = panel_->textWidth();
  s.visible = panel_->isVisible();
  return s;
}

}  // namespace quillo

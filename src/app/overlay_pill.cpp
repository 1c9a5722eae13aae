#include "app/overlay_pill.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QSequentialAnimationGroup>
#include <memory>
#include <utility>

namespace quillo::internal {
namespace {

constexpr double kCornerRadius = 22;
constexpr double kBorderWidth = 0.5;
constexpr int kBorderAlpha = 31;  // white at 0.12
constexpr int kTintAlpha = 31;    // black at 0.12
// The dark head-up-display body that stands in for the blurred background.
constexpr QRgb kBodyColor = qRgb(30, 30, 32);
constexpr int kBodyAlpha = 214;  // 0.84: dark enough to read on any background

constexpr QRectF kDotRect(24, 16, 12, 12);
constexpr double kGlowRadius = 6;
constexpr double kGlowOpacity = 0.7;

constexpr int kLabelX = 46;
constexpr int kLabelWidth = 152;
constexpr int kLabelPixelSize = 15;

constexpr double kPulseLow = 0.25;
constexpr int kPulseHalfPeriodMs = 750;

// A tool window that stays on top and never takes focus. On X11 it also bypasses the window
// manager (an override-redirect window): no taskbar or pager entry, shown on every workspace
// and over full-screen windows, at exactly the place asked for, and never given the focus
// by a window manager that would otherwise offer it.
constexpr Qt::WindowFlags kWindowFlags = Qt::Tool | Qt::FramelessWindowHint |
                                         Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                                         Qt::X11BypassWindowManagerHint;

}  // namespace

PillWindow::PillWindow(const QString& text, const QColor& dotColor, const QColor& textColor)
    : QWidget(nullptr, kWindowFlags),
      label_(std::make_unique<QLabel>(this).release()),  // owned by this window
      dotColor_(dotColor) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setFocusPolicy(Qt::NoFocus);
  setFixedSize(kWidth, kHeight);

  QFont font = label_->font();
  font.setPixelSize(kLabelPixelSize);
  font.setWeight(QFont::DemiBold);
  label_->setFont(font);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  label_->setText(text);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, textColor);
  label_->setPalette(palette);
  const int h = label_->sizeHint().height();
  label_->setGeometry(kLabelX, (kHeight - h) / 2, kLabelWidth, h);
}

QColor PillWindow::textColor() const {
  return label_->palette().color(QPalette::WindowText);
}

void PillWindow::setDotOpacity(double opacity) {
  dotOpacity_ = opacity;
  update();
}

void PillWindow::startPulse() {
  stopPulse();
  auto group = std::make_unique<QSequentialAnimationGroup>(this);
  for (auto [from, to] : {std::pair{1.0, kPulseLow}, std::pair{kPulseLow, 1.0}}) {
    auto step = std::make_unique<QPropertyAnimation>(this, "dotOpacity");
    step->setStartValue(from);
    step->setEndValue(to);
    step->setDuration(kPulseHalfPeriodMs);
    step->setEasingCurve(QEasingCurve::InOutQuad);
    group->addAnimation(step.release());  // the group owns its steps
  }
  group->setLoopCount(-1);  // forever
  group->start();
  pulse_ = group.release();  // owned by this window (parent)
}

void PillWindow::stopPulse() {
  if (pulse_ != nullptr) {
    pulse_->stop();
    pulse_->deleteLater();
    pulse_ = nullptr;
  }
  setDotOpacity(1.0);
}

void PillWindow::restyle(const QString& text, const QColor& dotColor, const QColor& textColor) {
  label_->setText(text);
  QPalette palette = label_->palette();
  palette.setColor(QPalette::WindowText, textColor);
  label_->setPalette(palette);
  dotColor_ = dotColor;
  update();
}

void PillWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = QRectF(rect()).adjusted(kBorderWidth / 2, kBorderWidth / 2,
                                                -kBorderWidth / 2, -kBorderWidth / 2);
  QPainterPath body;
  body.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
  QColor bodyColor(kBodyColor);
  bodyColor.setAlpha(kBodyAlpha);
  painter.fillPath(body, bodyColor);
  painter.fillPath(body, QColor(0, 0, 0, kTintAlpha));
  painter.setPen(QPen(QColor(255, 255, 255, kBorderAlpha), kBorderWidth));
  painter.drawPath(body);

  painter.setPen(Qt::NoPen);
  painter.setOpacity(dotOpacity_);
  QColor glow = dotColor_;
  glow.setAlphaF(static_cast<float>(kGlowOpacity));
  QColor clear = dotColor_;
  clear.setAlpha(0);
  const QPointF centre = kDotRect.center();
  const double glowRadius = kDotRect.width() / 2 + kGlowRadius;
  QRadialGradient gradient(centre, glowRadius);
  gradient.setColorAt(kDotRect.width() / 2 / glowRadius, glow);
  gradient.setColorAt(1.0, clear);
  painter.setBrush(gradient);
  painter.drawEllipse(centre, glowRadius, glowRadius);
  painter.setBrush(dotColor_);
  painter.drawEllipse(kDotRect);
}

void PillWindow::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  }
}

void PillWindow::mouseReleaseEvent(QMouseEvent*) {
  dragOffset_.reset();
}

void PillWindow::mouseMoveEvent(QMouseEvent* event) {
  if (dragOffset_ && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPosition().toPoint() - *dragOffset_);
  }
}

}  // namespace quillo::internal

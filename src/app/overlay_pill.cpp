#include "app/overlay_pill.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QByteArray>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QRegion>
#include <QSequentialAnimationGroup>
#include <cstdlib>
#include <memory>
#include <string>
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
// The smallest a text too wide for the label is drawn; one wider still is cut with a "…".
constexpr int kSmallestLabelPixelSize = 10;

constexpr double kPulseLow = 0.25;
constexpr int kPulseHalfPeriodMs = 750;

// A tool window that stays on top and never takes focus. On X11 it also bypasses the window
// manager (an override-redirect window): no taskbar or pager entry, shown on every workspace
// and over full-screen windows, at exactly the place asked for, and never given the focus
// by a window manager that would otherwise offer it.
constexpr Qt::WindowFlags kWindowFlags = Qt::Tool | Qt::FramelessWindowHint |
                                         Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                                         Qt::X11BypassWindowManagerHint;

// The screen number of $DISPLAY (":0.1" is screen 1; ":0" screen 0).
int displayScreenNumber() {
  const QByteArray display = qgetenv("DISPLAY");
  const qsizetype colon = display.lastIndexOf(':');
  const qsizetype dot = display.indexOf('.', colon < 0 ? 0 : colon);
  if (dot < 0) return 0;
  bool ok = false;
  const int screen = display.mid(dot + 1).toInt(&ok);
  return ok ? screen : 0;
}

// Whether a compositing manager runs on the X display (it owns "_NET_WM_CM_S<screen>"). Only a
// compositor blends a translucent window with what lies below; without one, the transparent
// corners of the pill would show as black squares. Off X (tests' offscreen platform), the
// platform's own drawing is taken as it is.
bool compositorRunning() {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return true;
  xcb_connection_t* c = x11->connection();
  const std::string name = "_NET_WM_CM_S" + std::to_string(displayScreenNumber());
  using Reply = std::unique_ptr<void, decltype(&std::free)>;
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const Reply atomHolder(atom, &std::free);
  // The atom does not even exist until some compositor has asked for it.
  if (atom == nullptr || atom->atom == XCB_ATOM_NONE) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
  const Reply ownerHolder(owner, &std::free);
  return owner != nullptr && owner->owner != XCB_NONE;
}

QPainterPath pillOutline(const QRectF& bounds) {
  QPainterPath body;
  body.addRoundedRect(bounds, kCornerRadius, kCornerRadius);
  return body;
}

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
  // Without a compositor the window is cut to the pill's shape instead.
  if (!compositorRunning()) {
    setMask(QRegion(pillOutline(QRectF(rect())).toFillPolygon().toPolygon()));
  }

  QFont font = label_->font();
  font.setPixelSize(kLabelPixelSize);
  font.setWeight(QFont::DemiBold);
  label_->setFont(font);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setFittedText(text);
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

int PillWindow::textWidth() const {
  return QFontMetrics(label_->font()).horizontalAdvance(label_->text());
}

void PillWindow::setFittedText(const QString& text) {
  QFont font = label_->font();
  int size = kLabelPixelSize;
  font.setPixelSize(size);
  while (size > kSmallestLabelPixelSize &&
         QFontMetrics(font).horizontalAdvance(text) > kLabelWidth) {
    font.setPixelSize(--size);
  }
  label_->setFont(font);
  label_->setText(QFontMetrics(font).elidedText(text, Qt::ElideRight, kLabelWidth));
}

void PillWindow::restyle(const QString& text, const QColor& dotColor, const QColor& textColor) {
  setFittedText(text);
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
  const QPainterPath body = pillOutline(bounds);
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

#pragma once
// The pill window of the floating indicator: a frameless, translucent, always-on-top tool
// window that never takes focus and that the window manager leaves alone (no taskbar entry,
// on every workspace), with a glowing status dot and one line of text.
//
//   +------------------------------------------+  210 x 44, corner radius 22
//   |   (o)  Listening...                      |  dot: 12 x 12 at (24, 16)
//   +------------------------------------------+  text: x 46, width 152, centred vertically
//
// Drawn with QPainter: a dark translucent body (the stand-in for a blurred HUD background), a
// black tint at 0.12, a hairline white border at 0.12 and the dot with a glow of its own colour.
// The window can be dragged by its background.

#include <QColor>
#include <QLabel>
#include <QPoint>
#include <QWidget>
#include <optional>

class QAbstractAnimation;

namespace quillo::internal {

class PillWindow : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double dotOpacity READ dotOpacity WRITE setDotOpacity)

 public:
  static constexpr int kWidth = 210;
  static constexpr int kHeight = 44;

  PillWindow(const QString& text, const QColor& dotColor, const QColor& textColor);

  QString text() const { return label_->text(); }
  QColor textColor() const;
  QColor dotColor() const { return dotColor_; }
  double dotOpacity() const { return dotOpacity_; }
  bool isPulsing() const { return pulse_ != nullptr; }
  QRect labelGeometry() const { return label_->geometry(); }
  // The width of the text in the font it is drawn in.
  int textWidth() const;

  void setDotOpacity(double opacity);
  // Pulse: opacity 1.0 -> 0.25 -> 1.0, 0.75 s each way, ease in and out, forever.
  void startPulse();
  // Removes every animation from the dot; it stays fully opaque.
  void stopPulse();
  // Changes the pill in place (text, colours); the label keeps its frame.
  void restyle(const QString& text, const QColor& dotColor, const QColor& textColor);
  // The label's text at the largest size up to its own at which it fits the label's width.
  void setFittedText(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* label_;  // child widget, owned by this window
  QColor dotColor_;
  double dotOpacity_ = 1.0;
  QAbstractAnimation* pulse_ = nullptr;  // child object while the dot pulses
  std::optional<QPoint> dragOffset_;
};

}  // namespace quillo::internal

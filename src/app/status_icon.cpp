#include "app/status_icon.h"

#include <QPainter>
#include <QString>
#include <system_error>

namespace quillo {
namespace internal {
namespace {

// The usual system red, orange and yellow of status indicators.
constexpr QRgb kSystemRed = qRgb(255, 59, 48);
constexpr QRgb kSystemOrange = qRgb(255, 149, 0);
constexpr QRgb kSystemYellow = qRgb(255, 204, 0);

constexpr const char* kIcon2xName = "MenuBarIcon@2x.png";
constexpr const char* kIconName = "MenuBarIcon.png";
constexpr double kRetinaScale = 2.0;

// A glyph colour whose luma is above this gets a dark outline, a darker one a light outline.
constexpr double kLightColour = 0.5;

// Perceived brightness (Rec. 601 luma weights), 0 to 1: pure red counts as dark, yellow as
// light, as the eye sees them.
double luma(const QColor& c) {
  return 0.299 * c.redF() + 0.587 * c.greenF() + 0.114 * c.blueF();
}
// The outline's opacity: enough to lift the glyph off its panel, not enough to look boxed.
constexpr double kOutlineOpacity = 0.6;

// A relative "share/quillo" beside "bin/" of an installed tree.
const std::filesystem::path kInstalledShareRelative =
    std::filesystem::path("..") / "share" / "quillo";

std::optional<std::filesystem::path> existingDirectory(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return std::filesystem::weakly_canonical(p, ec);
  return std::nullopt;
}

QImage loadImage(const std::filesystem::path& file) {
  QImage image;
  if (!image.load(QString::fromStdString(file.string()))) return {};
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace
}  // namespace internal

IconState iconStateFor(bool isRecording, bool isProcessing, const ModelState& modelState) {
  if (isRecording) return {IconTint::red, false};
  if (isProcessing) return {IconTint::orange, true};
  switch (modelState.kind()) {
    case ModelState::Kind::error:
      return {IconTint::yellow, false};
    case ModelState::Kind::ready:
      return {IconTint::none, false};
    case ModelState::Kind::notLoaded:
    case ModelState::Kind::loading:
      break;
  }
  return {IconTint::none, true};
}

double nextPulseAlpha(double a, bool& pulseUp) {
  if (pulseUp) {
    double next = a + kPulseStep;
    if (next >= kPulseHighest) {
      next = kPulseHighest;
      pulseUp = false;
    }
    return next;
  }
  double next = a - kPulseStep;
  if (next <= kPulseLowest) {
    next = kPulseLowest;
    pulseUp = true;
  }
  return next;
}

QColor tintColor(IconTint tint) {
  switch (tint) {
    case IconTint::red:
      return QColor(internal::kSystemRed);
    case IconTint::orange:
      return QColor(internal::kSystemOrange);
    case IconTint::yellow:
      return QColor(internal::kSystemYellow);
    case IconTint::none:
      break;
  }
  return {};
}

std::optional<std::filesystem::path> resourceDirectory(
    const std::filesystem::path& executable,
    const std::optional<std::filesystem::path>& buildTreeCopy) {
  // An unknown executable (empty path) must not make the share folder relative to the
  // working directory.
  if (executable.has_parent_path()) {
    if (auto dir = internal::existingDirectory(executable.parent_path() /
                                               internal::kInstalledShareRelative))
      return dir;
  }
  if (buildTreeCopy) return internal::existingDirectory(*buildTreeCopy);
  return std::nullopt;
}

std::optional<std::filesystem::path> resourceDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
#ifdef QUILLO_BUILD_SHARE_DIR
  const std::optional<std::filesystem::path> buildTreeCopy(QUILLO_BUILD_SHARE_DIR);
#else
  const std::optional<std::filesystem::path> buildTreeCopy;
#endif
  return resourceDirectory(ec ? std::filesystem::path() : exe, buildTreeCopy);
}

QImage loadMenuBarIcon(const std::filesystem::path& directory) {
  QImage image = internal::loadImage(directory / internal::kIcon2xName);
  double scale = internal::kRetinaScale;
  if (image.isNull()) {
    image = internal::loadImage(directory / internal::kIconName);
    scale = 1.0;
  }
  if (image.isNull()) return {};
  const int pixels = static_cast<int>(kMenuBarIconSize * scale);
  if (image.width() != pixels || image.height() != pixels) {
    image = image.scaled(pixels, pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  image.setDevicePixelRatio(scale);
  return image;
}

QImage fallbackMenuBarIcon() {
  const int pixels = static_cast<int>(kMenuBarIconSize * internal::kRetinaScale);
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  const double inset = pixels / 6.0;  // a disc a little smaller than the square
  painter.drawEllipse(QRectF(inset, inset, pixels - 2 * inset, pixels - 2 * inset));
  painter.end();
  image.setDevicePixelRatio(internal::kRetinaScale);
  return image;
}

QImage tintedMenuBarIcon(const QImage& icon, const QColor& color) {
  if (icon.isNull()) return {};
  QImage tinted = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  tinted.setDevicePixelRatio(icon.devicePixelRatio());
  QPainter painter(&tinted);
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(QRectF(QPointF(0, 0), tinted.deviceIndependentSize()), color);
  return tinted;
}

QImage outlinedMenuBarIcon(const QImage& icon, const QColor& color) {
  if (icon.isNull()) return {};
  const QColor outline =
      internal::luma(color) > internal::kLightColour ? QColor(Qt::black) : QColor(Qt::white);
  QImage ring = tintedMenuBarIcon(icon, outline);
  QImage out(icon.size(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(icon.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  // The icon shifted one device pixel in each of the eight directions makes the ring.
  painter.setOpacity(internal::kOutlineOpacity);
  const double step = 1.0 / icon.devicePixelRatio();  // one device pixel, in logical units
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx != 0 || dy != 0) painter.drawImage(QPointF(dx * step, dy * step), ring);
    }
  }
  painter.setOpacity(1.0);
  painter.drawImage(QPointF(0, 0), icon);
  return out;
}

QImage withAlpha(const QImage& image, double alpha) {
  if (image.isNull()) return {};
  QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
  out.setDevicePixelRatio(image.devicePixelRatio());
  out.fill(Qt::transparent);
  QPainter painter(&out);
  painter.setOpacity(alpha);
  painter.drawImage(QPointF(0, 0), image);
  return out;
}

}  // namespace quillo

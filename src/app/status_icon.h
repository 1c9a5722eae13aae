#pragma once
// The tray icon: which image it shows for the app's state, the pulse that fades it in and out
// while something is under way, and loading the icon files shipped under share/quillo/.
//
// State table (first match wins):
//   recording          -> red tint,    no pulse
//   processing         -> orange tint, pulse
//   model error        -> yellow tint, no pulse
//   model ready        -> plain icon,  no pulse
//   not loaded/loading -> plain icon,  pulse
//
// Pulse: every 0.06 s the alpha moves 0.04 towards its bound, turning at 0.3 and 1.0.
//
//   bool up = false;
//   double a = nextPulseAlpha(1.0, up);   // 0.96, still falling

#include <QColor>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <optional>

#include "app/model_state.h"

namespace quillo {

enum class IconTint { none, red, orange, yellow };

struct IconState {
  IconTint tint = IconTint::none;
  bool pulse = false;
  friend bool operator==(const IconState&, const IconState&) = default;
};

IconState iconStateFor(bool isRecording, bool isProcessing, const ModelState& modelState);

inline constexpr std::chrono::milliseconds kPulseInterval{60};
inline constexpr double kPulseStep = 0.04;
inline constexpr double kPulseLowest = 0.3;
inline constexpr double kPulseHighest = 1.0;

// One pulse tick from alpha `a`; flips `pulseUp` when a bound is reached.
double nextPulseAlpha(double a, bool& pulseUp);

// The system colours of the tints (the usual red, orange and yellow of status indicators).
QColor tintColor(IconTint tint);

// Where the icon files live for the executable at `executable`: "../share/quillo" from its
// folder when that folder exists (an installed tree: bin/quillo, share/quillo/), else
// `buildTreeCopy` when given and present; nullopt when neither exists.
std::optional<std::filesystem::path> resourceDirectory(
    const std::filesystem::path& executable,
    const std::optional<std::filesystem::path>& buildTreeCopy);
// The same for this process, whose build tree's copy is known at compile time.
std::optional<std::filesystem::path> resourceDirectory();

// Logical size of the tray icon, in device-independent pixels.
inline constexpr int kMenuBarIconSize = 18;

// "MenuBarIcon@2x.png", else "MenuBarIcon.png", from `directory`; a null image when neither
// loads. The result is scaled to the logical icon size (a 2x image keeps its pixels and gets
// a device pixel ratio of 2).
QImage loadMenuBarIcon(const std::filesystem::path& directory);

// A plain disc of the icon's size, shown when the icon files are missing so the tray entry
// (and with it "Quit Quillo") stays reachable.
QImage fallbackMenuBarIcon();

// The icon filled with `color` where it is opaque (source-atop); null when `icon` is null.
QImage tintedMenuBarIcon(const QImage& icon, const QColor& color);

// `icon` (drawn in `color`) with a thin outline in the contrasting tone: white around a dark
// colour, black around a light one. A panel has no "template" colour to draw with here, and
// panels come light and dark, so a flat black or white glyph would vanish on one of them.
// The outline is one logical pixel wide, at most, translucent; null when `icon` is null.
//
//   QImage shown = outlinedMenuBarIcon(tintedMenuBarIcon(icon, Qt::black), Qt::black);
QImage outlinedMenuBarIcon(const QImage& icon, const QColor& color);

// `image` drawn at opacity `alpha` (the pulse).
QImage withAlpha(const QImage& image, double alpha);

}  // namespace quillo

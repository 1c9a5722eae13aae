/*
 * Exercises the functions behind the tray icon one by one, with plain values, small in-memory
 * images and temporary folders instead of a docked icon. The state and pulse tests need nothing
 * but their inputs, while the tests that load or repaint an image call testing::qtApp() first. The
 * image tests follow the path a glyph takes: it is found in a resource folder, loaded at single or
 * double size, then tinted, outlined or faded. The last test joins the lookup and the loading on
 * the icons bundled with the app.
 */
#include "app/status_icon.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTemporaryDir>
#include <filesystem>

#include "app_test_support.h"

namespace quillo {
namespace {

TEST(StatusIconTest, IconStateFirstMatchWins) {
  struct Case {
    bool recording;
    bool processing;
    ModelState model;
    IconState expected;
  };
  // The first row sets recording, processing and a model error together and expects red, so
  // recording outranks both. With recording off, processing gives orange whether the model failed
  // or is ready. Only when both are off does the model decide.
  const Case cases[] = {
      {true, true, ModelState::error("x"), {IconTint::red, false}},
      {false, true, ModelState::error("x"), {IconTint::orange, true}},
      {false, true, ModelState::ready(), {IconTint::orange, true}},
      {false, false, ModelState::error("x"), {IconTint::yellow, false}},
      {false, false, ModelState::ready(), {IconTint::none, false}},
      {false, false, ModelState::notLoaded(), {IconTint::none, true}},
      {false, false, ModelState::loading(), {IconTint::none, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iconStateFor(c.recording, c.processing, c.model), c.expected);
  }
}

TEST(StatusIconTest, PulseFallsToPointThreeThenRisesToOne) {
  // nextPulseAlpha takes the direction by reference and turns it over at either end of the range,
  // which is what ends both loops below.
  bool up = false;
  double a = 1.0;
  a = nextPulseAlpha(a, up);
  EXPECT_NEAR(a, 0.96, 1e-12);
  EXPECT_FALSE(up);
  // Starts at 1 for the step to 0.96 already taken above.
  int ticks = 1;
  while (!up) {
    a = nextPulseAlpha(a, up);
    ++ticks;
  }
  EXPECT_DOUBLE_EQ(a, 0.3);
  EXPECT_EQ(ticks, 18);  // 17 steps of 0.04 leave 0.32; the 18th clamps
  a = nextPulseAlpha(a, up);
  EXPECT_NEAR(a, 0.34, 1e-12);
  while (up) a = nextPulseAlpha(a, up);
  // From 0.3, 17 steps of 0.04 reach 0.98 and the next would give 1.02, so the value is held at
  // exactly 1.0.
  EXPECT_DOUBLE_EQ(a, 1.0);
}

// Writes a `size` x `size` icon whose left half is opaque black and right half transparent.
void writeIcon(const std::filesystem::path& file, int size) {
  QImage image(size, size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size / 2; ++x) image.setPixelColor(x, y, Qt::black);
  // A fatal assertion returns from this helper only, so the calling test carries on after a failed
  // save.
  ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
}

TEST(StatusIconTest, LoadsTheDoubleSizeIconFirstThenTheSingle) {
  testing::qtApp();
  QTemporaryDir dir;
  const std::filesystem::path root = dir.path().toStdString();

  EXPECT_TRUE(loadMenuBarIcon(root).isNull()) << "neither file";

  writeIcon(root / "MenuBarIcon.png", 18);
  QImage single = loadMenuBarIcon(root);
  ASSERT_FALSE(single.isNull());
  EXPECT_EQ(single.size(), QSize(18, 18));
  EXPECT_DOUBLE_EQ(single.devicePixelRatio(), 1.0);

  // The single-size file stays in place, so this load shows which of the two is preferred.
  writeIcon(root / "MenuBarIcon@2x.png", 36);
  QImage twice = loadMenuBarIcon(root);
  EXPECT_EQ(twice.size(), QSize(36, 36));
  EXPECT_DOUBLE_EQ(twice.devicePixelRatio(), 2.0);
  // 36 pixels at a ratio of 2 cover 18 units, so either file is drawn at the same size.
  EXPECT_EQ(twice.deviceIndependentSize(), QSizeF(18, 18));

  // A damaged double-size file falls back to the single one.
  {
    // Opening with "wb" empties the valid PNG: the file still exists but no longer decodes, so the
    // fallback cannot rest on existence alone.
    std::FILE* f = std::fopen((root / "MenuBarIcon@2x.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a png", f);
    std::fclose(f);
  }
  EXPECT_EQ(loadMenuBarIcon(root).size(), QSize(18, 18));
}

TEST(StatusIconTest, TintFillsOnlyTheOpaquePixels) {
  testing::qtApp();
  QImage icon(4, 4, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::transparent);
  icon.setPixelColor(0, 0, Qt::black);
  const QColor red = tintColor(IconTint::red);
  const QImage tinted = tintedMenuBarIcon(icon, red);
  EXPECT_EQ(tinted.pixelColor(0, 0), red);
  EXPECT_EQ(tinted.pixelColor(3, 3).alpha(), 0);
  EXPECT_TRUE(tintedMenuBarIcon(QImage(), red).isNull());
}

TEST(StatusIconTest, OutlineContrastsWithTheGlyphColourAndLeavesTheGlyph) {
  testing::qtApp();
  struct Case {
    QColor glyph;
    QColor ring;
  };
  // Yellow counts as light and gets a black ring, red counts as dark and gets a white one. The
  // near-white grey shows that the choice is not a comparison with pure white.
  const Case cases[] = {
      {Qt::black, Qt::white},
      {Qt::white, Qt::black},
      {tintColor(IconTint::red), Qt::white},
      {tintColor(IconTint::yellow), Qt::black},
      {QColor(240, 240, 240), Qt::black},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.glyph.name().toStdString());
    QImage icon(6, 6, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    icon.setPixelColor(3, 3, c.glyph);
    const QImage out = outlinedMenuBarIcon(icon, c.glyph);
    ASSERT_EQ(out.size(), icon.size());
    EXPECT_EQ(out.pixelColor(3, 3), c.glyph) << "the glyph itself is untouched";
    // One diagonal and two side neighbours of the glyph at (3, 3); the corners checked below lie
    // two or more pixels away from it.
    for (const QPoint p : {QPoint(2, 2), QPoint(4, 3), QPoint(3, 4)}) {
      const QColor ring = out.pixelColor(p);
      EXPECT_NEAR(ring.alphaF(), 0.6, 0.01);
      // One channel is enough, since the expected ring is either black (0) or white (255).
      EXPECT_EQ(ring.red(), c.ring.red());
    }
    EXPECT_EQ(out.pixelColor(0, 0).alpha(), 0) << "nothing beyond one pixel";
    EXPECT_EQ(out.pixelColor(5, 5).alpha(), 0);
  }
  EXPECT_TRUE(outlinedMenuBarIcon(QImage(), Qt::black).isNull());
}

TEST(StatusIconTest, AlphaScalesOpacity) {
  testing::qtApp();
  QImage icon(2, 2, QImage::Format_ARGB32_Premultiplied);
  icon.fill(Qt::black);
  // Alpha is stored in 8 bits here and 0.3 * 255 is 76.5, so the result can only be close to 0.3.
  EXPECT_NEAR(withAlpha(icon, 0.3).pixelColor(0, 0).alphaF(), 0.3, 0.01);
  EXPECT_EQ(withAlpha(icon, 1.0).pixelColor(1, 1).alpha(), 255);
}

TEST(StatusIconTest, ResourcesAreFoundBesideAnInstalledExecutableThenInTheBuildTree) {
  QTemporaryDir dir;
  const std::filesystem::path root = dir.path().toStdString();
  const std::filesystem::path installedExe = root / "prefix" / "bin" / "quillo";
  const std::filesystem::path installedShare = root / "prefix" / "share" / "quillo";
  const std::filesystem::path buildCopy = root / "build" / "share" / "quillo";
  std::filesystem::create_directories(installedExe.parent_path());
  std::filesystem::create_directories(buildCopy);

  EXPECT_EQ(resourceDirectory(installedExe, buildCopy), buildCopy) << "not installed yet";
  EXPECT_EQ(resourceDirectory(installedExe, std::nullopt), std::nullopt);
  // The fallback folder must exist too; a path that leads nowhere is not handed back.
  EXPECT_EQ(resourceDirectory(installedExe, root / "missing"), std::nullopt);
  EXPECT_EQ(resourceDirectory("", std::nullopt), std::nullopt) << "never the working folder";

  std::filesystem::create_directories(installedShare);
  EXPECT_EQ(resourceDirectory(installedExe, buildCopy), installedShare) << "installed first";
}

TEST(StatusIconTest, BundledIconsAreFoundAndLoad) {
  testing::qtApp();
  const auto dir = resourceDirectory();
  ASSERT_TRUE(dir);
  const QImage icon = loadMenuBarIcon(*dir);
  ASSERT_FALSE(icon.isNull());
  // Compared in device-independent units, so it holds whichever of the two sizes was loaded.
  EXPECT_EQ(icon.deviceIndependentSize(), QSizeF(kMenuBarIconSize, kMenuBarIconSize));
}

}  // namespace
}  // namespace quillo

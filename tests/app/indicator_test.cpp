#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "app/main_thread.h"
#include "app/overlay_panel.h"
#include "app_test_support.h"

namespace quillo {
namespace {

// Runs the event loop for `ms` milliseconds (fades take 0.2 s at most).
void spin(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Visible pills on screen (top-level windows with the pill's size).
int visiblePills() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->size() == QSize(OverlayPanel::pillWidth, OverlayPanel::pillHeight))
      ++n;
  }
  return n;
}

class IndicatorTest : public ::testing::Test {
 protected:
  IndicatorTest() { testing::qtApp(); }
  ~IndicatorTest() override {
    panel.reset();
    spin(1);  // run deferred deletions
  }
  // Runs what the panel posted.
  void run() { QCoreApplication::processEvents(); }

  std::unique_ptr<OverlayPanel> panel = std::make_unique<OverlayPanel>(mainThreadExecutor());
};

TEST(PillFrameTest, CentredHorizontallyFourteenBelowTheTop) {
  struct Case {
    QRect available;
    QRect expected;
  };
  const Case cases[] = {
      // 1440 wide with a 25-pixel panel on top.
      {QRect(0, 25, 1440, 850), QRect(615, 39, 210, 44)},
      {QRect(0, 0, 800, 600), QRect(295, 14, 210, 44)},
      // A second screen to the right, a panel on the left.
      {QRect(1920 + 64, 0, 1920 - 64, 1080), QRect(1920 + 64 + 823, 14, 210, 44)},
      // Narrower than the pill: still centred, so it overhangs both sides.
      {QRect(0, 0, 100, 50), QRect(-55, 14, 210, 44)},
  };
  for (const Case& c : cases) EXPECT_EQ(pillFrame(c.available), c.expected);
}

TEST_F(IndicatorTest, ShowListensWithAPulsingRedDotAtTheTopCentre) {
  panel->show();
  EXPECT_FALSE(panel->snapshot()) << "nothing happens until the main loop runs the job";
  run();
  const auto s = panel->snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, QStringLiteral("Listening..."));
  EXPECT_TRUE(s->pulsing);
  EXPECT_EQ(s->dotColor, QColor(255, 59, 48));
  EXPECT_EQ(s->textColor, QColor::fromRgbF(1.0f, 0.42f, 0.35f, 1.0f));
  EXPECT_TRUE(s->visible);
  EXPECT_EQ(s->frame, pillFrame(QGuiApplication::primaryScreen()->availableGeometry()));
  EXPECT_EQ(s->labelFrame.x(), 46);
  EXPECT_EQ(s->labelFrame.width(), 152);
  EXPECT_EQ(s->labelFrame.y(), (44 - s->labelFrame.height()) / 2);
}

TEST_F(IndicatorTest, PillNeverTakesFocus) {
  panel->show();
  run();
  QWidget* pill = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->size() == QSize(210, 44)) pill = w;
  ASSERT_NE(pill, nullptr);
  EXPECT_TRUE(pill->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(pill->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(pill->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(pill->windowFlags() & Qt::X11BypassWindowManagerHint) << "no taskbar entry";
  EXPECT_EQ(pill->windowType(), Qt::Tool);
  EXPECT_TRUE(pill->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(pill->testAttribute(Qt::WA_TranslucentBackground));
  // Qt's offscreen platform activates every window it shows; real displays honour the flags.
  if (QGuiApplication::platformName() != QStringLiteral("offscreen")) {
    EXPECT_NE(QApplication::activeWindow(), pill);
  }
}

TEST_F(IndicatorTest, ShowProcessingChangesThePillInPlaceAndStopsThePulse) {
  panel->show();
  run();
  spin(300);  // let the pulse dim the dot
  const QRect labelBefore = panel->snapshot()->labelFrame;
  panel->showProcessing();
  run();
  const auto s = panel->snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, QStringLiteral("Processing..."));
  EXPECT_FALSE(s->pulsing);
  EXPECT_DOUBLE_EQ(s->dotOpacity, 1.0) << "the dot stays fully opaque";
  EXPECT_EQ(s->dotColor, QColor(255, 204, 0));
  EXPECT_EQ(s->textColor, QColor::fromRgbF(1.0f, 0.76f, 0.28f, 1.0f));
  EXPECT_EQ(s->labelFrame, labelBefore);
  EXPECT_EQ(visiblePills(), 1);
}

TEST_F(IndicatorTest, ShowProcessingWhileHiddenBuildsAStillPill) {
  panel->showProcessing();
  run();
  const auto s = panel->snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, QStringLiteral("Processing..."));
  EXPECT_FALSE(s->pulsing);
}

TEST_F(IndicatorTest, HideFadesOutAndDiscardsThePill) {
  panel->hide();  // nothing shown: nothing happens
  run();
  EXPECT_FALSE(panel->snapshot());

  panel->show();
  run();
  panel->hide();
  run();
  EXPECT_TRUE(panel->snapshot()) << "still there while it fades";
  spin(400);
  EXPECT_FALSE(panel->snapshot());
  EXPECT_EQ(visiblePills(), 0);
}

TEST_F(IndicatorTest, ShowDuringTheFadeLeavesOnlyTheNewPill) {
  panel->show();
  run();
  panel->hide();
  panel->show();
  run();
  EXPECT_EQ(visiblePills(), 1);
  spin(400);  // the old fade would have ended by now
  ASSERT_TRUE(panel->snapshot());
  EXPECT_EQ(panel->snapshot()->text, QStringLiteral("Listening..."));
  EXPECT_EQ(visiblePills(), 1);
  panel->hide();
  run();
  spin(400);
  EXPECT_EQ(visiblePills(), 0);
}

TEST_F(IndicatorTest, ShowWhileShownReplacesThePill) {
  panel->show();
  panel->show();
  run();
  EXPECT_EQ(visiblePills(), 1);
}

// After a dictation that heard nothing the pill says so, still and grey, for a moment, then
// goes by itself; a dictation started meanwhile keeps its own pill.
TEST_F(IndicatorTest, NoSpeechIsShownForAMomentAndThenHides) {
  constexpr int noticeMs = 400;  // the app's notice stays longer; the rule is the same
  panel = std::make_unique<OverlayPanel>(mainThreadExecutor(), std::chrono::milliseconds(noticeMs));
  panel->show();
  run();
  panel->showProcessing();
  panel->showNoSpeech();
  run();
  const auto s = panel->snapshot();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, QStringLiteral("No speech heard"));
  EXPECT_FALSE(s->pulsing);
  EXPECT_EQ(s->dotColor, QColor(142, 142, 147));
  EXPECT_TRUE(s->visible);
  spin(noticeMs / 2);
  EXPECT_EQ(visiblePills(), 1) << "long enough to be read";
  spin(noticeMs / 2 + 400);
  EXPECT_FALSE(panel->snapshot());
  EXPECT_EQ(visiblePills(), 0);

  panel->showNoSpeech();  // with no pill shown: one is made for the notice
  run();
  ASSERT_TRUE(panel->snapshot());
  EXPECT_EQ(panel->snapshot()->text, QStringLiteral("No speech heard"));
  panel->show();
  run();
  spin(noticeMs + 400);
  ASSERT_TRUE(panel->snapshot()) << "the new dictation's pill stays";
  EXPECT_EQ(panel->snapshot()->text, QStringLiteral("Listening..."));
  EXPECT_EQ(visiblePills(), 1);
}

// The end of a dictation that left something undone says what, in the same still grey
// notice, which goes by itself: words not typed (and where they are), a last correction not
// made, a withheld auto-submit Return, or several; so does a press that could not start
// recording. Each text fits the pill.
TEST_F(IndicatorTest, WhatADictationLeftUndoneIsShownForAMoment) {
  constexpr int noticeMs = 400;
  panel = std::make_unique<OverlayPanel>(mainThreadExecutor(), std::chrono::milliseconds(noticeMs));
  struct Case {
    std::function<void()> notice;
    QString text;
  };
  const Case cases[] = {
      {[&] { panel->showUnfinished(1, false, false); }, QStringLiteral("1 word on clipboard")},
      {[&] { panel->showUnfinished(12, false, false); }, QStringLiteral("12 words on clipboard")},
      {[&] { panel->showUnfinished(0, false, true); }, QStringLiteral("Return not pressed")},
      {[&] { panel->showUnfinished(123, false, true); },
       QStringLiteral("123 words copied, no Return")},
      {[&] { panel->showUnfinished(0, true, false); }, QStringLiteral("Correction copied")},
      {[&] { panel->showUnfinished(0, true, true); },
       QStringLiteral("Correction copied, no Return")},
      {[&] { panel->showUnfinished(123, true, false); },
       QStringLiteral("123 words, correction copied")},
      {[&] { panel->showUnfinished(1, true, true); }, QStringLiteral("Text copied, no Return")},
      {[&] { panel->showRecordingError(); }, QStringLiteral("Could not record")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    panel->show();
    run();
    c.notice();
    run();
    const auto s = panel->snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text.toStdString(), c.text.toStdString());
    EXPECT_LE(s->textWidth, s->labelFrame.width()) << "drawn whole";
    EXPECT_FALSE(s->pulsing);
    EXPECT_EQ(s->dotColor, QColor(142, 142, 147));
    // Gone once its moment is over, however late a loaded machine runs the timer.
    QDeadlineTimer gone(noticeMs * 25);
    while (panel->snapshot() && !gone.hasExpired()) spin(10);
    EXPECT_FALSE(panel->snapshot());
  }
}

// A microphone that stopped mid-dictation (its sound server went away) is told on the pill for
// as long as the dictation goes on, and the stop's processing pill stays until it is hidden:
// no notice's timer takes either away.
TEST_F(IndicatorTest, AMicrophoneThatStoppedIsToldUntilTheDictationStops) {
  constexpr int noticeMs = 400;
  panel = std::make_unique<OverlayPanel>(mainThreadExecutor(), std::chrono::milliseconds(noticeMs));
  panel->show();
  run();
  panel->showMicrophoneStopped();
  run();
  const struct {
    std::function<void()> then;
    QString text;
  } steps[] = {{[] {}, QStringLiteral("Microphone stopped")},
               {[&] { panel->showProcessing(); }, QStringLiteral("Processing...")}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text.toStdString());
    step.then();
    run();
    spin(noticeMs * 3);
    const auto s = panel->snapshot();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->visible);
    EXPECT_EQ(s->text.toStdString(), step.text.toStdString());
    EXPECT_FALSE(s->pulsing);
    EXPECT_LE(s->textWidth, s->labelFrame.width()) << "drawn whole";
  }
}

TEST_F(IndicatorTest, CallsFromAnotherThreadRunOnTheMainThreadInOrder) {
  std::thread worker([&] {
    panel->show();
    panel->showProcessing();
  });
  worker.join();
  run();
  ASSERT_TRUE(panel->snapshot());
  EXPECT_EQ(panel->snapshot()->text, QStringLiteral("Processing..."));
}

TEST(MainThreadExecutorTest, JobsFromOtherThreadsRunOnTheMainThreadInOrder) {
  testing::qtApp();
  std::vector<int> order;
  bool allOnMain = true;
  std::thread worker([&] {
    for (int i = 0; i < 5; ++i) {
      mainThreadExecutor()->post([&, i] {
        order.push_back(i);
        allOnMain = allOnMain && isMainThread();
      });
    }
  });
  worker.join();
  EXPECT_TRUE(order.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(allOnMain);
  EXPECT_TRUE(isMainThread());
}

}  // namespace
}  // namespace quillo

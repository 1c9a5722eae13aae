// The real app under many outside changes of its settings file, each made while a dictation
// runs, and the shortcut pressed around each: every change is taken up (its new shortcut
// grabbed) and every press answered, however the file is written (replaced by a rename as
// QSettings saves, or rewritten in place as an editor or `echo >` does) and whichever program
// still holds the old file open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QSettings>
#include <QThread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "dictation_road.h"
#include "platform/pulse_audio_server.h"
#include "running_app.h"
#include "xtest_input.h"

namespace quillo {
namespace {

using testing::RunningApp;

const QString kStarted = QStringLiteral("[Quillo] Recording started");
const QString kStopped = QStringLiteral("[Quillo] Recording stopped");
const QString kRegistered = QStringLiteral("[Quillo] Hotkey registered: ");

class SettingsStressAppTest : public testing::RealAppTest {
 protected:
  QString settingsFile() const {
    return home.filePath(QStringLiteral("config/quillo/quillo.conf"));
  }

  // The shortcut written into the file: by QSettings (a new file renamed over the old one) or
  // in place (the same file written over).
  void writeShortcut(const char* raw, bool inPlace) const {
    if (inPlace) {
      // Overwritten from its start without truncating it (a truncation is also a change of the
      // folder's entry, which the folder's watch would see): a comment line pads every
      // version of the file to the same length.
      constexpr std::size_t kLength = 80;
      std::string text = std::string("[General]\nshortcut=") + raw + "\n;";
      text.append(kLength - 1 - text.size(), 'x').push_back('\n');
      std::fstream out(settingsFile().toStdString(), std::ios::in | std::ios::out);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      return;
    }
    QSettings store(settingsFile(), QSettings::IniFormat);
    store.setValue(QStringLiteral("shortcut"), QString::fromLatin1(raw));
    store.sync();
  }
};

TEST_F(SettingsStressAppTest, EveryOutsideChangeDuringADictationIsTakenUp) {
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  // Silence throughout; the pipe takes a writer once the server reads it.
  std::unique_ptr<testing::MicrophoneFeed> mic;
  for (QDeadlineTimer opened(10000); !(mic && mic->valid()) && !opened.hasExpired();) {
    mic = std::make_unique<testing::MicrophoneFeed>(pulse.micPipe());
    if (!mic->valid()) QThread::msleep(50);
  }
  ASSERT_TRUE(mic && mic->valid());
  testing::XTestInput input;
  ASSERT_TRUE(input.valid());
  QProcessEnvironment env = testing::appEnvironment(home);
  env.insert("PULSE_SERVER", QString::fromStdString(pulse.serverAddress()));
  testing::placeGeneratedModel(home.filePath(QStringLiteral("Documents")).toStdString());
  writeShortcut("f5", /*inPlace=*/false);

  RunningApp app(env);
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.waitForLine(kRegistered + QStringLiteral("F5"))) << app.report();
  ASSERT_TRUE(app.waitForLine(QStringLiteral("[Quillo] Model 'base' ready"))) << app.report();

  struct Shortcut {
    const char* raw;
    const char* title;
    std::initializer_list<KeySym> keys;
  };
  const Shortcut f5{"f5", "F5", {XK_F5}};
  const Shortcut ctrlShiftSpace{
      "ctrlShiftSpace", "\u2303\u21e7 Space", {XK_Control_L, XK_Shift_L, XK_space}};
  const Shortcut* current = &f5;
  std::vector<int> held;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{held};
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Another program holds the file as it is now (an editor, a viewer, a backup), and keeps
    // holding it while the file is replaced and written again.
    const int fd = ::open(settingsFile().toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    const Shortcut* next = current == &f5 ? &ctrlShiftSpace : &f5;

    const int began = app.linesStartingWith(kStarted);
    const int ended = app.linesStartingWith(kStopped);
    // A press while the last dictation still finishes is ignored (one dictation at a time):
    // pressed again until one starts.
    bool started = false;
    for (int press = 0; press < 20 && !started; ++press) {
      input.chord(current->keys);
      QDeadlineTimer wait(3000);
      started = app.waitUntil([&] {
        return app.linesStartingWith(kStarted) > began || wait.hasExpired();
      }) && app.linesStartingWith(kStarted) > began;
    }
    ASSERT_TRUE(started) << "no dictation started\n" << app.report();
    const int registered = app.linesStartingWith(kRegistered);
    writeShortcut(next->raw, /*inPlace=*/round % 2 == 1);
    const bool taken = app.waitUntil([&] {
      return app.lines().contains(kRegistered + QString::fromUtf8(next->title)) &&
             app.linesStartingWith(kRegistered) > registered;
    });
    ASSERT_TRUE(taken) << "the change to " << next->raw << " was not taken up\n" << app.report();
    current = next;

    input.chord(current->keys);  // the new shortcut ends the dictation
    ASSERT_TRUE(app.waitUntil([&] { return app.linesStartingWith(kStopped) > ended; }))
        << "the dictation did not end with the new shortcut\n"
        << app.report();
  }
  EXPECT_TRUE(app.terminate()) << app.report();
}

}  // namespace
}  // namespace quillo

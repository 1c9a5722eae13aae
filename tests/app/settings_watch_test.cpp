// The settings watch follows the file at its path: a file replaced by a rename while another
// program still holds the old one open (an editor, a viewer, a backup tool) is watched anew,
// so later writes into it are seen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/file_change_watcher.h"
#include "app_test_support.h"

namespace quillo {
namespace {

void writeFile(const std::string& path, const std::string& text, std::ios::openmode mode) {
  std::ofstream out(path, std::ios::binary | mode);
  out << text;
}

// Runs the event loop until `changes` passes `before` (true) or a few seconds went by.
bool changedAfter(const int& changes, int before) {
  QDeadlineTimer deadline(5000);
  while (changes == before && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return changes > before;
}

TEST(SettingsWatchTest, AFileReplacedWhileTheOldOneIsHeldOpenIsStillWatched) {
  testing::qtApp();
  QTemporaryDir dir;
  const std::string path = dir.filePath(QStringLiteral("quillo.conf")).toStdString();
  writeFile(path, "[General]\nshortcut=f5\n", std::ios::trunc);
  int changes = 0;
  FileChangeWatcher watcher(path, [&] { ++changes; });

  // Replaced the way QSettings saves, while another program keeps the old file open.
  const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string temporary = path + ".tmp";
    writeFile(temporary, "[General]\nshortcut=optionSpace\n", std::ios::trunc);
    int before = changes;
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
    ASSERT_TRUE(changedAfter(changes, before)) << "the rename went unseen";

    // Then written in place, as an editor or `echo >>` does.
    before = changes;
    writeFile(path, "mode=batch\n", std::ios::app);
    EXPECT_TRUE(changedAfter(changes, before)) << "a write into the new file went unseen";
  }
  ::close(held);
}

}  // namespace
}  // namespace quillo

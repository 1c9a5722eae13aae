// The settings watch follows the file at its path: a file replaced by a rename while another
// program still holds the old one open (an editor, a viewer, a backup tool) is watched anew,
// so later writes into it are seen; a file whose folders are made while the watch is placed
// is seen too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// A first save makes the settings folders and the file the way QSettings does (each folder of
// the path, then a temporary file renamed into place), while the watch placed on the nearest
// existing folder moves down the path. Each folder comes at a random moment, so some come
// between the watch's look at the path and the placing of its watch: the save must be seen
// all the same. Many first saves at once, so that some fall into that moment.
TEST(SettingsWatchTest, AFirstSaveThatMakesTheFoldersIsSeen) {
  testing::qtApp();
  QTemporaryDir dir;
  constexpr int kRounds = 5;
  constexpr int kSavesPerRound = 64;
  // Longer than the watch waits for a burst of events to settle, so that a save whose folders
  // went unseen is not read by chance at the end of that wait.
  static constexpr auto kBeforeTheFile = std::chrono::milliseconds(250);
  std::mt19937 random(20261214);
  // Each save starts at its own moment while the watches' events are being handled.
  std::uniform_int_distribution<int> startMicroseconds(0, 100'000);
  std::uniform_int_distribution<int> pauseMicroseconds(0, 300);
  for (int round = 0; round < kRounds; ++round) {
    struct Save {
      std::filesystem::path file;
      bool seen = false;  // a report came once the file held the new setting
      std::unique_ptr<FileChangeWatcher> watcher;
    };
    std::vector<Save> saves(kSavesPerRound);
    std::vector<std::jthread> savers;
    for (int i = 0; i < kSavesPerRound; ++i) {
      Save& save = saves[static_cast<std::size_t>(i)];
      const std::filesystem::path home =
          dir.filePath(QStringLiteral("%1-%2").arg(round).arg(i)).toStdString();
      std::filesystem::create_directory(home);
      save.file = home / "config" / "quillo" / "quillo.conf";
      save.watcher = std::make_unique<FileChangeWatcher>(save.file, [&save] {
        std::ifstream in(save.file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        save.seen = save.seen || text == "[General]\nshortcut=optionSpace\n";
      });
      const auto start = std::chrono::microseconds(startMicroseconds(random));
      const auto pause = std::chrono::microseconds(pauseMicroseconds(random));
      savers.emplace_back([file = save.file, start, pause] {
        std::this_thread::sleep_for(start);
        std::filesystem::create_directory(file.parent_path().parent_path());
        std::this_thread::sleep_for(pause);
        std::filesystem::create_directory(file.parent_path());
        std::this_thread::sleep_for(kBeforeTheFile);
        const std::string temporary = file.string() + ".tmp";
        writeFile(temporary, "[General]\nshortcut=optionSpace\n", std::ios::trunc);
        std::filesystem::rename(temporary, file);
      });
    }
    QDeadlineTimer deadline(5000);
    const auto allSeen = [&] {
      return std::all_of(saves.begin(), saves.end(), [](const Save& s) { return s.seen; });
    };
    while (!allSeen() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    savers.clear();
    for (const Save& save : saves) {
      EXPECT_TRUE(save.seen) << "the first save of " << save.file << " went unseen";
    }
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace quillo

// The settings file is read as any input from outside: a readable regular file of at most
// 1 MiB, or nothing at all, with a line saying what is wrong with it; values are shown cut
// short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/preferences.h"

namespace quillo {
namespace {

using Model = Preferences::ModelChoice;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An INI file of exactly `bytes` bytes that chooses the small model (comment lines fill it).
std::string smallModelFileOf(std::size_t bytes) {
  std::string text = "[General]\nmodel=small\n";
  while (text.size() < bytes) {
    const std::size_t room = bytes - text.size();
    if (room <= 2) {
      text.append(room, '\n');
    } else {
      std::string line = ";" + std::string(std::min<std::size_t>(room - 2, 4000), 'x') + "\n";
      text += line;
    }
  }
  return text;
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// How a value cut short reads: the characters kept, an ellipsis and the value's length.
std::string cutShown(std::string kept, std::size_t characters) {
  return kept.append("\u2026 (").append(std::to_string(characters)).append(" characters)");
}

struct Lines {
  std::vector<std::string> all;
  LinePrinter printer() {
    return [this](std::string_view line) { all.emplace_back(line); };
  }
};

TEST(SettingsFileTest, OnlyARegularFileWithinTheBoundIsRead) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* problem;  // empty: the file is read
  };
  std::vector<Case> cases = {
      {"a file of exactly 1 MiB",
       [](const std::string& p) { writeFile(p, smallModelFileOf(Preferences::kMaxFileBytes)); },
       ""},
      {"a file one byte past 1 MiB",
       [](const std::string& p) { writeFile(p, smallModelFileOf(Preferences::kMaxFileBytes + 1)); },
       "it holds 1048577 bytes, more than the limit of 1048576 bytes for a settings file"},
      {"a folder",
       [](const std::string& p) { ASSERT_TRUE(QDir().mkdir(QString::fromStdString(p))); },
       "it is a folder, not a regular file"},
      {"a device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "it is a device, not a regular file"},
      {"a link that leads to itself",
       [](const std::string& p) { ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0); },
       "it is not a file Quillo may read (Too many levels of symbolic links)"},
  };
  // Permission bits do not stop root.
  if (::geteuid() != 0) {
    cases.push_back({"a file its user may not read",
                     [](const std::string& p) {
                       writeFile(p, "[General]\nmodel=small\n");
                       ASSERT_EQ(::chmod(p.c_str(), 0200), 0);
                     },
                     "it is not a file Quillo may read (Permission denied)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("quillo.conf")).toStdString();
    c.make(path);
    Lines lines;
    Preferences prefs(path, lines.printer());
    const std::string problem = c.problem;
    EXPECT_EQ(prefs.model(), problem.empty() ? Model::small : Model::base);
    prefs.mode();
    if (problem.empty()) {
      EXPECT_TRUE(lines.all.empty());
      continue;
    }
    // Told once, whatever the number of reads.
    EXPECT_EQ(lines.all, std::vector<std::string>{"[Quillo] The settings file " + path +
                                                  " is not read: " + problem +
                                                  "; the default settings apply until it is one"});
    lines.all.clear();
    EXPECT_FALSE(prefs.setModel(Model::small));
    EXPECT_EQ(lines.all,
              std::vector<std::string>{"[Quillo] Could not save the setting \"model\" to " + path +
                                       ": " + problem});
  }
}

// A named pipe would hold every read until some program writes to it and closes it. The test
// holds its writing end open (so a read that opens it would wait) and lets go after a while
// so that a faulty read ends, late.
TEST(SettingsFileTest, ANamedPipeReadsAsNoSettingsAtOnceAndIsToldAgainAfterItWasFixed) {
  QTemporaryDir dir;
  const std::string path = dir.filePath(QStringLiteral("quillo.conf")).toStdString();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  Lines lines;
  Preferences prefs(path, lines.printer());

  auto read = std::async(std::launch::async, [&] { return prefs.model(); });
  const bool prompt = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::close(writer);  // a read still waiting ends now
  EXPECT_TRUE(prompt) << "reading the settings waited on the named pipe";
  EXPECT_EQ(read.get(), Model::base);
  ASSERT_EQ(lines.all.size(), 1u);
  EXPECT_EQ(lines.all[0], "[Quillo] The settings file " + path +
                              " is not read: it is a named pipe (FIFO), not a regular file; the "
                              "default settings apply until it is one");

  // Put right, the file is read; the same mistake made again is told again.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  writeFile(path, "[General]\nmodel=small\n");
  EXPECT_EQ(prefs.model(), Model::small);
  EXPECT_TRUE(prefs.setModel(Model::largeTurbo));
  EXPECT_EQ(prefs.model(), Model::largeTurbo);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(prefs.model(), Model::base);
  EXPECT_EQ(lines.all.size(), 2u);
}

TEST(SettingsFileTest, AnUnrecognisedValueIsShownCutShort) {
  const std::string sixtyFour(Preferences::kMaxShownCharacters, 'v');
  struct Case {
    std::string stored;
    std::string shown;
  };
  const Case cases[] = {
      {sixtyFour, sixtyFour},
      {sixtyFour + "w", cutShown(sixtyFour, 65)},
      {std::string(200000, 'z'), cutShown(std::string(64, 'z'), 200000)},
      // Characters, not bytes: a cut never splits one.
      {std::string(30, 'a') + repeat("\u00e9", 40),
       cutShown(std::string(30, 'a') + repeat("\u00e9", 34), 70)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.substr(0, 80));
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("quillo.conf")).toStdString();
    writeFile(path, "[General]\nmode=" + c.stored + "\n");
    Lines lines;
    Preferences prefs(path, lines.printer());
    EXPECT_EQ(prefs.mode(), Preferences::TranscriptionMode::live);
    EXPECT_EQ(lines.all, std::vector<std::string>{"[Quillo] Unrecognised setting mode=\"" +
                                                  c.shown + "\" ignored; using \"live\""});
  }
}

}  // namespace
}  // namespace quillo

/*
 * Checks the machine facts and the log formatting, mostly through the internal helpers, which take
 * their text, page size or path as arguments and so can be given exact cases. The public calls
 * depend on the machine, so they get only loose bounds.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/log_sink.h"
#include "support/process_temp_folder.h"

namespace platform {
namespace {

TEST(SystemInfo, ResidentMemoryIsReadFromProc) {
  const auto before = residentMemoryBytes();
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 0u);
  // Touching a few megabytes must show up as resident memory.
  constexpr std::size_t kTouched = 32 << 20;
  // Filling with ones writes to every page; memory merely reserved would not count as resident.
  std::vector<char> block(kTouched, 1);
  const auto after = residentMemoryBytes();
  ASSERT_TRUE(after);
  // Asks for growth of at least 15 MiB out of 32, which leaves room for memory given back
  // meanwhile. Both sides only add, so the unsigned values cannot wrap.
  EXPECT_GE(*after + (1 << 20), *before + kTouched / 2);
  EXPECT_EQ(block[kTouched - 1], 1);
}

struct StatmCase {
  const char* text;
  std::optional<std::uint64_t> bytes;
};

TEST(SystemInfo, StatmParsing) {
  // The second field counts resident pages: 250 * 4096 = 1024000 bytes. In the last case 2^52
  // pages of 2^12 bytes make 2^64, one more than 64 bits hold, which would wrap to 0.
  const StatmCase cases[] = {
      {"1000 250 30 4 0 60 0\n", 250u * 4096u},
      {"1000", std::nullopt},
      {"", std::nullopt},
      {"1000 x 30", std::nullopt},
      {"1000 -5 30", std::nullopt},
      {"1 99999999999999999999", std::nullopt},
      {"1 4503599627370496 0", std::nullopt},  // pages * page size overflows 64 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::residentBytesFromStatm(c.text, 4096), c.bytes) << c.text;
}

TEST(SystemInfo, DmiTextIsTrimmedAndEmptyWhenAbsent) {
  const auto dir = quillo_test::processTempFolder() / "dmi";
  std::filesystem::create_directories(dir);
  const auto file = dir / "product_name";
  {
    // The inner scope closes the stream, so the text is on disk before it is read back.
    std::ofstream out(file);
    out << "  ThinkPad X1 Carbon Gen 9 \n";
  }
  EXPECT_EQ(internal::readDmiText(file), "ThinkPad X1 Carbon Gen 9");
  EXPECT_EQ(internal::readDmiText(dir / "missing"), "");
  { std::ofstream out(file, std::ios::trunc); }
  EXPECT_EQ(internal::readDmiText(file), "");
  std::filesystem::remove_all(dir);
  // On this machine: a string without line breaks or surrounding blanks, possibly empty.
  const std::string model = hardwareModel();
  EXPECT_EQ(model.find('\n'), std::string::npos);
}

TEST(SystemInfo, MachineFactsArePlausible) {
  EXPECT_GT(physicalMemoryBytes(), 0u);
}

TEST(LogSink, LinesCarryTheCategoryAndStaySafe) {
  EXPECT_EQ(internal::formatLogLine("ZedavevOve", "Loading models"), "[ZedavevOve] Loading models");
  EXPECT_EQ(internal::formatLogLine("c", "100% done %s %n"), "[c] 100% done %s %n");
  // The explicit length keeps the bytes after the NUL. NUL and the invalid 0xFF each become
  // U+FFFD; the expected literal is split because "b" would otherwise be read as another hex digit
  // of \xBD.
  EXPECT_EQ(internal::formatLogLine("c", std::string("a\0b\xFF", 4)),
            "[c] a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_EQ(internal::syslogPriority(LogLevel::debug), LOG_DEBUG);
  EXPECT_EQ(internal::syslogPriority(LogLevel::info), LOG_INFO);
  EXPECT_EQ(internal::syslogPriority(LogLevel::error), LOG_ERR);
  EXPECT_EQ(internal::syslogPriority(LogLevel::fault), LOG_CRIT);
}

// Both sinks are alive at once, and the "%s" has no argument to match it, so it must be written as
// plain text.
TEST(LogSink, SystemSinksOfSeveralSubsystemsWriteWithoutFailing) {
  auto engine = systemLogSink("com.dadudevid.zedavevove", "ZedavevOve");
  auto hub = systemLogSink("com.example.hub", "HubApi");
  engine->write(LogLevel::debug, "quillo platform test line");
  hub->write(LogLevel::info, "quillo platform test line %s");
}

}  // namespace
}  // namespace platform

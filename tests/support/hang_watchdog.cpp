// Linked into every test program: a test (or the program's end after its last test) that runs
// far longer than any should is taken for a hang. The watchdog then prints what hangs, the
// processes of the session and the stacks of every thread of the program (through gdb, where
// the machine lets it attach), and aborts, so a run that would otherwise wait until the CI's
// own limit ends with the place it stood.
//
// QUILLO_TEST_HANG_SECONDS sets the limit (default 600; 0 turns the watchdog off).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr long kDefaultLimitSeconds = 600;

// Watches one thing at a time: a test while it runs, then the program's exit. It is never
// destroyed, so that it still watches while static objects are torn down at exit.
class HangWatchdog {
 public:
  explicit HangWatchdog(std::chrono::seconds limit) : limit_(limit) {
    std::thread([this] { watch(); }).detach();
  }

  void arm(std::string what) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(what);
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

 private:
  [[noreturn]] void watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!deadline_) {
        changed_.wait(lock);
      } else if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
                 std::chrono::steady_clock::now() >= *deadline_) {
        report();
        std::abort();
      }
    }
  }

  void report() const {
    std::fprintf(stderr, "\n[watchdog] %s has run for %lld s: taken for a hang\n", watched_.c_str(),
                 static_cast<long long>(limit_.count()));
    std::fflush(stderr);
    const std::string pid = std::to_string(getpid());
    const std::string commands = "ps -o pid,ppid,stat,etime,args --forest -g $(ps -o sid= -p " +
                                 pid + ") 1>&2; " + "gdb -p " + pid +
                                 " -batch -nx -ex 'thread apply all bt' 1>&2 2>/dev/null";
    static_cast<void>(std::system(commands.c_str()));
  }

  const std::chrono::seconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string watched_;
};

// Owned by gtest, which deletes it at exit; the watchdog it drives lives on.
class WatchdogListener final : public ::testing::EmptyTestEventListener {
 public:
  explicit WatchdogListener(HangWatchdog& watchdog) : watchdog_(watchdog) {}
  void OnTestStart(const ::testing::TestInfo& test) override {
    watchdog_.arm(std::string(test.test_suite_name()) + "." + test.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.disarm(); }
  // Static objects are torn down after this: threads joined, servers stopped.
  void OnTestProgramEnd(const ::testing::UnitTest&) override {
    watchdog_.arm("the program's end, after its last test,");
  }

 private:
  HangWatchdog& watchdog_;
};

std::chrono::seconds limitFromEnvironment() {
  const char* text = std::getenv("QUILLO_TEST_HANG_SECONDS");
  if (text == nullptr || *text == '\0') return std::chrono::seconds(kDefaultLimitSeconds);
  char* end = nullptr;
  const long seconds = std::strtol(text, &end, 10);
  return std::chrono::seconds(*end == '\0' && seconds > 0 ? seconds : 0);
}

// Registered as an environment so that it exists before the first test under gtest_main.
class WatchdogEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::chrono::seconds limit = limitFromEnvironment();
    if (limit.count() > 0) {
      static HangWatchdog& watchdog = *new HangWatchdog(limit);
      ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener(watchdog));
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kWatchdog =
    ::testing::AddGlobalTestEnvironment(new WatchdogEnvironment);

}  // namespace

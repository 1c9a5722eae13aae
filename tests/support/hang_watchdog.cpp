// Linked into every test program: a test that runs far longer than any test should is taken
// for a hang. The watchdog then prints which test it is, the stacks of every thread of the
// program (through gdb, where the machine lets it attach) and the processes it started, and
// aborts, so a run that would otherwise wait until the CI's own limit ends with the place it
// stood.
//
// QUILLO_TEST_HANG_SECONDS sets the limit per test (default 600; 0 turns the watchdog off).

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

class HangWatchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit HangWatchdog(std::chrono::seconds limit) : limit_(limit) {
    thread_ = std::thread([this] { watch(); });
  }
  ~HangWatchdog() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

  void OnTestStart(const ::testing::TestInfo& test) override {
    std::lock_guard lock(mutex_);
    running_ = std::string(test.test_suite_name()) + "." + test.name();
    deadline_ = std::chrono::steady_clock::now() + limit_;
    changed_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(mutex_);
    deadline_.reset();
    changed_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!deadline_) {
        changed_.wait(lock);
        continue;
      }
      if (changed_.wait_until(lock, *deadline_) == std::cv_status::timeout && deadline_ &&
          std::chrono::steady_clock::now() >= *deadline_) {
        report();
        std::abort();
      }
    }
  }

  void report() const {
    std::fprintf(stderr, "\n[watchdog] %s has run for %lld s: taken for a hang\n", running_.c_str(),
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
  std::string running_;
  bool stopping_ = false;
  std::thread thread_;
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
      ::testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog(limit));
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kWatchdog =
    ::testing::AddGlobalTestEnvironment(new WatchdogEnvironment);

}  // namespace

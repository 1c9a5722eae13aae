// The default input's name is the sound server's name for the microphone, not PortAudio's
// name for the plugin that reaches it ("default").
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/pulse_audio_server.h"

extern char** environ;

namespace platform {
namespace {

// Sets an environment variable for the scope, restoring the earlier value after.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs pactl with `args` against the server in $PULSE_SERVER; true when it succeeded.
bool pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "pactl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// PortAudio lists its devices once per process, when it starts: the test runs in a process of
// its own, so that no earlier test's start (without this sound server) decides what it sees.
constexpr const char* kOwnProcess = "QUILLO_SOUND_SERVER_TEST_CHILD";

TEST(SoundServerDeviceTest, TheDefaultInputIsNamedAsTheSoundServerDescribesIt) {
  if (std::getenv(kOwnProcess) == nullptr) {
    ScopedEnvironment child(kOwnProcess, "1");
    std::string self = "/proc/self/exe";
    std::string filter =
        "--gtest_filter=" +
        std::string(testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
        "." + testing::UnitTest::GetInstance()->current_test_info()->name();
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed in its own process (its output is above)";
    return;
  }
  testing_x11::PrivatePulseAudio pulse;
  ASSERT_TRUE(pulse.running()) << "could not start a private PulseAudio server";
  ScopedEnvironment server("PULSE_SERVER", pulse.serverAddress());
  auto backend = portAudioBackend();

  // The private server's microphone, as PulseAudio describes a pipe source.
  std::optional<AudioDevice> device = backend->defaultDevice();
  ASSERT_TRUE(device.has_value()) << "PortAudio sees no default input";
  EXPECT_EQ(device->name, "Unix FIFO source " + pulse.micPipe());

  // Another default source: the next recording names it.
  ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=other",
                     "sink_properties=device.description=Headset"}));
  ASSERT_TRUE(pactl({"set-default-source", "other.monitor"}));
  device = backend->defaultDevice();
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->name, "Monitor of Headset");
}

}  // namespace
}  // namespace platform

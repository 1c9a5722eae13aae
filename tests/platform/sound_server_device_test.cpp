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

TEST(SoundServerDeviceTest, TheDefaultInputIsNamedAsTheSoundServerDescribesIt) {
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

#pragma once
// A private PulseAudio server for one test, with a pipe source as its default microphone:
// whatever the test writes into `micPipe()` (16 kHz mono signed 16-bit samples) is what the
// microphone hears, and while nothing is written the microphone delivers nothing at all, as a
// stalled device does. Clients reach it through $PULSE_SERVER = `serverAddress()`; PortAudio
// does so through ALSA's pulse plugin.
//
//   PrivatePulseAudio pulse;
//   if (!pulse.running()) FAIL() << "no PulseAudio";
//   setenv("PULSE_SERVER", pulse.serverAddress().c_str(), 1);
//
// The server runs with its runtime folder and home in a temporary folder of its own, so it
// neither sees nor disturbs a user's sound server; it is stopped and reaped on destruction.
// Header-only so the app tests can use it too.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "support/child_process.h"

extern char** environ;

namespace testing_x11 {

class PrivatePulseAudio {
 public:
  PrivatePulseAudio() {
    char pattern[] = "/tmp/quillo-pulse-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    home_ = folder_ + "/home";
    runtime_ = folder_ + "/run";
    mkdir(home_.c_str(), S_IRWXU);
    mkdir(runtime_.c_str(), S_IRWXU);
    socket_ = folder_ + "/native";
    pipe_ = folder_ + "/mic";
    script_ = folder_ + "/quillo-test.pa";
    {
      std::ofstream out(script_);
      out << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
          << "load-module module-pipe-source source_name=mic file=" << pipe_
          << " format=s16le rate=16000 channels=1\n"
          << "set-default-source mic\n"
          << "load-module module-null-sink sink_name=speaker\n"
          << "set-default-sink speaker\n";
    }
    startServer();
  }

  ~PrivatePulseAudio() {
    process_.stop();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  bool running() const { return process_.running(); }
  // Ends the server by `signal` (SIGKILL, SIGTERM: a crash, `pulseaudio -k`) and reaps it.
  void end(int signal) {
    if (process_.running()) kill(process_.pid(), signal);
    process_.stop();
  }
  // A new server on the same socket and microphone pipe (the user's sound service restarted);
  // true once it accepts connections.
  bool startAgain() {
    process_.stop();
    // A killed server leaves its pipe behind, and the pipe source makes its own or none.
    std::error_code ignored;
    std::filesystem::remove(pipe_, ignored);
    startServer();
    return running();
  }
  // The value for $PULSE_SERVER.
  std::string serverAddress() const { return "unix:" + socket_; }
  // The microphone's pipe; nothing is written to it unless the test does.
  const std::string& micPipe() const { return pipe_; }
  // The server's process, for a test that holds it still (SIGSTOP) as a loaded machine can.
  pid_t pid() const { return process_.pid(); }

 private:
  static constexpr std::chrono::seconds kStartTimeout{20};

  void startServer() {
    std::vector<std::string> args{"pulseaudio",
                                  "-n",
                                  "-F",
                                  script_,
                                  "--daemonize=no",
                                  "--exit-idle-time=-1",
                                  "--use-pid-file=no",
                                  "--system=no",
                                  "--disallow-exit=no",
                                  "--log-target=stderr"};
    std::vector<std::string> env{"HOME=" + home_, "XDG_RUNTIME_DIR=" + runtime_};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 &&
          entry.rfind("PULSE_", 0) != 0) {
        env.push_back(entry);
      }
    }
    // Its warnings (running as root, no D-Bus) would only clutter the test log: they go to
    // /dev/null with the rest of its output.
    if (process_.start({.arguments = args, .environment = env})) {
      process_.waitUntil([this] { return acceptsConnections() && micListening(); }, kStartTimeout,
                         kPollInterval);
    }
  }

  static constexpr std::chrono::milliseconds kPollInterval{50};

  // True once the pipe source has its pipe open: the kernel takes connections on the socket as
  // soon as its module is loaded, before the modules after it (the microphone among them).
  bool micListening() const {
    const int fd = open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  // True once the server accepts connections on its socket.
  bool acceptsConnections() const {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return connected;
  }

  std::string folder_;
  std::string home_;
  std::string runtime_;
  std::string script_;
  std::string socket_;
  std::string pipe_;
  quillo_test::ChildProcess process_;
};

}  // namespace testing_x11

#pragma once
// A private Xvfb for one test, started with server options of the test's choosing (for example
// without the XTEST extension), and $DISPLAY pointed at it for the test's scope.
//
//   PrivateXServer server({"-extension", "XTEST"});
//   if (!server.running()) GTEST_SKIP() << "no Xvfb";
//   ScopedDisplay use(server.display());   // XOpenDisplay(nullptr) now reaches it
//
// The server is started through posix_spawn (safe in a program that already runs threads) and
// tells its display number through -displayfd; it is terminated and reaped on destruction.
// Header-only so the app tests can use it too.

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testing_x11 {

class PrivateXServer {
 public:
  // `holdConnection` false leaves the server bare (no client at all), as a session starts.
  explicit PrivateXServer(const std::vector<std::string>& options, bool holdConnection = true) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const int readEnd = fds[0];
    // The server writes its display number here, so this end must survive the exec.
    const int writeEnd = fcntl(fds[1], F_DUPFD, kFirstInheritedFd);
    close(fds[1]);
    if (writeEnd < 0) {
      close(readEnd);
      return;
    }

    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(writeEnd),
                                  "-nolisten", "tcp",        "-screen",
                                  "0",         "64x64x24"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server's start-up chatter would only clutter the test log; and a server outliving a
    // crashed test must not hold the test runner's output open, which would keep it waiting.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(writeEnd);

    if (pid_ > 0) display_ = readDisplay(readEnd);
    close(readEnd);
    // Xvfb resets itself whenever its last client leaves, and a client connecting during the
    // reset finds no display: one connection held throughout prevents that.
    if (!display_.empty() && holdConnection) {
      keeper_ = XOpenDisplay(display_.c_str());
      if (keeper_ == nullptr) display_.clear();
    }
  }

  ~PrivateXServer() {
    if (keeper_ != nullptr) XCloseDisplay(keeper_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool running() const { return !display_.empty(); }
  // ":N", empty when the server did not come up.
  const std::string& display() const { return display_; }

 private:
  // Above the standard streams and whatever a test harness keeps open low.
  static constexpr int kFirstInheritedFd = 10;
  static constexpr int kStartTimeoutMs = 10000;

  static std::string readDisplay(int fd) {
    std::string number;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kStartTimeoutMs) <= 0) return {};
      char c = 0;
      if (read(fd, &c, 1) != 1) return {};
      if (c == '\n') break;
      number.push_back(c);
    }
    return number.empty() ? std::string() : ":" + number;
  }

  pid_t pid_ = -1;
  std::string display_;
  Display* keeper_ = nullptr;
};

// Points $DISPLAY at another server (or removes it, for nullopt) for one scope.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const std::optional<std::string>& display) {
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    if (display) {
      setenv("DISPLAY", display->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplay() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace testing_x11

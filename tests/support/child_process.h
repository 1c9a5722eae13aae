#pragma once
// A program a test runs beside itself (a server, a window manager): started with arguments and
// an environment of the test's choosing, waited for until it is ready, and on destruction
// terminated, killed if it does not end in time, and reaped.
//
//   ChildProcess server;
//   if (!server.start({.arguments = {"Xvfb", "-displayfd", "10"}, .announcementFd = 10})) ...
//   const auto line = server.readAnnouncement(std::chrono::seconds(20));   // "7"
//
//   ChildProcess wm;
//   if (wm.start({.arguments = {"openbox"}}) && !wm.waitUntil(announced, kStartTimeout)) ...
//
// Started through posix_spawn (safe in a program that already runs threads). Its standard
// output and error go to /dev/null unless the caller says otherwise: a server that outlives a
// crashed test must not hold the test runner's output open, which would keep it waiting.
// Needs nothing of GoogleTest, so the benchmarks can use it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillo_test {

class ChildProcess {
 public:
  // Where one of the child's standard streams goes, besides a descriptor of this process.
  static constexpr int kDiscard = -1;  // /dev/null
  static constexpr int kInherit = -2;  // this process's own stream

  static constexpr std::chrono::milliseconds kPollInterval{20};
  static constexpr std::chrono::seconds kStopTimeout{10};

  struct Options {
    // The program (looked up on $PATH) first, then its arguments.
    std::vector<std::string> arguments{};
    // The child's whole environment ("NAME=value" each); nullopt for this process's own.
    std::optional<std::vector<std::string>> environment{};
    int standardOutput = kDiscard;
    int standardError = kDiscard;
    // The child's descriptor on which it writes one line when it is ready (a pipe whose other
    // end readAnnouncement() reads); -1 for none.
    int announcementFd = -1;
  };

  ChildProcess() = default;
  ~ChildProcess() {
    stop();
    closeAnnouncement();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; false (and nothing running) when it could not be started.
  bool start(const Options& options) {
    stop();
    closeAnnouncement();
    if (options.arguments.empty()) return false;
    int childEnd = -1;
    if (options.announcementFd >= 0 && !openAnnouncement(options.announcementFd, childEnd)) {
      return false;
    }

    std::vector<std::string> arguments = options.arguments;
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (options.environment) {
      environment = *options.environment;
      for (auto& e : environment) envp.push_back(e.data());
      envp.push_back(nullptr);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    direct(actions, STDOUT_FILENO, options.standardOutput);
    direct(actions, STDERR_FILENO, options.standardError);
    // A pipe's ends are close-on-exec; the one placed at the announcement descriptor is not.
    if (childEnd >= 0) posix_spawn_file_actions_adddup2(&actions, childEnd, options.announcementFd);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(),
                     options.environment ? envp.data() : environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Only the child holds the writing end, so a child that ends unannounced closes the pipe.
    if (childEnd >= 0) close(childEnd);
    if (pid_ <= 0) closeAnnouncement();
    return pid_ > 0;
  }

  // Started, and neither seen to end nor stopped.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // True when the child has ended (it is then reaped); false while it runs.
  bool ended() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  // Asks `ready` every `interval` while the child runs, until it answers true (true); false
  // when the child ends or `timeout` passes first, and the child is then stopped.
  template <typename Ready>
  bool waitUntil(Ready&& ready, std::chrono::milliseconds timeout,
                 std::chrono::milliseconds interval = kPollInterval) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended()) {
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(interval);
    }
    stop();
    return false;
  }

  // The first line the child writes on its announcement descriptor, without the newline;
  // nullopt when the child closes it first, or `timeout` passes, and the child is then
  // stopped. The pipe is closed afterwards either way.
  std::optional<std::string> readAnnouncement(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = readLine(timeout);
    closeAnnouncement();
    if (!line) stop();
    return line;
  }

  // Terminates the child and reaps it, killing it when it has not ended within `timeout`.
  void stop(std::chrono::milliseconds timeout = kStopTimeout) {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(kPollInterval);
    }
  }

 private:
  static void direct(posix_spawn_file_actions_t& actions, int stream, int target) {
    if (target == kDiscard) {
      posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_WRONLY, 0);
    } else if (target >= 0) {
      posix_spawn_file_actions_adddup2(&actions, target, stream);
    }
  }

  // Opens the pipe: this process keeps the reading end, `childEnd` is the writing one.
  bool openAnnouncement(int childFd, int& childEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    announcement_ = fds[0];
    childEnd = fds[1];
    if (childEnd == childFd) {
      // dup2 onto itself would leave it close-on-exec: move it out of the way first.
      childEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, childFd + 1);
      close(fds[1]);
      if (childEnd < 0) {
        closeAnnouncement();
        return false;
      }
    }
    return true;
  }

  void closeAnnouncement() {
    if (announcement_ >= 0) close(announcement_);
    announcement_ = -1;
  }

  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    if (announcement_ < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{announcement_, POLLIN, 0};
      const int polled = poll(&p, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return std::nullopt;
      char c = 0;
      const ssize_t got = read(announcement_, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int announcement_ = -1;
};

}  // namespace quillo_test

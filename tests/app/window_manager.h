#pragma once
// A window manager (Openbox) on the test's X display for the scope of one test, as a desktop
// has one: it frames, places and focuses windows and holds its own key grabs.
//
//   WindowManager wm;
//   if (!wm.running()) GTEST_SKIP() << "no window manager";
//
// Started through posix_spawn (safe in a program that already runs threads); ready once it has
// announced itself on the root window (_NET_SUPPORTING_WM_CHECK); terminated and reaped on
// destruction, which hands its windows back to the root window.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillo::testing {

class WindowManager {
 public:
  WindowManager() {
    forgetEarlierAnnouncement();
    std::vector<std::string> args{"openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its start-up notes would only clutter the test log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openbox", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0 && !waitUntilAnnounced()) stop();
  }
  ~WindowManager() { stop(); }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  bool running() const { return pid_ > 0; }

 private:
  static constexpr const char* kAnnouncement = "_NET_SUPPORTING_WM_CHECK";

  // A window manager that ended may leave its announcement behind.
  static void forgetEarlierAnnouncement() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XDeleteProperty(display, DefaultRootWindow(display),
                    XInternAtom(display, kAnnouncement, False));
    XCloseDisplay(display);
  }
  bool waitUntilAnnounced() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const Atom check = XInternAtom(display, kAnnouncement, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool announced = false;
    while (!announced && std::chrono::steady_clock::now() < deadline) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                             &type, &format, &items, &after, &data) == Success &&
          items == 1) {
        announced = true;
      }
      if (data != nullptr) XFree(data);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (another one runs?)
        pid_ = -1;
        break;
      }
      if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(display);
    return announced;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

}  // namespace quillo::testing

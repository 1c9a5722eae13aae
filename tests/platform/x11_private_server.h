#pragma once
// A private Xvfb for one test, started with server options of the test's choosing (for example
// without the XTEST extension), and $DISPLAY pointed at it for the test's scope.
//
//   PrivateXServer server({"-extension", "XTEST"});
//   if (!server.running()) GTEST_SKIP() << "no Xvfb";
//   ScopedDisplay use(server.display());   // XOpenDisplay(nullptr) reaches it in this scope
//
// The server tells its display number through -displayfd; it is stopped and reaped on
// destruction. Header-only so the app tests can use it too.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace testing_x11 {

class PrivateXServer {
 public:
  // `holdConnection` false leaves the server bare (no client at all), as a session starts.
  explicit PrivateXServer(const std::vector<std::string>& options, bool holdConnection = true) {
    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(kDisplayFd),
                                  "-nolisten", "tcp",        "-screen",
                                  "0",         "64x64x24"};
    args.insert(args.end(), options.begin(), options.end());
    if (!process_.start({.arguments = args, .announcementFd = kDisplayFd})) return;
    const auto number = process_.readAnnouncement(kStartTimeout);
    if (!number || number->empty()) {
      process_.stop();
      return;
    }
    display_ = ":" + *number;
    // Xvfb resets itself whenever its last client leaves, and a client connecting during the
    // reset finds no display: one connection held throughout prevents that.
    if (holdConnection) {
      keeper_ = XOpenDisplay(display_.c_str());
      if (keeper_ == nullptr) display_.clear();
    }
  }

  ~PrivateXServer() {
    if (keeper_ != nullptr) XCloseDisplay(keeper_);
  }

  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  bool running() const { return !display_.empty(); }
  // ":N", empty when the server did not come up.
  const std::string& display() const { return display_; }

 private:
  // Where the server writes its display number: above the standard streams and whatever a
  // test harness keeps open low.
  static constexpr int kDisplayFd = 10;
  static constexpr std::chrono::seconds kStartTimeout{10};

  quillo_test::ChildProcess process_;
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

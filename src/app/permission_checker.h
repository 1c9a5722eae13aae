#pragma once
// Whether Quillo may hear the global shortcut and type into other applications.
//
// On X11 there is nothing to ask the user for: access is "granted" when the display opens and
// the XTest and XInput2 extensions are present (platform::x11InputAccessGranted). The launch
// sequence asks through this interface so tests can hand in a checker that answers as told.

#include <memory>

namespace quillo {

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  // Asked at launch and then on every poll tick until it answers true.
  virtual bool isTrusted() = 0;
};

// The X11 checker.
std::shared_ptr<PermissionChecker> x11PermissionChecker();

}  // namespace quillo

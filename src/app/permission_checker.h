#pragma once
// Whether Quillo may hear the global shortcut and type into other applications.
//
// On X11 there is nothing to ask the user for: access is "granted" when the display opens and
// the XTest and XInput2 extensions are present (platform::x11InputAccess). A display that
// opens without them never gains them while its server runs, so only a display that did not
// open is worth asking about again. The launch sequence asks through this interface so tests
// can hand in a checker that answers as told.
//
//   InputAccess access = checker->check();
//   if (!access.granted() && access.displayOpens)
//     print("The X server has no " + missingExtensionsPhrase(access));   // "XTest extension"

#include <memory>
#include <string>

#include "platform/x11_access.h"

namespace quillo {

using InputAccess = platform::X11InputAccess;

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  // Asked at launch and then on every poll tick while the display cannot be opened.
  virtual InputAccess check() = 0;
};

// The X11 checker.
std::shared_ptr<PermissionChecker> x11PermissionChecker();

// The extensions an opened display lacks, named for a reader: "XTest extension", "XInput2
// extension" or "XTest and XInput2 extensions"; empty when it lacks none or did not open.
std::string missingExtensionsPhrase(const InputAccess& access);

}  // namespace quillo

/*
 * Forwards each access check to the X11 platform layer, keeping no result, and separately words
 * what such a result lacks.
 */
#include "app/permission_checker.h"

namespace quillo {
namespace internal {
namespace {

class X11PermissionChecker final : public PermissionChecker {
 public:
  InputAccess check() override { return platform::x11InputAccess(); }
};

}  // namespace
}  // namespace internal

std::shared_ptr<PermissionChecker> x11PermissionChecker() {
  return std::make_shared<internal::X11PermissionChecker>();
}

std::string missingExtensionsPhrase(const InputAccess& access) {
  if (!access.displayOpens) return {};
  // Tested before the single cases; otherwise a display lacking both would be reported as lacking
  // XTest alone.
  if (!access.hasXTest && !access.hasXInput2) return "XTest and XInput2 extensions";
  if (!access.hasXTest) return "XTest extension";
  if (!access.hasXInput2) return "XInput2 extension";
  return {};
}

}  // namespace quillo

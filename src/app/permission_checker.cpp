#include "app/permission_checker.h"

#include "platform/x11_access.h"

namespace quillo {
namespace internal {
namespace {

class X11PermissionChecker final : public PermissionChecker {
 public:
  bool isTrusted() override { return platform::x11InputAccessGranted(); }
};

}  // namespace
}  // namespace internal

std::shared_ptr<PermissionChecker> x11PermissionChecker() {
  return std::make_shared<internal::X11PermissionChecker>();
}

}  // namespace quillo

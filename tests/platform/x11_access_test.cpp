#include "platform/x11_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {
namespace {

// Points $DISPLAY elsewhere for one scope.
class ScopedDisplayVariable {
 public:
  explicit ScopedDisplayVariable(const char* value) {
    if (const char* old = std::getenv("DISPLAY")) saved_ = old;
    if (value != nullptr) {
      setenv("DISPLAY", value, 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplayVariable() {
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(X11AccessTest, GrantedOnADisplayWithXTestAndXInput2) {
  EXPECT_TRUE(x11InputAccessGranted());
}

TEST(X11AccessTest, NotGrantedWithoutADisplay) {
  {
    ScopedDisplayVariable none(nullptr);
    EXPECT_FALSE(x11InputAccessGranted());
  }
  {
    ScopedDisplayVariable unreachable(":9999");
    EXPECT_FALSE(x11InputAccessGranted());
  }
}

}  // namespace
}  // namespace platform

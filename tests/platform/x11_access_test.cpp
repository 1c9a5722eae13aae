#include "platform/x11_access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/front_application.h"
#include "platform/x11_key_grabber.h"
#include "platform/x11_private_server.h"
#include "platform/x11_typist.h"

namespace platform {
namespace {

using testing_x11::PrivateXServer;
using testing_x11::ScopedDisplay;

constexpr unsigned long kKeysymF5 = 0xFFC2;

TEST(X11AccessTest, GrantedOnADisplayWithXTestAndXInput2) {
  EXPECT_TRUE(x11InputAccess().granted());
  const X11InputAccess access = x11InputAccess();
  EXPECT_TRUE(access.displayOpens && access.hasXTest && access.hasXInput2);
}

// Every X service answers "not available" without a display, and none of them crashes.
TEST(X11AccessTest, WithoutADisplayNothingIsGrantedAndNothingCrashes) {
  const std::optional<std::string> displays[] = {std::nullopt, ":9999", "", "not a display"};
  for (const auto& display : displays) {
    SCOPED_TRACE(display.value_or("(unset)"));
    ScopedDisplay use(display);
    EXPECT_FALSE(x11InputAccess().granted());
    EXPECT_FALSE(x11InputAccess().displayOpens) << "worth asking again";
    EXPECT_EQ(X11Typist::open(), nullptr);
    EXPECT_FALSE(frontApplication().has_value());
    EXPECT_THROW(X11KeyGrabber({{kKeysymF5, 0}},
                               [](const GrabbedKeyPress&) { return KeyDisposition::pass; }),
                 X11Error);
  }
}

TEST(X11AccessTest, WithoutXTestNothingIsGrantedAndTheTypistIsAbsent) {
  PrivateXServer server({"-extension", "XTEST"});
  if (!server.running()) GTEST_SKIP() << "could not start a private Xvfb";
  ScopedDisplay use(server.display());
  EXPECT_FALSE(x11InputAccess().granted());
  // The display opens and has XInput2: XTest alone is named as missing.
  const X11InputAccess access = x11InputAccess();
  EXPECT_TRUE(access.displayOpens);
  EXPECT_FALSE(access.hasXTest);
  EXPECT_TRUE(access.hasXInput2);
  EXPECT_EQ(X11Typist::open(), nullptr);
  EXPECT_FALSE(frontApplication().has_value());  // no window manager there either
}

TEST(X11AccessTest, APrivateServerWithTheExtensionsIsGranted) {
  // The same private server set-up, with XTEST kept: shows the test above fails for the
  // extension alone.
  PrivateXServer server({});
  if (!server.running()) GTEST_SKIP() << "could not start a private Xvfb";
  ScopedDisplay use(server.display());
  EXPECT_TRUE(x11InputAccess().granted());
  EXPECT_NE(X11Typist::open(), nullptr);
}

}  // namespace
}  // namespace platform

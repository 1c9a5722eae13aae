// One X connection held open for the whole test program (see X11DisplayKeeper).
#include <gtest/gtest.h>

#include <memory>

#include "platform/x11_test_window.h"

namespace {

class KeepDisplayEnvironment : public testing::Environment {
 public:
  void SetUp() override { keeper_ = std::make_unique<testing_x11::X11DisplayKeeper>(); }
  void TearDown() override { keeper_.reset(); }

 private:
  std::unique_ptr<testing_x11::X11DisplayKeeper> keeper_;
};

[[maybe_unused]] testing::Environment* const kKeepDisplay =
    testing::AddGlobalTestEnvironment(new KeepDisplayEnvironment);

}  // namespace

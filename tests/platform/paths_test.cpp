/*
 * Checks how homeDirectory() and documentsDirectory() turn HOME and XDG_DOCUMENTS_DIR into paths.
 * Scoped guards set the variables and the functions are called while the guards live, so a result
 * cached from an earlier call would fail here. The environment belongs to the whole process, so
 * these tests must not run on parallel threads.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace platform {
namespace {

// Sets (or unsets, for nullopt) an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change below, because setenv or unsetenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  // Without a value the variable was unset, which is kept distinct from set but empty.
  std::optional<std::string> old_;
};

TEST(Paths, HomeComesFromTheEnvironment) {
  ScopedEnv home("HOME", "/tmp/quillo-home");
  EXPECT_EQ(homeDirectory(), std::filesystem::path("/tmp/quillo-home"));
}

TEST(Paths, HomeFallsBackToThePasswordDatabaseWhenUnsetEmptyOrRelative) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("relative/home")}) {
    ScopedEnv home("HOME", value);
    const auto path = homeDirectory();
    // The account's home differs between machines, so only the path's form is checked.
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_NE(path, std::filesystem::path("relative/home"));
  }
}

struct DocumentsCase {
  const char* name;
  std::optional<std::string> xdg;
  std::string expected;
};

TEST(Paths, DocumentsPrefersAnAbsoluteXdgDocumentsDir) {
  // Pins the fallback, so the rows without a usable XDG value expect /home/tester/Documents on any
  // machine.
  ScopedEnv home("HOME", "/home/tester");
  const DocumentsCase cases[] = {
      {"set", "/data/docs", "/data/docs"},
      {"unset", std::nullopt, "/home/tester/Documents"},
      {"empty", "", "/home/tester/Documents"},
      {"relative is ignored", "docs", "/home/tester/Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_DOCUMENTS_DIR", c.xdg);
    EXPECT_EQ(documentsDirectory(), std::filesystem::path(c.expected));
  }
}

}  // namespace
}  // namespace platform

// The test helpers keep each test process to itself: generated models and the compiled
// comma-decimal locale live in the process's own temporary folder, nothing an earlier run left
// in the temp folder is picked up, and nothing is left behind when the process ends.
//
// The parent runs this binary again as a child (one test, through --gtest_filter) with the temp
// folder pointed at an empty folder of its own, then looks at what the child left there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_test_files.h"
#include "engine_test_models.h"
#include "support/comma_locale.h"
#include "support/process_temp_folder.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildTemp = "QUILLO_TEST_CHILD_TEMP";
constexpr const char* kStaleModel = "test_folders/model";

// Runs in the child only: it must get a freshly written model although a stale folder of the
// same name waits in its temp folder, and it compiles the locale there if the system has none.
TEST(TestFolders, ChildUsesItsOwnFolder) {
  const char* temp = std::getenv(kChildTemp);
  if (temp == nullptr) GTEST_SKIP() << "run by TestFolders.AProcessKeepsToItselfAndCleansUp";
  const fs::path model = engine_test::generatedModel(kStaleModel);
  EXPECT_TRUE(fs::exists(model / "TextDecoder.mlmodelc" / "model.json")) << model;
  EXPECT_FALSE(fs::exists(model / "stale")) << "reused " << model;
  EXPECT_EQ(quillo_test::processTempFolder().parent_path(), fs::path(temp));
  quillo_test::ScopedCommaDecimalLocale german;
  EXPECT_TRUE(german.active()) << german.failure();
}

TEST(TestFolders, AProcessKeepsToItselfAndCleansUp) {
  engine_test::TestFolder folder;
  const fs::path temp = folder.root() / "tmp";
  // What an earlier run (or an older generator) would have left where a model is looked for.
  const fs::path stale = temp / kStaleModel;
  fs::create_directories(stale / "TextDecoder.mlmodelc");
  std::ofstream(stale / "stale") << "from an earlier run\n";

  // The child's environment is built here: between fork and exec only async-signal-safe calls.
  std::vector<std::string> variables = {std::string(kChildTemp) + "=" + temp.string(),
                                        "TMPDIR=" + temp.string(), "TEST_TMPDIR=" + temp.string()};
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with("TMPDIR=") && !text.starts_with("TEST_TMPDIR=")) {
      variables.emplace_back(text);
    }
  }
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);
  std::string program = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=TestFolders.ChildUsesItsOwnFolder";
  char* arguments[] = {program.data(), filter.data(), nullptr};
  const int log = ::open(folder.path("child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_NE(log, -1);

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(program.c_str(), arguments, environment.data());
    ::_exit(2);
  }
  ::close(log);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::ifstream childLog(folder.path("child.log"));
  const std::string output((std::istreambuf_iterator<char>(childLog)),
                           std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp)) {
    if (!stale.string().starts_with(entry.path().string()) &&
        !entry.path().string().starts_with(stale.string())) {
      left.push_back(entry.path().lexically_relative(temp).string());
    }
  }
  EXPECT_TRUE(left.empty()) << "left behind: " << testing::PrintToString(left);
}

}  // namespace
}  // namespace engine

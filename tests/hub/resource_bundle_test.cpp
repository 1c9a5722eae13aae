/*
 * Checks how a bundle of resource files is located and how files are looked up in it. Opening
 * tries the installed folder before the built one, and a lookup joins name and extension and
 * yields nothing unless a file is there. The last test asks for the process-wide bundle from
 * several threads at once.
 */
#include "hub/resource_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hub_test_support.h"

namespace hub {
namespace {

namespace fs = std::filesystem;

using testing::TemporaryFolder;

TEST(ResourceBundleTest, OpensTheFirstPlaceThatExists) {
  TemporaryFolder folder;
  const fs::path installed = folder.path() / "installed";
  const fs::path built = folder.path() / "built";
  fs::create_directories(built);
  EXPECT_EQ(Bundle::open(installed, built).directory(), built);
  fs::create_directories(installed);
  EXPECT_EQ(Bundle::open(installed, built).directory(), installed);
}

TEST(ResourceBundleTest, NeitherPlaceIsAnErrorNamingBoth) {
  TemporaryFolder folder;
  const fs::path installed = folder.path() / "a";
  const fs::path built = folder.path() / "b";
  // This place exists, but as a plain file, so it must be turned down like the missing one.
  std::ofstream(built) << "a file is no bundle";
  try {
    Bundle::open(installed, built);
    FAIL();
  } catch (const ResourceBundleError& error) {
    EXPECT_EQ(error.what(), "could not load resource bundle: from " + installed.string() + " or " +
                                built.string());
  }
}

TEST(ResourceBundleTest, FindsFilesByNameAndExtension) {
  TemporaryFolder folder;
  std::ofstream(folder.path() / "gpt2_tokenizer_config.json") << "{}";
  // Has a fitting name but is a folder, so the lookup below must not return it.
  fs::create_directories(folder.path() / "folder.json");
  const Bundle bundle = Bundle::open(folder.path(), {});
  EXPECT_EQ(bundle.url("gpt2_tokenizer_config", "json"),
            folder.path() / "gpt2_tokenizer_config.json");
  EXPECT_EQ(bundle.url("bert_tokenizer_config", "json"), std::nullopt);
  EXPECT_EQ(bundle.url("gpt2_tokenizer_config", "txt"), std::nullopt);
  EXPECT_EQ(bundle.url("folder", "json"), std::nullopt);
}

TEST(ResourceBundleTest, ModuleBundleIsFoundOnceForAllThreads) {
  constexpr int kThreads = 4;
  // Sized before the threads start: each writes its own element and nothing is reallocated, so no
  // lock is needed. The elements are read only after the joins.
  std::vector<const Bundle*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &Bundle::module(); });
  }
  for (auto& thread : threads) thread.join();
  for (const Bundle* bundle : seen) EXPECT_EQ(bundle, seen[0]);
  EXPECT_TRUE(fs::is_directory(seen[0]->directory()));
}

}  // namespace
}  // namespace hub

/*
 * Tests atomic file replacement and the building of percent-encoded file URLs. The file tests work
 * in a folder that the fixture creates before each one and deletes afterwards, and they check the
 * outcome through the file system itself.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, not
// an error.
std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel processes out of each other's
    // folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("quillo-files-" + std::to_string(::getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentKeepsPermissionsAndLeavesNoTemporary) {
  const auto target = folder_ / "result.txt";
  base::writeFileAtomically(target, "first");
  ::chmod(target.c_str(), 0640);
  // The explicit length of 10 (6 + 1 + 3) keeps the embedded NUL, where a plain literal would stop
  // at "second".
  base::writeFileAtomically(target, std::string("second\0end", 10));
  EXPECT_EQ(readAll(target), std::string("second\0end", 10));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // One entry means only the target is left.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), {}), 1);
}

TEST_F(FilesTest, AtomicWriteIntoAMissingFolderFailsWithTheFolderNamed) {
  const auto target = folder_ / "missing" / "result.txt";
  try {
    base::writeFileAtomically(target, "text");
    FAIL() << "expected a failure";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_NE(std::string(error.what()).find((folder_ / "missing").string()), std::string::npos);
  }
}

TEST(FileUrl, PercentEncodesOutsideThePathAlphabet) {
  EXPECT_EQ(base::fileUrl("/tmp/a b/c%d.txt"), "file:///tmp/a%20b/c%25d.txt");
  // Dot segments are resolved before encoding: "/tmp/./x/../y" becomes "/tmp/y".
  EXPECT_EQ(base::fileUrl("/tmp/./x/../y~_-.(1)@:"), "file:///tmp/y~_-.(1)@:");
  EXPECT_EQ(base::fileUrl("/tmp/\xC3\xA9"), "file:///tmp/%C3%A9");
  // With false the slash is encoded too, as a single path segment needs.
  EXPECT_EQ(base::percentEncodePath("a/b?c#d", false), "a%2Fb%3Fc%23d");
  EXPECT_EQ(base::percentEncodePath("a/b", true), "a/b");
}

}  // namespace

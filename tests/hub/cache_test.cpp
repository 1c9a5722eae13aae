/*
 * Checks the on-disk side of HubApi: small metadata files that record a commit hash, an etag and a
 * time, plus the hash helpers. Most tests write a file into a fresh temporary folder, through the
 * API or by hand, and then read it back with readDownloadMetadata. A missing or damaged file gives
 * an empty result, and a damaged one is also deleted. Only a failed deletion or a failed write
 * surfaces as an EnvironmentError.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "hub/hub_api.h"
#include "hub_test_support.h"
#include "support/comma_locale.h"

namespace hub {
namespace {

using testing::readFile;
using testing::TemporaryFolder;
using testing::writeFile;

class CacheTest : public ::testing::Test {
 protected:
  TemporaryFolder folder;
  // Must stay declared after folder: members are initialized in declaration order, and the lambda
  // reads folder.path().
  HubApi api = [this] {
    HubApiOptions options;
    options.downloadBase = folder.path();
    return HubApi(options);
  }();
};

TEST_F(CacheTest, WrittenMetadataReadsBack) {
  // The subfolder "a" does not exist yet, so the write has to create parent folders as well.
  const auto path = folder.path() / "a/b.json.metadata";
  const auto before = std::chrono::system_clock::now();
  api.writeDownloadMetadata("c0ffee", "e7a9", path);
  const std::string text = readFile(path);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.rfind("c0ffee\ne7a9\n", 0), 0u);
  // Neither hash contains a point, so one found here can only come from the timestamp on the third
  // line.
  EXPECT_NE(text.find('.'), std::string::npos);

  const auto record = api.readDownloadMetadata(path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->commitHash, "c0ffee");
  EXPECT_EQ(record->etag, "e7a9");
  EXPECT_EQ(record->filename, "b.json");
  // The absolute difference lets the stored time fall slightly before the clock reading, as it may
  // after a trip through decimal text.
  EXPECT_LE(std::chrono::abs(record->timestamp - before), std::chrono::seconds(5));
}

TEST_F(CacheTest, AWholeSecondKeepsItsPointZero) {
  const auto path = folder.path() / "x.metadata";
  writeFile(path, "c\ne\n1700000000.0\n");
  const auto record = api.readDownloadMetadata(path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->timestamp,
            std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
}

// Three lines are required and further ones are ignored. Spaces and tabs around a field are
// trimmed, so " \tc " reads as "c", but CRLF line ends make the file unreadable. So do a missing
// time, a word, a hexadecimal number and bytes that are not UTF-8.
TEST_F(CacheTest, MetadataFileForms) {
  struct Case {
    std::string content;
    bool readable;
    std::string commit;
    std::string etag;
  };
  const Case cases[] = {
      {"c\ne\n1.5\n", true, "c", "e"},
      {" \tc \n\te\t\n 1.7e9 \nanything\n", true, "c", "e"},
      {"c\r\ne\r\n1.5\r\n", false, "", ""},
      {"c\ne\n", false, "", ""},
      {"c\ne", false, "", ""},
      {"c\ne\nsoon\n", false, "", ""},
      {"c\ne\n0x10\n", false, "", ""},
      {"c\ne\n\xff\n", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto path = folder.path() / "f.metadata";
    writeFile(path, c.content);
    const auto record = api.readDownloadMetadata(path);
    EXPECT_EQ(record.has_value(), c.readable) << c.content;
    if (record) {
      EXPECT_EQ(record->commitHash, c.commit);
      EXPECT_EQ(record->etag, c.etag);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path)) << "a bad file is removed: " << c.content;
    }
  }
  // A file that does not exist is an ordinary empty result, not an error.
  EXPECT_FALSE(api.readDownloadMetadata(folder.path() / "missing.metadata"));
  // Every ".metadata" in the name is dropped, not just the last: "x.metadata.json.metadata" gives
  // "x.json". The time "1" also shows that the decimal point is optional on reading.
  writeFile(folder.path() / "x.metadata.json.metadata", "c\ne\n1\n");
  EXPECT_EQ(api.readDownloadMetadata(folder.path() / "x.metadata.json.metadata")->filename,
            "x.json");
}

// Under a comma-decimal locale (a desktop session in German) the files keep "." and read
// back; they are not taken for damaged ones and deleted.
TEST_F(CacheTest, MetadataIsWrittenAndReadWithAPointInAnyLocale) {
  quillo_test::ScopedCommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.failure();
  const auto path = folder.path() / "b.json.metadata";
  api.writeDownloadMetadata("c0ffee", "e7a9", path);
  const std::string text = readFile(path);
  EXPECT_NE(text.find('.'), std::string::npos) << text;
  EXPECT_EQ(text.find(','), std::string::npos) << text;
  ASSERT_TRUE(api.readDownloadMetadata(path));
  EXPECT_TRUE(std::filesystem::exists(path));

  writeFile(path, "c\ne\n1.5\n");
  const auto record = api.readDownloadMetadata(path);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->timestamp,
            std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)));
  // A decimal comma stays invalid even while the active locale uses one.
  writeFile(path, "c\ne\n1,5\n");
  EXPECT_FALSE(api.readDownloadMetadata(path));
}

TEST_F(CacheTest, ABadFileThatCannotBeRemovedIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may remove anything";
  const auto locked = folder.path() / "locked";
  // One line of text is too short to be metadata, so reading it triggers the removal that has to
  // fail.
  writeFile(locked / "f.metadata", "broken");
  // Deleting an entry needs write permission on its folder, not on the file. Read and execute
  // remain so that the file can still be opened and found damaged.
  std::filesystem::permissions(
      locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  try {
    api.readDownloadMetadata(locked / "f.metadata");
    FAIL();
  } catch (const EnvironmentError& error) {
    // Only the start is compared, because the system's own error text follows it.
    EXPECT_EQ(std::string(error.what())
                  .rfind("Invalid metadata: Could not remove corrupted metadata file: ", 0),
              0u);
  }
}

TEST_F(CacheTest, WriteFailuresNameThePath) {
  // A regular file stands where a parent folder is needed, so creating "plain/sub" fails for every
  // user, the superuser included.
  writeFile(folder.path() / "plain", "a file, not a folder");
  const auto path = folder.path() / "plain/sub/f.metadata";
  try {
    api.writeDownloadMetadata("c", "e", path);
    FAIL();
  } catch (const EnvironmentError& error) {
    EXPECT_EQ(error.kind(), EnvironmentError::Kind::fileWriteError);
    EXPECT_EQ(
        std::string(error.what())
            .rfind("Failed to write file: Failed to write metadata to " + path.string() + ": ", 0),
        0u);
  }
}

TEST_F(CacheTest, HashPatterns) {
  const std::string sha(64, 'a');
  const std::string commit(40, '0');
  struct Case {
    std::string text;
    std::string_view pattern;
    bool valid;
  };
  // The whole text must match: 64 lowercase hex digits for SHA-256 and 40 for a commit, with one
  // digit more or less refused. The malformed pattern "([" yields false instead of an exception.
  const Case cases[] = {
      {sha, HubApi::kSha256Pattern, true},
      {sha + "a", HubApi::kSha256Pattern, false},
      {std::string(64, 'A'), HubApi::kSha256Pattern, false},
      {commit, HubApi::kCommitHashPattern, true},
      {std::string(39, '0'), HubApi::kCommitHashPattern, false},
      {std::string(41, '0'), HubApi::kCommitHashPattern, false},
      {std::string(40, 'F'), HubApi::kCommitHashPattern, false},
      {"", HubApi::kCommitHashPattern, false},
      {commit, "([", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HubApi::isValidHash(c.text, c.pattern), c.valid) << c.text;
}

TEST_F(CacheTest, FileHashes) {
  writeFile(folder.path() / "empty", "");
  EXPECT_EQ(HubApi::computeFileHash(folder.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  writeFile(folder.path() / "abc", "abc");
  EXPECT_EQ(HubApi::computeFileHash(folder.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The message carries just the file name, without the folder it was looked for in.
  try {
    HubApi::computeFileHash(folder.path() / "gone.bin");
    FAIL();
  } catch (const HubClientError& error) {
    EXPECT_STREQ(error.what(), "File not found: gone.bin");
  }
}

}  // namespace
}  // namespace hub

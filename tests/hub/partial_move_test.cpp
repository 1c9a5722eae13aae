// Moving a whole partial file into place where the file system takes no hard links and the
// mirror lies on another disk than its cache. This binary stands in for such a system: while
// a test asks for it, link(2) and linkat(2) fail as they do there, and a rename into or out
// of the "other disk" folder fails with EXDEV.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "hub/partial_downloads.h"
#include "hub_test_support.h"

namespace {

std::atomic<bool> gNoHardLinks{false};
std::string gOtherDisk;  // set before gNoHardLinks, read while it is true

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

bool onOtherDisk(const char* path) {
  return !gOtherDisk.empty() && std::strncmp(path, gOtherDisk.c_str(), gOtherDisk.size()) == 0;
}

}  // namespace

extern "C" int link(const char* from, const char* to) noexcept {
  if (gNoHardLinks) {
    errno = EPERM;
    return -1;
  }
  return real<int (*)(const char*, const char*)>("link")(from, to);
}

extern "C" int linkat(int fromFolder, const char* from, int toFolder, const char* to,
                      int flags) noexcept {
  if (gNoHardLinks) {
    errno = EPERM;
    return -1;
  }
  return real<int (*)(int, const char*, int, const char*, int)>("linkat")(fromFolder, from,
                                                                          toFolder, to, flags);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  if (gNoHardLinks && onOtherDisk(to) != onOtherDisk(from)) {
    errno = EXDEV;
    return -1;
  }
  return real<int (*)(const char*, const char*)>("rename")(from, to);
}

namespace hub {
namespace {

using testing::readFile;
using testing::TemporaryFolder;
using testing::writeFile;

class NoHardLinks {
 public:
  explicit NoHardLinks(const std::filesystem::path& otherDisk) {
    gOtherDisk = otherDisk.string() + "/";
    gNoHardLinks = true;
  }
  ~NoHardLinks() {
    gNoHardLinks = false;
    gOtherDisk.clear();
  }
  NoHardLinks(const NoHardLinks&) = delete;
  NoHardLinks& operator=(const NoHardLinks&) = delete;
};

// Every file below `folder`, hidden ones included.
std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) found.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Without hard links the held file is renamed into place, and across disks it is copied: in
// both cases the destination ends up whole, replacing the old copy, with nothing left beside.
TEST(PartialMoveTest, WithoutHardLinksTheWholeFileReachesTheDestination) {
  for (const bool otherDisk : {false, true}) {
    SCOPED_TRACE(otherDisk ? "cache on another disk" : "one disk");
    TemporaryFolder folder;
    const auto mirror = folder.path() / "repo";
    const auto partial = mirror / ".cache/modelhub/download/file.bin.etag.incomplete";
    const auto destination = mirror / "file.bin";
    writeFile(destination, "old copy");
    writeFile(partial, "the whole file");
    {
      const NoHardLinks system(otherDisk ? mirror / ".cache" : folder.path() / "elsewhere");
      PartialFileLock held(partial, destination);
      ASSERT_FALSE(held.finishedElsewhere());
      ASSERT_NO_THROW(held.moveIntoPlace());
      held.removeAndRelease();
    }
    EXPECT_EQ(readFile(destination), "the whole file");
    EXPECT_EQ(filesBelow(mirror), std::vector<std::string>{"file.bin"});
  }
}

}  // namespace
}  // namespace hub

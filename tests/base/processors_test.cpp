/*
 * Checks how many processors a process is told it may use, from parsing up to the running system.
 * The parsers are first fed literal texts in the kernel's formats. Then cgroupCpuLimit joins them:
 * it finds the mount, then the group's path, then the limits along that path, over a made-up tree.
 * The last tests use the real kernel and change its state, so one confines a forked child and
 * removes its group, and the other puts the saved affinity mask back.
 */
#include "base/processors.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>

#include "support/process_temp_folder.h"

namespace base {
namespace {

TEST(Processors, CpuTimeLimitsReadAsProcessorsRoundedUp) {
  struct Case {
    std::string_view cpuMax;
    std::optional<std::size_t> processors;
  };
  // The first number is the quota, the second the period: 150000 / 100000 is 1.5 and reads as 2,
  // while 0.5 reads as 1, so a small quota never becomes zero processors. Text that isn't exactly
  // two usable numbers gives nullopt.
  const Case cases[] = {
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000\n", 1},
      {"max 100000\n", std::nullopt},
      {"", std::nullopt},
      {"200000", std::nullopt},
      {"-1 100000", std::nullopt},
      {"2x 100000", std::nullopt},
      {"100000 0", std::nullopt},
      // Blanks as the kernel may pad them, and the largest quota, which overflowed when rounded.
      {"200000\t100000\n", 2},
      {"200000  100000", 2},
      {" 300000 100000 ", 3},
      {"9223372036854775807 100000", 92233720368548u},
      {"1 2 3", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::processorsOfCpuMax(c.cpuMax), c.processors) << c.cpuMax;
  }
  // Version 1 hierarchies keep quota and period in separate files, with -1 as the quota for no
  // limit.
  EXPECT_EQ(internal::processorsOfQuota(-1, 100000), std::nullopt);
  EXPECT_EQ(internal::processorsOfQuota(400000, 100000), 4u);
}

TEST(Processors, TheGroupOfAControllerIsFoundInEitherHierarchy) {
  // Each line is id, controllers, path. Controllers sharing a hierarchy are comma-separated, so
  // "cpu" must match one list item; the empty name picks the version 2 line, whose list is empty.
  const std::string_view v1 = "12:pids:/x\n4:cpu,cpuacct:/ci/job\n0::/unified\n";
  EXPECT_EQ(internal::cgroupPath(v1, "cpu"), "/ci/job");
  EXPECT_EQ(internal::cgroupPath(v1, "cpuacct"), "/ci/job");
  EXPECT_EQ(internal::cgroupPath(v1, ""), "/unified");
  EXPECT_EQ(internal::cgroupPath("0::/user.slice/a.scope\n", ""), "/user.slice/a.scope");
  EXPECT_EQ(internal::cgroupPath("0::/a\n", "cpu"), std::nullopt);
  EXPECT_EQ(internal::cgroupPath("garbage", ""), std::nullopt);
}

TEST(Processors, HierarchiesAreFoundWhereTheyAreMounted) {
  // The fourth field is the mount's root, the fifth its mount point, and the type follows the lone
  // dash. Optional fields such as shared:9 may precede the dash, so the type has no fixed
  // position.
  const std::string_view mountInfo =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
      "35 31 0:31 /docker/c1 /sys/fs/cgroup/x\\040y rw shared:9 - cgroup2 cgroup2 rw\n";
  const auto v1 = internal::cgroupMount(mountInfo, "cpu");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->mountPoint, "/sys/fs/cgroup/cpu,cpuacct");
  EXPECT_EQ(v1->root, "/");
  const auto v2 = internal::cgroupMount(mountInfo, "");
  ASSERT_TRUE(v2);
  // The kernel writes a space in a path as the octal escape \040, which must be decoded before the
  // path can be opened.
  EXPECT_EQ(v2->mountPoint, "/sys/fs/cgroup/x y");
  EXPECT_EQ(v2->root, "/docker/c1");
  EXPECT_FALSE(internal::cgroupMount(mountInfo, "memory"));
  EXPECT_FALSE(internal::cgroupMount("garbage line\n", ""));
}

// A limit set on a group above this process's holds too, and the smallest one counts, in
// either hierarchy; the files are read from a folder tree laid out as the kernel lays it out.
TEST(Processors, TheSmallestLimitUpTheGroupPathIsApplied) {
  const std::filesystem::path root = quillo_test::processTempFolder() / "cgroup-tree";
  // File paths carry no leading slash, because joining an absolute path would discard root. The
  // temporary stream closes at the end of its statement, so the text is on disk before the next
  // read.
  const auto write = [&](const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  const std::string_view mountInfo =
      "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "35 31 0:31 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  write("sys/fs/cgroup/unified/ci/cpu.max", "300000 100000\n");
  write("sys/fs/cgroup/unified/ci/job/cpu.max", "max 100000\n");
  write("sys/fs/cgroup/unified/ci/job/step/cpu.max", "max 100000\n");
  // Both step and job say max, so the 3 comes from ci, two levels up.
  EXPECT_EQ(internal::cgroupCpuLimit(mountInfo, "0::/ci/job/step\n", root), 3u);

  write("sys/fs/cgroup/cpu/ci/cpu.cfs_quota_us", "-1\n");
  write("sys/fs/cgroup/cpu/ci/cpu.cfs_period_us", "100000\n");
  write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n");
  write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  // Here ci has no version 1 quota, but the hierarchy's top grants 1.5, rounded to 2; that is
  // below the unified tree's 3.
  EXPECT_EQ(internal::cgroupCpuLimit(mountInfo, "4:cpu:/ci\n0::/ci/job/step\n", root), 2u);

  // A group path that would climb out of its hierarchy names no files.
  EXPECT_EQ(internal::cgroupCpuLimit(mountInfo, "0::/../../../etc\n", root), std::nullopt);
  EXPECT_EQ(internal::cgroupCpuLimit(mountInfo, "0::/elsewhere\n", root), std::nullopt);
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report
// zero. A file that can't be opened gives an empty string.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// On a machine where this test may make a control group (root, a writable cpu hierarchy), a
// process moved into a group granting two CPUs' worth of time reads that limit from the
// kernel's own files.
TEST(Processors, ARealGroupLimitIsRead) {
  const auto mount = internal::cgroupMount(readText("/proc/self/mountinfo"), "cpu");
  const bool unified = !mount;
  const auto where = unified ? internal::cgroupMount(readText("/proc/self/mountinfo"), "") : mount;
  if (!where) GTEST_SKIP() << "no cgroup file system is mounted";
  const std::filesystem::path group = std::filesystem::path(where->mountPoint) /
                                      ("quillo-processors-test-" + std::to_string(::getpid()));
  std::error_code error;
  if (!std::filesystem::create_directory(group, error)) {
    GTEST_SKIP() << "cannot make a control group here: " << error.message();
  }
  // The flush makes the kernel accept or refuse the value before the stream is tested; otherwise
  // the write would wait for the destructor and its failure would be lost.
  const bool limited =
      unified ? static_cast<bool>(std::ofstream(group / "cpu.max") << "200000 100000" << std::flush)
              : static_cast<bool>(std::ofstream(group / "cpu.cfs_period_us")
                                  << "100000" << std::flush) &&
                    static_cast<bool>(std::ofstream(group / "cpu.cfs_quota_us")
                                      << "200000" << std::flush);
  std::optional<std::size_t> seen;
  if (limited) {
    // Only the child joins the group, so the test process stays unconfined and the group is empty
    // again once the child has been waited for.
    const pid_t child = ::fork();
    if (child == 0) {
      std::ofstream(group / "cgroup.procs") << ::getpid() << std::flush;
      const auto limit = internal::cgroupCpuLimit(readText("/proc/self/mountinfo"),
                                                  readText("/proc/self/cgroup"), "/");
      ::_exit(limit ? static_cast<int>(std::min<std::size_t>(*limit, 100)) : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit status keeps only eight bits, hence the child's cap of 100. Zero stands for no limit
    // and leaves seen empty.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) seen = WEXITSTATUS(status);
  }
  // Must come before the skip below, which returns from the test and would leave the group behind.
  std::filesystem::remove(group, error);
  if (!limited) GTEST_SKIP() << "cannot set a CPU-time limit on " << group;
  EXPECT_EQ(seen, 2u);
}

// The affinity mask bounds the count: a thread confined to one CPU is told one.
TEST(Processors, FollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_GE(availableProcessors(), 1u);
  EXPECT_LE(availableProcessors(), static_cast<std::size_t>(CPU_COUNT(&saved)));
  // The lowest allowed CPU needn't be 0: a mask of {4, 5} gives 4. Pinning to a CPU outside the
  // allowed set could be refused.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // An EXPECT, so that a wrong count still reaches the line restoring the mask for later tests.
  EXPECT_EQ(availableProcessors(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

}  // namespace
}  // namespace base

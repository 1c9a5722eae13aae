#pragma once
// How many processors this process can keep busy at once: the CPUs its affinity mask allows
// (taskset, cgroup cpusets), fewer when its control group, or any group above it, grants less
// CPU time than that (a container limited to two CPUs' worth of time on a larger machine).
// Threads beyond that only take turns, and threads that wait on each other then wait for
// whole scheduler periods.
//
// The affinity mask is read on every call (a thread may be confined at any time); the group
// limit once per process, as it is set from outside before a program starts.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// At least 1.
std::size_t availableProcessors();

namespace internal {
// The processors a CPU-time limit grants, rounded up: from cgroup v2's cpu.max text
// ("200000 100000"; "max ..." means no limit) or cgroup v1's quota and period in microseconds
// (a quota of -1 means no limit). nullopt when there is no limit or the text is not one.
std::optional<std::size_t> processorsOfCpuMax(std::string_view cpuMax);
std::optional<std::size_t> processorsOfQuota(long long quotaMicros, long long periodMicros);
// The folder of `controller`'s group for this process, from the text of /proc/self/cgroup
// ("0::/a/b" for cgroup v2 when `controller` is empty, "4:cpu,cpuacct:/a" for v1).
std::optional<std::string_view> cgroupPath(std::string_view procSelfCgroup,
                                           std::string_view controller);

// Where a cgroup hierarchy is mounted, from the text of /proc/self/mountinfo: the cgroup2
// file system when `controller` is empty, else the v1 mount whose options name `controller`.
// `root` is the group the mount shows at `mountPoint` ("/" unless a container mounted its own).
struct CgroupMount {
  std::string mountPoint;
  std::string root;
};
std::optional<CgroupMount> cgroupMount(std::string_view mountInfo, std::string_view controller);

// The smallest CPU-time limit on the way from this process's groups up to the top of each
// hierarchy, reading the group files below `fileSystemRoot` ("/" but in tests).
std::optional<std::size_t> cgroupCpuLimit(std::string_view mountInfo,
                                          std::string_view procSelfCgroup,
                                          const std::filesystem::path& fileSystemRoot);
}  // namespace internal

}  // namespace base

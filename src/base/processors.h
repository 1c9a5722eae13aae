#pragma once
// How many processors this process can keep busy at once: the CPUs its affinity mask allows
// (taskset, cgroup cpusets), fewer when its control group grants less CPU time than that (a
// container limited to two CPUs' worth of time on a larger machine). Threads beyond that only
// take turns, and threads that wait on each other then wait for whole scheduler periods.

#include <cstddef>
#include <optional>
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
}  // namespace internal

}  // namespace base

#include "base/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace base {

namespace internal {

std::optional<std::size_t> processorsOfQuota(long long quotaMicros, long long periodMicros) {
  if (quotaMicros <= 0 || periodMicros <= 0) return std::nullopt;
  return static_cast<std::size_t>((quotaMicros + periodMicros - 1) / periodMicros);
}

std::optional<std::size_t> processorsOfCpuMax(std::string_view cpuMax) {
  const std::size_t space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  long long quota = 0;
  long long period = 0;
  const std::string_view quotaText = cpuMax.substr(0, space);
  std::string_view periodText = cpuMax.substr(space + 1);
  while (!periodText.empty() && (periodText.back() == '\n' || periodText.back() == ' ')) {
    periodText.remove_suffix(1);
  }
  const auto parse = [](std::string_view text, long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
  };
  if (!parse(quotaText, quota) || !parse(periodText, period)) return std::nullopt;
  return processorsOfQuota(quota, period);
}

std::optional<std::string_view> cgroupPath(std::string_view procSelfCgroup,
                                           std::string_view controller) {
  while (!procSelfCgroup.empty()) {
    const std::size_t end = procSelfCgroup.find('\n');
    const std::string_view line = procSelfCgroup.substr(0, end);
    procSelfCgroup =
        end == std::string_view::npos ? std::string_view() : procSelfCgroup.substr(end + 1);
    // hierarchy-id:controller-list:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (controller.empty()) {
      if (controllers.empty() && line.substr(0, first) == "0") return path;
      continue;
    }
    while (!controllers.empty()) {
      const std::size_t comma = controllers.find(',');
      if (controllers.substr(0, comma) == controller) return path;
      controllers =
          comma == std::string_view::npos ? std::string_view() : controllers.substr(comma + 1);
    }
  }
  return std::nullopt;
}

}  // namespace internal

namespace {

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

long long readNumber(const std::string& path) {
  long long value = -1;
  std::ifstream in(path);
  in >> value;
  return in ? value : -1;
}

// The processors this process's control group grants, when it limits CPU time.
std::optional<std::size_t> cgroupLimit() {
  const std::string groups = readSmallFile("/proc/self/cgroup");
  if (const auto path = internal::cgroupPath(groups, {})) {
    if (auto limit = internal::processorsOfCpuMax(
            readSmallFile("/sys/fs/cgroup" + std::string(*path) + "/cpu.max"))) {
      return limit;
    }
  }
  if (const auto path = internal::cgroupPath(groups, "cpu")) {
    const std::string folder = "/sys/fs/cgroup/cpu" + std::string(*path);
    return internal::processorsOfQuota(readNumber(folder + "/cpu.cfs_quota_us"),
                                       readNumber(folder + "/cpu.cfs_period_us"));
  }
  return std::nullopt;
}

}  // namespace

std::size_t availableProcessors() {
  std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    count = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  if (const auto limit = cgroupLimit()) count = std::min(count, *limit);
  return std::max<std::size_t>(count, 1);
}

}  // namespace base

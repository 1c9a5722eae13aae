/*
 * Combines the CPU affinity mask with control-group CPU-time limits into one processor count. Of
 * the two /proc texts, one gives the process's group path and the other the mount point and root
 * of its hierarchy; joined, they name the folder whose limit files are read. From that folder the
 * walk climbs to the mount point and keeps the smallest limit it meets. Text that is absent or
 * does not parse becomes nullopt, which counts as no limit, so the affinity count then stands
 * alone.
 */
#include "base/processors.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace base {

namespace {

// A file that cannot be opened gives an empty string, which the parsers below turn into nullopt.
std::string readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

namespace internal {

namespace {

// The words of `text` between blanks, tabs and line ends.
std::vector<std::string_view> words(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n";
  std::vector<std::string_view> found;
  std::size_t start = text.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    // The min turns npos into the text's size, so a last word with no blank after it still ends
    // correctly and the next search ends the loop.
    const std::size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
    found.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kBlanks, end);
  }
  return found;
}

// The whole text must be one number: "max" and "12x" give nullopt, as does a value too large for
// long long. A leading minus is accepted, so "-1" parses and is left to processorsOfQuota to
// reject.
std::optional<long long> wholeNumber(std::string_view text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of `text`, one at a time.
template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // A visitor returns true to stop the walk. With no line end left, `end` is npos and substr
    // takes the rest.
    if (visit(text.substr(0, end))) return;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

// mountinfo writes blanks, tabs, new lines and backslashes in paths as octal escapes ("\040").
std::string unescapeMountPath(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return text[at] >= '0' && text[at] <= '7'; };
    // The bound check keeps all three digits inside the text; a backslash without them is copied
    // as it stands. For "\040" the sum is 0 * 64 + 4 * 8 + 0 = 32, a blank.
    if (text[i] == '\\' && i + 3 < text.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                (text[i + 3] - '0'));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

// Whether a comma-separated list ("rw,cpu,cpuacct") holds `name`.
bool listNames(std::string_view commaList, std::string_view name) {
  while (!commaList.empty()) {
    const std::size_t comma = commaList.find(',');
    // Whole entries are compared, so "cpu" does not match "cpuacct" or "cpuset".
    if (commaList.substr(0, comma) == name) return true;
    commaList = comma == std::string_view::npos ? std::string_view() : commaList.substr(comma + 1);
  }
  return false;
}

}  // namespace

// 150000 over 100000 gives 1 plus 1 for the remainder, so 2. Both inputs are positive past the
// check, so a returned count is at least 1.
std::optional<std::size_t> processorsOfQuota(long long quotaMicros, long long periodMicros) {
  if (quotaMicros <= 0 || periodMicros <= 0) return std::nullopt;
  // Rounded up without forming quota + period, which overflows for the largest quotas.
  const long long whole = quotaMicros / periodMicros + (quotaMicros % periodMicros != 0 ? 1 : 0);
  return static_cast<std::size_t>(whole);
}

std::optional<std::size_t> processorsOfCpuMax(std::string_view cpuMax) {
  const std::vector<std::string_view> fields = words(cpuMax);
  if (fields.size() != 2) return std::nullopt;
  const auto quota = wholeNumber(fields[0]);
  const auto period = wholeNumber(fields[1]);
  if (!quota || !period) return std::nullopt;
  return processorsOfQuota(*quota, *period);
}

// The result is a view into `procSelfCgroup`, so that text must outlive it.
std::optional<std::string_view> cgroupPath(std::string_view procSelfCgroup,
                                           std::string_view controller) {
  std::optional<std::string_view> found;
  forEachLine(procSelfCgroup, [&](std::string_view line) {
    // hierarchy-id:controller-list:path
    const std::size_t first = line.find(':');
    // Only the first two colons separate fields; later ones belong to the path. A missing first
    // colon passes npos on to the check below.
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool matches = controller.empty() ? controllers.empty() && line.substr(0, first) == "0"
                                            : listNames(controllers, controller);
    if (matches) found = line.substr(second + 1);
    return matches;
  });
  return found;
}

std::optional<CgroupMount> cgroupMount(std::string_view mountInfo, std::string_view controller) {
  std::optional<CgroupMount> found;
  forEachLine(mountInfo, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional fields...] - type source
    // super-options
    const std::vector<std::string_view> fields = words(line);
    // The number of optional fields varies, so the type and super-options are found by their
    // distance from the "-". Requiring four entries from there keeps separator[3] in range.
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || separator == fields.end() || fields.end() - separator < 4) {
      return false;
    }
    const std::string_view type = separator[1];
    const bool matches = controller.empty()
                             ? type == "cgroup2"
                             : type == "cgroup" && listNames(separator[3], controller);
    if (matches) found = CgroupMount{unescapeMountPath(fields[4]), unescapeMountPath(fields[3])};
    return matches;
  });
  return found;
}

namespace {

// The CPU-time limit a group's own files set, if any.
std::optional<std::size_t> groupLimit(const std::filesystem::path& folder, bool unified) {
  if (unified) return processorsOfCpuMax(readSmallFile(folder / "cpu.max"));
  const std::string quotaText = readSmallFile(folder / "cpu.cfs_quota_us");
  const std::string periodText = readSmallFile(folder / "cpu.cfs_period_us");
  const auto quotaWords = words(quotaText);
  const auto periodWords = words(periodText);
  if (quotaWords.size() != 1 || periodWords.size() != 1) return std::nullopt;
  const auto quotaMicros = wholeNumber(quotaWords[0]);
  const auto periodMicros = wholeNumber(periodWords[0]);
  if (!quotaMicros || !periodMicros) return std::nullopt;
  return processorsOfQuota(*quotaMicros, *periodMicros);
}

}  // namespace

std::optional<std::size_t> cgroupCpuLimit(std::string_view mountInfo,
                                          std::string_view procSelfCgroup,
                                          const std::filesystem::path& fileSystemRoot) {
  std::optional<std::size_t> smallest;
  // The empty name selects the v2 hierarchy and "cpu" the v1 one. Both are tried, since a system
  // can mount both, and a hierarchy lacking a path or a mount is skipped.
  for (const std::string_view controller : {std::string_view(), std::string_view("cpu")}) {
    const auto path = cgroupPath(procSelfCgroup, controller);
    const auto mount = cgroupMount(mountInfo, controller);
    if (!path || !mount) continue;
    // The group's place below the mount: its path less the part the mount shows as its root.
    std::string_view below = *path;
    // With path "/a/b/c" and root "/a/b", "/c" remains below the mount. A root of "/" is treated
    // as empty, so nothing is cut off.
    const std::string_view root = mount->root == "/" ? std::string_view() : mount->root;
    if (below.substr(0, root.size()) != root) continue;
    below.remove_prefix(root.size());
    // The leading slash has to go, because appending an absolute path with operator/ would replace
    // `top` instead of extending it.
    const std::filesystem::path group =
        std::filesystem::path(below).relative_path().lexically_normal();
    // A path that still starts with ".." once normalized lies above the mount, where no folder can
    // be reached through it.
    if (!group.empty() && *group.begin() == "..") continue;
    // From the group up to the top of the hierarchy: each level's limit holds for all below it.
    const std::filesystem::path top =
        fileSystemRoot / std::filesystem::path(mount->mountPoint).relative_path();
    // For "a/b" the steps are "a/b", "a" and the empty path, which reads `top` itself. The exit
    // test therefore comes after the read.
    for (std::filesystem::path step = group;; step = step.parent_path()) {
      if (const auto limit = groupLimit(top / step, controller.empty())) {
        smallest = std::min(smallest.value_or(*limit), *limit);
      }
      if (step.empty() || step == step.parent_path()) break;
    }
  }
  return smallest;
}

}  // namespace internal

std::size_t availableProcessors() {
  // Initialized on the first call, and the language makes concurrent first calls wait for it.
  static const std::optional<std::size_t> groupLimit = internal::cgroupCpuLimit(
      readSmallFile("/proc/self/mountinfo"), readSmallFile("/proc/self/cgroup"), "/");
  // hardware_concurrency may return 0 when the number is unknown.
  std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread. If the call fails, the hardware count stays in use.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    count = static_cast<std::size_t>(CPU_COUNT(&set));
  }
  if (groupLimit) count = std::min(count, *groupLimit);
  return std::max<std::size_t>(count, 1);
}

}  // namespace base

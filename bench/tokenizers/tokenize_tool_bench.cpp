// The tokenize tool run as a user runs it, this build's against other builds' in the same run:
//   - start: `tokenize FOLDER encode` of "hello", 20 runs: the CPU time and peak memory of a
//     call that does almost nothing, so nearly all of it is starting (loading the shared
//     libraries) and reading the folder (goal: at most 20 ms of CPU and 24 MB; on a busy
//     machine the tool took 11 ms and 17 MB with the 39 libraries it needs, 47 ms and 36 MB
//     with FFmpeg, X11 and PulseAudio loaded as well, 160 libraries);
//   - decoding the ids of 2 MB and 8 MB of English through a byte-fallback tokenizer (the
//     Replace, ByteFallback, Fuse and Strip decoders), 5 runs each.
// Figures are the mean and the best run's CPU seconds (user and system, from wait4) and the
// largest peak resident size. Every build folder given with --baseline (a Release build folder
// of other code, say the one before a change) runs the same commands, and the ratios
// baseline / this build are printed; the decoded texts must be the same.
//
//   bench_tokenize_tool [--baseline=BUILD_FOLDER]...

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cached_folder.h"
#include "english_fixture.h"
#include "timing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kStartRuns = 20;
constexpr int kDecodeRuns = 5;
constexpr double kStartCpuGoalSeconds = 0.020;
constexpr long kStartMemoryGoalKilobytes = 24 * 1024;
constexpr std::size_t kSmallBytes = std::size_t{2} << 20;
constexpr std::size_t kLargeBytes = std::size_t{8} << 20;

struct Cost {
  Timing cpu;              // seconds
  long peakKilobytes = 0;  // the largest of the runs
  std::string output;      // of the last run
  bool failed = false;
};

// Runs `tool` with `arguments`, standard input from `input`, and adds its cost to `cost`.
void runOnce(const fs::path& tool, const std::vector<std::string>& arguments, const fs::path& input,
             const fs::path& output, Cost& cost) {
  std::vector<std::string> words{tool.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (spawned != 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", tool.c_str());
    cost.failed = true;
    return;
  }
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  cost.cpu.add(seconds(usage.ru_utime) + seconds(usage.ru_stime));
  cost.peakKilobytes = std::max(cost.peakKilobytes, usage.ru_maxrss);
  std::ifstream made(output, std::ios::binary);
  cost.output.assign(std::istreambuf_iterator<char>(made), std::istreambuf_iterator<char>());
}

struct Build {
  std::string name;
  fs::path tokenize;
  Cost start, small, large;
};

void printCost(const char* what, const Build& build, const Cost& cost) {
  if (cost.failed) {
    std::printf("%-10s %-48s failed\n", what, build.name.c_str());
    return;
  }
  std::printf("%-10s %-48s CPU mean %8.4f s  best %8.4f s  peak %7.1f MB\n", what,
              build.name.c_str(), cost.cpu.mean(), cost.cpu.best,
              static_cast<double>(cost.peakKilobytes) / 1024.0);
}

void printRatios(const char* what, const Cost& baseline, const Cost& mine) {
  if (baseline.failed || mine.failed || mine.cpu.mean() <= 0 || mine.cpu.best <= 0) return;
  std::printf("%-10s baseline / this build: CPU mean %5.2f  best %5.2f  peak memory %5.2f%s\n",
              what, baseline.cpu.mean() / mine.cpu.mean(), baseline.cpu.best / mine.cpu.best,
              static_cast<double>(baseline.peakKilobytes) / static_cast<double>(mine.peakKilobytes),
              baseline.output == mine.output ? "" : "  OUTPUT DIFFERS");
}

void writeIds(const fs::path& file, const nlohmann::json& definition, std::size_t bytes) {
  std::ofstream out(file);
  for (const std::int64_t id : bench::byteFallbackIds(definition, bytes)) out << id << ' ';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Build> builds{{"this build", QUILLO_TOKENIZE, {}, {}, {}}};
  constexpr std::string_view kBaseline = "--baseline=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(kBaseline)) {
      std::fprintf(stderr, "usage: bench_tokenize_tool [--baseline=BUILD_FOLDER]...\n");
      return 1;
    }
    const fs::path folder(argument.substr(kBaseline.size()));
    builds.push_back({folder.string(), folder / "tools" / "tokenize" / "tokenize", {}, {}, {}});
  }
  const fs::path data = bench::cachedFolder("quillo_bench_tokenize_tool", [](const fs::path& into) {
    const nlohmann::json definition = bench::byteFallbackDefinition();
    std::ofstream(into / "tokenizer.json") << definition.dump();
    std::ofstream(into / "tokenizer_config.json") << bench::byteFallbackConfig().dump();
    std::ofstream(into / "hello") << "hello";
    writeIds(into / "ids-small", definition, kSmallBytes);
    writeIds(into / "ids-large", definition, kLargeBytes);
  });
  const fs::path scratch =
      fs::temp_directory_path() / ("quillo_bench_tokenize_tool." + std::to_string(::getpid()));
  fs::create_directories(scratch);

  // Round after round, each build in turn, so that a change in the machine's load falls on all.
  const fs::path output = scratch / "output";
  for (int round = 0; round < kStartRuns; ++round) {
    for (Build& build : builds)
      runOnce(build.tokenize, {data.string(), "encode"}, data / "hello", output, build.start);
  }
  for (int round = 0; round < kDecodeRuns; ++round) {
    for (Build& build : builds) {
      runOnce(build.tokenize, {data.string(), "decode"}, data / "ids-small", output, build.small);
      runOnce(build.tokenize, {data.string(), "decode"}, data / "ids-large", output, build.large);
    }
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);

  for (const Build& build : builds) {
    printCost("start", build, build.start);
    printCost("decode 2MB", build, build.small);
    printCost("decode 8MB", build, build.large);
  }
  const Build& mine = builds.front();
  for (std::size_t i = 1; i < builds.size(); ++i) {
    std::printf("against %s:\n", builds[i].name.c_str());
    printRatios("start", builds[i].start, mine.start);
    printRatios("decode 2MB", builds[i].small, mine.small);
    printRatios("decode 8MB", builds[i].large, mine.large);
  }
  if (!mine.start.failed)
    std::printf("start: CPU mean %.4f s (goal <= %.3f), peak %.1f MB (goal <= %ld)\n",
                mine.start.cpu.mean(), kStartCpuGoalSeconds,
                static_cast<double>(mine.start.peakKilobytes) / 1024.0,
                kStartMemoryGoalKilobytes / 1024);
  printLoadAverage();
  return 0;
}

#pragma once
// A console reporter that also remembers each benchmark's real and CPU seconds per iteration
// (the median with --benchmark_repetitions, else the single run), so a benchmark binary can
// print its ratios against the baselines measured in the same run. Seconds, not the runs' own
// display units, so benchmarks shown in different units still compare.
//
//   RatioReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   if (auto r = reporter.timeRatio("BM_Mine", "BM_Baseline")) std::printf("%.2f\n", *r);

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const std::string& name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.iterations > 0;
      if (!(median || (single && !fromMedian_[name]))) continue;
      const auto iterations = static_cast<double>(run.iterations);
      times_[name] = {run.real_accumulated_time / iterations,
                      run.cpu_accumulated_time / iterations};
      fromMedian_[name] = median;
    }
  }

  // Real time of numerator / real time of denominator, when both ran.
  std::optional<double> timeRatio(const std::string& numerator,
                                  const std::string& denominator) const {
    const auto top = realSeconds(numerator);
    const auto bottom = realSeconds(denominator);
    if (!top || !bottom || *bottom <= 0) return std::nullopt;
    return *top / *bottom;
  }

  std::optional<double> realSeconds(const std::string& name) const {
    const auto found = times_.find(name);
    if (found == times_.end()) return std::nullopt;
    return found->second.real;
  }

  std::optional<double> cpuSeconds(const std::string& name) const {
    const auto found = times_.find(name);
    if (found == times_.end()) return std::nullopt;
    return found->second.cpu;
  }

 private:
  struct Seconds {
    double real = 0;
    double cpu = 0;
  };
  std::map<std::string, Seconds> times_;
  std::map<std::string, bool> fromMedian_;
};

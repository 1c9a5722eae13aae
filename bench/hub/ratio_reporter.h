#pragma once
// A console reporter that also remembers each benchmark's real time per iteration (the
// median with --benchmark_repetitions, else the single run), so a benchmark binary can
// print its ratios against the baselines measured in the same run.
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
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[name] = run.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !medians_[name]) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
  }

  // time(numerator) / time(denominator), when both ran.
  std::optional<double> timeRatio(const std::string& numerator,
                                  const std::string& denominator) const {
    const auto top = times_.find(numerator);
    const auto bottom = times_.find(denominator);
    if (top == times_.end() || bottom == times_.end() || bottom->second <= 0) return std::nullopt;
    return top->second / bottom->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
};

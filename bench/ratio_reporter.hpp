// Console reporter shared by the benchmark programs: it keeps each
// benchmark's real time per iteration and, after the table, prints one
// "ratio <name> <reference/ours>" line per comparison (higher is better).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace rodiravo::bench {

struct Ratio {
  std::string name;
  std::string reference;  // benchmark name of the reference run
  std::string ours;       // benchmark name of our run
  int digits = 3;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Plain tabular output (no colour codes), so every ratio line starts its line.
  explicit RatioReporter(std::vector<Ratio> ratios, std::function<void()> beforeRatios = {})
      : ConsoleReporter(OO_Tabular), ratios_(std::move(ratios)), before_(std::move(beforeRatios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (before_) before_();
    for (const auto& r : ratios_) {
      const auto ref = ns_.find(r.reference), ours = ns_.find(r.ours);
      if (ref == ns_.end() || ours == ns_.end() || ref->second <= 0 || ours->second <= 0) continue;
      std::printf("ratio %s %.*f\n", r.name.c_str(), r.digits, ref->second / ours->second);
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::function<void()> before_;
  std::map<std::string, double> ns_;
};

// Runs the selected benchmarks with a RatioReporter.
inline void RunWithRatios(std::vector<Ratio> ratios, std::function<void()> beforeRatios = {}) {
  RatioReporter rep(std::move(ratios), std::move(beforeRatios));
  benchmark::RunSpecifiedBenchmarks(&rep);
}

}  // namespace rodiravo::bench

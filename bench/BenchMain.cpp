// Runs the benchmarks with the console table, then prints every pair's
// figure beside its yardstick's as a ratio (see Paired.h).
//   --rounds=N       rounds per pair (default 15; a smoke run takes 2)
//   --side_ms=X      least CPU milliseconds per side and round (default 5)
// Every other argument goes to Google Benchmark.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Paired.h"

namespace {

// The console table, and every pair's figures kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
      if (run.counters.find("vs_limit") == run.counters.end()) continue;
      pairs[{run.run_name.function_name, run.run_name.args}] = run;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    if (pairs.empty()) return;
    std::printf("\n%-24s %9s %10s %10s %10s %12s %7s %15s %11s  %s\n", "pair", "size", "us/call",
                "limit us", "MiB/s", "limit MiB/s", "ratio", "ratio q1..q3", "faults/call",
                "yardstick");
    for (const auto& entry : pairs) {
      const Run& run = entry.second;
      auto value = [&](const char* name) { return run.counters.at(name).value; };
      std::printf("%-24s %9s %10.1f %10.1f %10.1f %12.1f %7.3f %7.3f..%-7.3f %11.1f  %s\n",
                  entry.first.first.c_str(), entry.first.second.c_str(), value("us/call"),
                  value("limit_us/call"), value("MiB/s"), value("limit_MiB/s"), value("vs_limit"),
                  value("q1"), value("q3"), value("faults/call"), run.report_label.c_str());
    }
  }

 private:
  // By name, then by size as the number it is; pairs of several arguments
  // ("150000/1048576") whose first is the same by the whole text.
  struct BySize {
    bool operator()(const std::pair<std::string, std::string>& a,
                    const std::pair<std::string, std::string>& b) const {
      if (a.first != b.first) return a.first < b.first;
      const long long sizeA = std::stoll("0" + a.second), sizeB = std::stoll("0" + b.second);
      if (sizeA != sizeB) return sizeA < sizeB;
      return a.second < b.second;
    }
  };
  std::map<std::pair<std::string, std::string>, Run, BySize> pairs;
};

// Takes the pair settings out of the arguments.
void TakePairedArguments(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      bench::Paired().rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--side_ms=", 10) == 0) {
      bench::Paired().sideSeconds = std::atof(argv[i] + 10) / 1000.0;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
  TakePairedArguments(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

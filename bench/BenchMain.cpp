// Runs the benchmarks with the console table, then prints each measured
// throughput beside its yardstick's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace {

constexpr double MiB = 1024.0 * 1024.0;

// Each benchmark and the one it is measured against.
const std::pair<const char*, const char*> Comparisons[] = {
    {"Blowfish/Encrypt", "libcrypto/Encrypt"},
    {"Blowfish/Decrypt", "libcrypto/Decrypt"},
    {"zlib/DeflateReused", "zlib/DeflateFresh"},
    {"zlib/InflateReused", "zlib/InflateFresh"},
};

// The console table, and the bytes per second of every run kept for the
// summary (the median when repetitions are asked for).
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      Measured& m = measured[{run.run_name.function_name, run.run_name.args}];
      if (median || !m.median) m = {rate->second.value, median};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-20s %10s %14s %14s %8s\n", "benchmark", "size", "MiB/s", "yardstick MiB/s",
                "ratio");
    for (const auto& comparison : Comparisons) {
      for (const auto& entry : measured) {
        if (entry.first.first != comparison.first) continue;
        auto base = measured.find({comparison.second, entry.first.second});
        if (base == measured.end() || base->second.rate <= 0) continue;
        std::printf("%-20s %10s %14.1f %14.1f %8.3f   vs %s\n", comparison.first,
                    entry.first.second.c_str(), entry.second.rate / MiB, base->second.rate / MiB,
                    entry.second.rate / base->second.rate, comparison.second);
      }
    }
  }

 private:
  struct Measured {
    double rate = 0;
    bool median = false;
  };
  // Sorted by name, then by size as the number it is.
  struct BySize {
    bool operator()(const std::pair<std::string, std::string>& a,
                    const std::pair<std::string, std::string>& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::stoll("0" + a.second) < std::stoll("0" + b.second);
    }
  };
  std::map<std::pair<std::string, std::string>, Measured, BySize> measured;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

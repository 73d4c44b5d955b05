// What the benchmark files share.
#ifndef BENCH_BENCHCOMMON_H
#define BENCH_BENCHCOMMON_H

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>

namespace bench {

// From one reply line up to a large burst of appended log data.
inline void ChunkSizes(benchmark::internal::Benchmark* b) {
  for (int64_t size :
       {int64_t(230), int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20, int64_t(16) << 20})
    b->Arg(size);
}

// Minor page faults of the process from construction to Stop: what a
// benchmark's loop costs in freshly touched pages.
class FaultCount {
 public:
  FaultCount() : start(Now()) {}
  void Stop() { stop = Now(); }
  double PerIteration(const benchmark::State& state) const {
    if (state.iterations() == 0) return 0;
    return static_cast<double>(stop - start) / static_cast<double>(state.iterations());
  }

 private:
  static long Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  }
  long start;
  long stop = 0;
};

}  // namespace bench

#endif  // BENCH_BENCHCOMMON_H

// What the benchmark files share.
#ifndef BENCH_BENCHCOMMON_H
#define BENCH_BENCHCOMMON_H

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

// From one reply line up to a large burst of appended log data.
inline void ChunkSizes(benchmark::internal::Benchmark* b) {
  for (int64_t size :
       {int64_t(230), int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20, int64_t(16) << 20})
    b->Arg(size);
}

}  // namespace bench

#endif  // BENCH_BENCHCOMMON_H

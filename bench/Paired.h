// Side-by-side measurement: a subject and its yardstick run alternately in
// short rounds on the same thread, each timed by the thread's CPU clock, so
// a machine shared with other work slows both alike and the ratio of each
// round stays honest. The ratio reported is the median of the rounds' ratios
// (yardstick time over subject time: 1 means as fast as the yardstick).
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BenchCommon.h"

namespace bench {

// Rounds per pair (--rounds=N on the command line) and the least CPU time
// each side spends per round, so timer resolution and call overhead vanish.
struct PairedSettings {
  int rounds = 15;
  double sideSeconds = 0.005;
  // A pair of large messages stops adding rounds past this CPU time (at
  // least MinRounds, or rounds if fewer, are run); keeps 16 MiB pairs to seconds.
  double pairBudgetSeconds = 8;
  static constexpr int MinRounds = 2;
};

inline PairedSettings& Paired() {
  static PairedSettings settings;
  return settings;
}

inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline long ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Runs one pair; bytes is what one call of either side counts for.
inline void RunPaired(benchmark::State& state, size_t bytes, const std::string& yardstick,
                      const std::function<void()>& subject, const std::function<void()>& limit) {
  const PairedSettings settings = Paired();
  std::vector<double> ratios;
  double subjectTime = 0, limitTime = 0;
  long subjectFaults = 0, limitFaults = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    // One warm call each, which also tells how many calls fill a round.
    double start = ThreadSeconds();
    subject();
    const double once = std::max(ThreadSeconds() - start, 1e-9);
    limit();
    const int64_t batch = std::max<int64_t>(1, static_cast<int64_t>(settings.sideSeconds / once));
    const double perRound = 2 * once * static_cast<double>(batch);
    const int rounds = std::max(
        std::min(PairedSettings::MinRounds, settings.rounds),
        std::min(settings.rounds, static_cast<int>(settings.pairBudgetSeconds / perRound)));
    auto side = [&](const std::function<void()>& run, double& time, long& faults) {
      const long faultsBefore = ThreadFaults();
      const double begin = ThreadSeconds();
      for (int64_t i = 0; i < batch; ++i) run();
      const double spent = ThreadSeconds() - begin;
      faults += ThreadFaults() - faultsBefore;
      time += spent;
      return spent;
    };
    for (int round = 0; round < rounds; ++round) {
      double s, l;
      // Alternate which side goes first, so neither always gets the warmer cache.
      if (round % 2 == 0) {
        s = side(subject, subjectTime, subjectFaults);
        l = side(limit, limitTime, limitFaults);
      } else {
        l = side(limit, limitTime, limitFaults);
        s = side(subject, subjectTime, subjectFaults);
      }
      ratios.push_back(l / std::max(s, 1e-12));
    }
    calls += batch * rounds;
  }
  std::sort(ratios.begin(), ratios.end());
  auto at = [&](double q) { return ratios[static_cast<size_t>(q * (ratios.size() - 1) + 0.5)]; };
  const double MiB = 1024.0 * 1024.0;
  const double total = static_cast<double>(bytes) * static_cast<double>(calls);
  state.counters["MiB/s"] = total / subjectTime / MiB;
  state.counters["limit_MiB/s"] = total / limitTime / MiB;
  state.counters["vs_limit"] = at(0.5);
  state.counters["q1"] = at(0.25);
  state.counters["q3"] = at(0.75);
  state.counters["us/call"] = subjectTime / static_cast<double>(calls) * 1e6;
  state.counters["limit_us/call"] = limitTime / static_cast<double>(calls) * 1e6;
  state.counters["faults/call"] = static_cast<double>(subjectFaults) / static_cast<double>(calls);
  state.counters["limit_faults"] = static_cast<double>(limitFaults) / static_cast<double>(calls);
  state.SetLabel("vs " + yardstick);
}

// Pairs run once each; their rounds are the repetitions.
inline void PairSizes(benchmark::internal::Benchmark* b) {
  ChunkSizes(b);
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

// The chunk sizes and below them the smallest messages: a reply such as
// "+OK\r\n" and one the length of the greeting.
inline void MessageSizes(benchmark::internal::Benchmark* b) {
  b->Arg(5)->Arg(48);
  PairSizes(b);
}

}  // namespace bench

#endif  // BENCH_PAIRED_H

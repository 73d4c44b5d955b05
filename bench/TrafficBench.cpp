// velstra-web's traffic picture against the work it rides on: ten seconds
// (a slice of the top lists, so one slice ends in them) of a feed written at
// 1 MB/s (access log lines in frames of 64 KiB), counted and turned into
// their events, beside the same frames turned into the page's line events
// (decoded, escaped, framed). The charts may cost a tenth of the lines.
// The counts hold a full window first, of other clients every slice, as a
// feed's do after its first minutes: the top lists rank all of them.
#include <string>
#include <vector>

#include "EventText.h"
#include "LogText.h"
#include "Paired.h"
#include "TrafficStats.h"

namespace {

constexpr size_t FrameBytes = 64 << 10;

void TrafficStatsVsLines(benchmark::State& state) {
  const size_t second = static_cast<size_t>(state.range(0));
  // A second's frames each; new clients every second.
  std::vector<std::vector<std::string>> seconds(TrafficSliceSeconds);
  for (size_t s = 0; s < seconds.size(); ++s) {
    const std::string text = bench::LogText(second, 1 + s);
    for (size_t at = 0; at < text.size(); at += FrameBytes)
      seconds[s].push_back(text.substr(at, FrameBytes));
  }
  TrafficStats stats;
  for (size_t slice = 0; slice <= TrafficWindowSeconds / TrafficSliceSeconds; ++slice) {
    stats.Add(bench::LogText(second, 1000 + slice));
    stats.Tick(TrafficSliceSeconds);
  }
  FeedText lines;
  std::string sink;
  bench::RunPaired(
      state, second * seconds.size(), "line events",
      [&] {
        for (const std::vector<std::string>& frames : seconds) {
          for (const std::string& frame : frames) stats.Add(frame);
          stats.Tick();
          sink = SseEvent("stats", stats.Json(1, 0));
          benchmark::DoNotOptimize(sink.data());
        }
      },
      [&] {
        for (const std::vector<std::string>& frames : seconds) {
          for (const std::string& frame : frames) {
            sink =
                SseEvent("lines", "{\"feed\":1,\"text\":" + JsonString(lines.Convert(frame)) + "}");
            benchmark::DoNotOptimize(sink.data());
          }
        }
      });
}

// Seconds of 1 MiB, and of a tenth of it.
BENCHMARK(TrafficStatsVsLines)
    ->Name("Pair/TrafficStats")
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

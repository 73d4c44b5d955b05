// velstra-web's traffic picture against the work it rides on: a second of a
// feed written at 1 MB/s (access log lines in frames of 64 KiB), counted and
// turned into its event, beside the same frames turned into the page's line
// events (decoded, escaped, framed). The charts may cost a tenth of the lines.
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
  const std::string text = bench::LogText(second);
  std::vector<std::string> frames;
  for (size_t at = 0; at < text.size(); at += FrameBytes)
    frames.push_back(text.substr(at, FrameBytes));
  TrafficStats stats;
  FeedText lines;
  std::string sink;
  bench::RunPaired(
      state, second, "line events",
      [&] {
        for (const std::string& frame : frames) stats.Add(frame);
        stats.Tick();
        sink = SseEvent("stats", stats.Json(1, 0));
        benchmark::DoNotOptimize(sink.data());
      },
      [&] {
        for (const std::string& frame : frames) {
          sink =
              SseEvent("lines", "{\"feed\":1,\"text\":" + JsonString(lines.Convert(frame)) + "}");
          benchmark::DoNotOptimize(sink.data());
        }
      });
}

// A second at 1 MB/s, and at a tenth of it.
BENCHMARK(TrafficStatsVsLines)
    ->Name("Pair/TrafficStats")
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

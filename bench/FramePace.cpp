// The frame-build limit at the feed's own pace: once a second, the frame of
// one second's worth of the feed benchmark's lines (R MB), built as cheaply
// as this machine can (LimitFrame.h), for T seconds; then its CPU seconds
// per GB of text. A daemon that follows a file does this work in a short
// burst every second, with caches and clock speed as such a burst finds
// them; a benchmark loop does it hot. run-feed-limit.sh sets the daemon
// against both.
//
//   velstra_framepace BYTES SECONDS
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "LimitFrame.h"
#include "LogText.h"

namespace {

double ProcessSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velstra_framepace BYTES SECONDS\n");
    return 2;
  }
  const size_t bytes = std::strtoul(argv[1], nullptr, 10);
  const int seconds = std::atoi(argv[2]);
  if (bytes == 0 || seconds <= 0) return 2;
  // The feed benchmark's lines, as FrameBench's FrameBuildFeed takes them.
  const std::string text = bench::StampedLogText(bytes, bytes / 20000);
  bench::LimitFrameBuilder limit("bench key 0123456789");
  std::string frame;
  const auto start = std::chrono::steady_clock::now();
  const double before = ProcessSeconds();
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    limit.Build(text, frame);
  }
  const double used = ProcessSeconds() - before;
  std::printf("paced_limit_s_per_gb=%.3f\n",
              used / (static_cast<double>(text.size()) * seconds / 1e9));
  return 0;
}

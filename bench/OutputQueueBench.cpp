// A session's pending output as the shared-block queue holds it, against the
// single string it replaces (append every frame, send from the front, erase
// what was sent). One call is one check's frame for one session: the frame is
// queued behind a backlog of unsent bytes, then sent in transfers of the
// socket manager's limit until as much has gone as came, so the backlog stays
// what it was. Both sides copy every transfer into a sink, as the kernel
// would; only the holding of the bytes differs.
#include <sys/uio.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "FWOutputQueue.h"
#include "FWSocket.h"
#include "MonitoringBounds.h"
#include "MonitoringSession.h"
#include "Paired.h"

namespace {

constexpr size_t Transfer = FWSocketManager::TransferLimit;

std::string Frame(size_t size) {
  std::string frame(size, '\0');
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<char>(i * 131 + 7);
  return frame;
}

void OutputQueue(benchmark::State& state) {
  const size_t frameBytes = static_cast<size_t>(state.range(0));
  const size_t backlog = static_cast<size_t>(state.range(1));
  // The same frame object for every check: what the shared read hands over.
  const FWOutputQueue::Block frame = FWOutputQueue::MakeBlock(Frame(frameBytes));
  std::vector<char> sink(Transfer);

  FWOutputQueue queue;
  std::string output;
  for (size_t queued = 0; queued < backlog; queued += frameBytes) {
    queue.Push(frame);
    output += *frame;
  }
  const size_t start = queue.Pending();
  iovec vectors[FWSocketManager::SendVectors];

  bench::RunPaired(
      state, frameBytes, "string erase",
      [&] {
        queue.Push(frame);
        for (size_t due = frameBytes; due > 0;) {
          const size_t filled =
              queue.Gather(vectors, FWSocketManager::SendVectors, due < Transfer ? due : Transfer);
          size_t sent = 0;
          for (size_t i = 0; i < filled; ++i) {
            std::memcpy(sink.data() + sent, vectors[i].iov_base, vectors[i].iov_len);
            sent += vectors[i].iov_len;
          }
          queue.Advance(sent);
          due -= sent;
        }
        benchmark::DoNotOptimize(sink.data());
      },
      [&] {
        output.append(*frame);
        for (size_t due = frameBytes; due > 0;) {
          const size_t sent = due < Transfer ? due : Transfer;
          std::memcpy(sink.data(), output.data(), sent);
          output.erase(0, sent);
          due -= sent;
        }
        benchmark::DoNotOptimize(sink.data());
      });
  if (queue.Pending() != start || output.size() != start)
    state.SkipWithError("a side did not keep its backlog");
}

// One line's frame and a second's frame of a log written at 1 MB/s, each
// behind no backlog, then a second's frame behind 1 MiB and behind the most
// a session may queue.
BENCHMARK(OutputQueue)
    ->Name("Pair/OutputQueue")
    ->Args({240, 0})
    ->Args({150000, 0})
    ->Args({150000, 1 << 20})
    ->Args({150000, static_cast<int64_t>(MonitoringBounds().maxQueuedOutput)})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

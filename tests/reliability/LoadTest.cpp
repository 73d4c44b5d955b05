// Load: the whole session pool follows one file at once; clients that stop
// reading while much more is appended than they can hold.
#include <gtest/gtest.h>

#include "FeedScenario.h"
#include "MonitoringBounds.h"
#include "TestLabels.h"

// These measure the daemon's memory and pace, so they run alone.
VELSTRA_TEST_FILE_LABEL("measuring");

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

// With one port the pool holds (1021 - 1) / 2 session numbers.
constexpr size_t PoolSize = 510;

// Samples the daemon's resident memory on a thread of its own until
// stopped; keeps the peak.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid(pid) {
    worker = std::thread([this] {
      while (!stopping) {
        const long now = RssKib(this->pid);
        if (now > peak) peak = now;
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
  }
  ~RssWatch() { Stop(); }
  long Peak() const { return peak; }
  long Stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
    return peak;
  }

 private:
  pid_t pid;
  std::atomic<bool> stopping{false};
  std::atomic<long> peak{0};
  std::thread worker;
};

TEST(Load, FullPoolFollowsOneFileAndTheNextClientWaitsInTheBacklog) {
  RaiseDescriptorLimit();
  // The accept queue holds the whole burst and the one client beyond it.
  LiveDaemon daemon(static_cast<int>(PoolSize) + 64);
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();
  const long rssIdle = RssKib(pid);

  // Every session compresses and encrypts what it sends on its own, so the
  // volume is kept to what the pool gets through in a few seconds.
  Appender appender(daemon.LogFile(), Size<size_t>(1 << 20, 4 << 20),
                    Size<size_t>(32 << 10, 256 << 10), milliseconds(50));
  FeedCrowd crowd(daemon, PoolSize);
  crowd.Expect(&appender.Expected(), &appender.Ends(), &appender.Times());
  ASSERT_TRUE(crowd.ConnectAll());
  ASSERT_TRUE(WaitUntil(seconds(30), [&] { return crowd.CountAtStage(4) == PoolSize; }))
      << crowd.CountAtStage(1) << " greeted, " << crowd.CountAtStage(4) << " following";
  const double greetAll = crowd.LastGreetedSeconds();
  const double followAll = crowd.LastFollowingSeconds();
  // The first check after start sets the position at the (empty) file's end.
  ASSERT_TRUE(crowd.Sync(daemon.LogFile()));
  const long rssLoggedIn = RssKib(pid);

  RssWatch watch(pid);
  const double cpuBefore = CpuSeconds(pid);
  const auto appendStart = Clock::now();
  appender.Run();
  // The full volume costs every session its own compression, many times over.
  const bool complete =
      WaitUntil(seconds(Full() ? 300 : 60), [&] { return crowd.CountComplete() == PoolSize; });
  const double deliverAll = SecondsSince(appendStart);
  const double cpuFeeding = CpuSeconds(pid) - cpuBefore;
  const long rssPeak = watch.Stop();
  EXPECT_TRUE(complete) << crowd.CountComplete() << " of " << PoolSize << " received everything";
  EXPECT_EQ(crowd.CountFailed(), 0u) << "clients that saw a wrong byte, a gap or a close";
  const std::vector<double> delays = crowd.Delays();

  // The pool is empty: the next client waits in the accept queue.
  Client next;
  ASSERT_TRUE(next.Connect(daemon.Port()));
  EXPECT_FALSE(next.Greeted(milliseconds(1500))) << "served beyond the pool";
  const auto ended = Clock::now();
  crowd.Disconnect(0);
  EXPECT_TRUE(next.Greeted(seconds(5 * Slowdown)));
  const double served = SecondsSince(ended);
  EXPECT_TRUE(next.Login());
  crowd.Stop();

  const std::string scenario = "Load: full pool";
  Figure(scenario, "clients (the whole session pool)", std::to_string(PoolSize));
  Figure(scenario, "seconds from the first connect until all were greeted", Fixed(greetAll));
  Figure(scenario, "seconds until all were logged in and following", Fixed(followAll));
  Figure(scenario, "appended (bytes, as sent with CR LF)",
         std::to_string(appender.Expected().size()));
  Figure(scenario, "clients that received every byte in order",
         std::to_string(crowd.CountComplete(1)) + " + 1 disconnected afterwards");
  Figure(scenario, "seconds from the first append until every client had everything",
         Fixed(deliverAll));
  Figure(scenario, "daemon CPU seconds while feeding", Fixed(cpuFeeding));
  Figure(scenario, "delivery delay median / 99th percentile / max",
         Fixed(Percentile(delays, 0.5) / 1000) + " s / " + Fixed(Percentile(delays, 0.99) / 1000) +
             " s / " + Fixed(Percentile(delays, 1.0) / 1000) + " s");
  Figure(scenario, "daemon RSS idle / all logged in / peak while feeding",
         Mib(rssIdle) + " / " + Mib(rssLoggedIn) + " / " + Mib(rssPeak));
  Figure(scenario,
         "seconds until the client waiting in the backlog was greeted after one session ended",
         Fixed(served));
}

TEST(Load, StalledClientsHoldBoundedMemoryAndCatchUpInOrder) {
  RaiseDescriptorLimit();
  const size_t stalledCount = 8;
  const size_t fastCount = 2;
  LiveDaemon daemon(64);
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();

  // A steady 2 MiB/s: the clients reading on are fed well within what the
  // daemon compresses and encrypts per second.
  Appender appender(daemon.LogFile(), Size<size_t>(32 << 20, 256 << 20), 1 << 20,
                    milliseconds(500));
  // A small receive buffer: the stalled clients hold almost nothing.
  FeedCrowd stalled(daemon, stalledCount, 4096);
  FeedCrowd fast(daemon, fastCount);
  stalled.Expect(&appender.Expected(), &appender.Ends(), &appender.Times());
  fast.Expect(&appender.Expected(), &appender.Ends(), &appender.Times());
  ASSERT_TRUE(stalled.ConnectAll());
  ASSERT_TRUE(fast.ConnectAll());
  ASSERT_TRUE(WaitUntil(seconds(10), [&] {
    return stalled.CountAtStage(4) == stalledCount && fast.CountAtStage(4) == fastCount;
  }));
  ASSERT_TRUE(stalled.Sync(daemon.LogFile()));
  ASSERT_TRUE(fast.Sync(daemon.LogFile()));
  for (size_t i = 0; i < stalledCount; ++i) stalled.Pause(i, true);
  const long rssBaseline = RssKib(pid);

  RssWatch watch(pid);
  const double cpuBefore = CpuSeconds(pid);
  const auto appendStart = Clock::now();
  appender.Run();
  WaitUntil(seconds(300), [&] { return appender.Progress() >= 0.5; });
  const long rssHalfway = watch.Peak();
  const bool fastComplete =
      WaitUntil(seconds(120), [&] { return appender.Done() && fast.CountComplete() == fastCount; });
  const double fastSeconds = SecondsSince(appendStart);
  const long rssPeak = watch.Stop();
  const size_t fastLargestFrame = fast.LargestFrame();
  const double cpuStalled = CpuSeconds(pid) - cpuBefore;
  EXPECT_TRUE(fastComplete) << fast.CountComplete() << " of " << fastCount;
  EXPECT_EQ(fast.CountFailed(), 0u);
  const std::vector<double> delays = fast.Delays();
  // On time once the stalled sessions have reached their bound (until then
  // they still take their share): the second half of the volume reaches
  // the clients reading on within a few of the once-a-second checks.
  const std::vector<double> steady = fast.Delays(appender.Ends().size() / 2);
  EXPECT_LT(Percentile(steady, 0.99), 3000.0 * Slowdown);
  EXPECT_EQ(stalled.CountComplete(), 0u) << "the stalled clients were meant to hold back";

  // They read again: every byte arrives, in order.
  const auto resume = Clock::now();
  for (size_t i = 0; i < stalledCount; ++i) stalled.Pause(i, false);
  const bool caughtUp =
      WaitUntil(seconds(120), [&] { return stalled.CountComplete() == stalledCount; });
  const double catchUp = SecondsSince(resume);
  EXPECT_TRUE(caughtUp) << stalled.CountComplete() << " of " << stalledCount;
  EXPECT_EQ(stalled.CountFailed(), 0u);

  // Each stalled session holds at most its output bound and the one frame
  // that went over it, which is one check's worth, as large as the largest
  // frame the clients reading on got meanwhile; twice that, for the slack of
  // growing strings. The margin covers one check's buffers and the
  // allocator's own slack.
  const long largestFrameKib = static_cast<long>(fastLargestFrame / 1024);
  const long perSessionKib =
      2 * (static_cast<long>(MonitoringBounds().maxQueuedOutput / 1024) + largestFrameKib);
  const long marginKib = 64 * 1024;
  const long boundKib = rssBaseline + static_cast<long>(stalledCount) * perSessionKib + marginKib;
  // A sanitizer keeps freed memory in quarantine: its resident memory says
  // nothing about the daemon's queues, so the bounds are checked in the
  // plain build.
  if (!Sanitized) {
    EXPECT_LE(rssPeak, boundKib) << "peak " << Mib(rssPeak) << ", bound " << Mib(boundKib);
    // Bounded queues stop growing: the second half of the volume adds nothing
    // beyond the allocator's slack.
    const long plateauSlackKib = 24 * 1024;
    EXPECT_LE(rssPeak, rssHalfway + plateauSlackKib)
        << "halfway " << Mib(rssHalfway) << ", at the end " << Mib(rssPeak);
  }
  stalled.Stop();
  fast.Stop();

  const std::string scenario = "Stalled clients";
  Figure(scenario, "stalled clients (4 KiB receive buffer) / clients reading on",
         std::to_string(stalledCount) + " / " + std::to_string(fastCount));
  Figure(scenario, "appended while stalled", Mib(static_cast<long>(appender.RawSize() / 1024)));
  Figure(scenario, "what unbounded queues would hold (stalled x appended, as sent)",
         Mib(static_cast<long>(stalledCount * appender.Expected().size() / 1024)));
  Figure(scenario, "daemon RSS baseline / peak at half the volume / peak / bound",
         Mib(rssBaseline) + " / " + Mib(rssHalfway) + " / " + Mib(rssPeak) + " / " + Mib(boundKib));
  Figure(scenario, "largest frame while stalled / after resuming",
         Mib(largestFrameKib) + " / " + Mib(static_cast<long>(stalled.LargestFrame() / 1024)));
  Figure(scenario, "clients reading on: delay median / 99th percentile / max",
         Fixed(Percentile(delays, 0.5) / 1000) + " s / " + Fixed(Percentile(delays, 0.99) / 1000) +
             " s / " + Fixed(Percentile(delays, 1.0) / 1000) + " s");
  Figure(scenario, "clients reading on, second half: delay median / 99th percentile / max",
         Fixed(Percentile(steady, 0.5) / 1000) + " s / " + Fixed(Percentile(steady, 0.99) / 1000) +
             " s / " + Fixed(Percentile(steady, 1.0) / 1000) + " s");
  Figure(scenario, "seconds until the clients reading on had everything", Fixed(fastSeconds));
  Figure(scenario, "daemon CPU seconds meanwhile", Fixed(cpuStalled));
  Figure(scenario, "stalled clients that received every byte in order after resuming",
         std::to_string(stalled.CountComplete()) + " of " + std::to_string(stalledCount) + ", in " +
             Fixed(catchUp) + " s");
}

}  // namespace

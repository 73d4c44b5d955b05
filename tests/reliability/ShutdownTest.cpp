// SIGTERM while hundreds of feeds run and the update check hangs on a
// service that accepts its request and never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include "FeedScenario.h"
#include "OEMText.h"
#include "TestLabels.h"
#include "UpdateServer.h"

// A stop with the worker thread stuck: also under ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> LinesAfter(const std::string& log, const std::string& marker) {
  std::vector<std::string> lines;
  const size_t at = log.find(marker);
  if (at == std::string::npos) return lines;
  std::istringstream rest(log.substr(log.find('\n', at) + 1));
  std::string line;
  while (std::getline(rest, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(Shutdown, SigtermDuringHundredsOfFeedsWithTheUpdateCheckStuck) {
  LoopbackUrl url;
  if (!ParseLoopbackUrl(OEMText::GetInstance().UpdateURL, url))
    GTEST_SKIP() << "the update URL " << OEMText::GetInstance().UpdateURL << " is not on loopback";
  RaiseDescriptorLimit();
  // Takes the daemon's request and never answers it.
  DaemonUpdateService service(url);
  ASSERT_EQ(service.Problem(), "");
  service.Serve(UpdateServer::Silent);
  const size_t feeds = Size<size_t>(200, 500);
  LiveDaemon daemon(static_cast<int>(feeds) + 64);
  ASSERT_TRUE(daemon.Start());
  service.ServeOnly(daemon.Pid());
  ASSERT_TRUE(WaitUntil(seconds(5), [&] { return service.Server().Requested(); }));

  // A trickle to every feed, still flowing when the signal comes.
  Appender appender(daemon.LogFile(), 64 << 10, 2 << 10, milliseconds(100));
  FeedCrowd crowd(daemon, feeds);
  crowd.Expect(&appender.Expected(), &appender.Ends(), &appender.Times());
  ASSERT_TRUE(crowd.ConnectAll());
  ASSERT_TRUE(WaitUntil(seconds(20), [&] { return crowd.CountAtStage(4) == feeds; }));
  ASSERT_TRUE(crowd.Sync(daemon.LogFile()));
  appender.Run();
  WaitUntil(seconds(5), [&] { return crowd.CountReceiving() == feeds; });
  ASSERT_EQ(daemon.CountInLog("Update check:"), 0u) << "the update check was meant to hang";
  const size_t receiving = crowd.CountReceiving();
  EXPECT_EQ(receiving, feeds) << "feeds that had data and no fault when the signal came";

  const auto signalled = Clock::now();
  daemon.Process().Signal(SIGTERM);
  const int status = daemon.Process().WaitExit(seconds(20));
  const double exitSeconds = SecondsSince(signalled);
  crowd.Stop();
  EXPECT_EQ(status, 0);
  // The five seconds the shutdown gives the worker, and a pass or two.
  EXPECT_LT(exitSeconds, 5.0 + 1.5 * Slowdown) << "the stuck update check held the shutdown up";

  // The shutdown lines come last: nothing after the signal's line but the
  // manager's own shutdown and what becomes of the hung worker.
  const std::vector<std::string> tail = LinesAfter(daemon.DaemonLog(), "Going down on signal 15");
  ASSERT_FALSE(tail.empty()) << daemon.DaemonLog().substr(0, 2000);
  bool shuttingDown = false;
  for (const std::string& line : tail) {
    // The check may still give up on its own while the shutdown waits for
    // it (its idle waits end ten seconds after it began); its report is a
    // line of the update check.
    const bool known = line.find(" shutting down") != std::string::npos ||
                       line.find("illing thread") != std::string::npos ||
                       line.find("Update check: ") != std::string::npos;
    EXPECT_TRUE(known) << "after the signal: " << line;
    shuttingDown = shuttingDown || line.find(" shutting down") != std::string::npos;
  }
  EXPECT_TRUE(shuttingDown);

  const std::string scenario = "SIGTERM during feeds, update check stuck";
  Figure(scenario, "feeds receiving when the signal came", std::to_string(receiving));
  Figure(scenario, "seconds from SIGTERM to exit", Fixed(exitSeconds));
  Figure(scenario, "exit status", std::to_string(status));
  std::string last;
  // Past the time stamp ("Dec 18, 2026, 16:28:38 ").
  const size_t stamp = 23;
  for (const std::string& line : tail)
    last += (last.empty() ? "" : "; ") + line.substr(std::min(stamp, line.size()));
  Figure(scenario, "lines after \"going down on signal 15\"", last);
}

}  // namespace

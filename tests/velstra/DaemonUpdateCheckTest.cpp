// The real daemon's update check: velstrad, built with its update URL on
// loopback, asks the stand-in service there once at start-up and logs the
// answer; a service that never answers does not hold up its shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Daemon.h"
#include "FWStringUtils.h"
#include "Loopback.h"
#include "OEMText.h"
#include "TestLabels.h"
#include "TestSupport.h"
#include "UpdateServer.h"

// The daemon's worker thread: also under ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::DaemonUpdateService;
using testsupport::UpdateServer;

// Start-up, the check and the log line take well under a second.
constexpr auto StartBound = std::chrono::seconds(5);
// Bound of the wait for the daemon's exit, well past the expected six
// seconds (five of them ThreadStop's).
constexpr auto ExitBound = std::chrono::seconds(15);

// The daemon's own update address: served here when it is on loopback.
class DaemonUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::ParseLoopbackUrl(OEMText::GetInstance().UpdateURL, url))
      GTEST_SKIP() << "velstrad was built with the update URL " << OEMText::GetInstance().UpdateURL
                   << ", not an http URL on a loopback address; it is not served here";
    service = std::make_unique<DaemonUpdateService>(url);
    ASSERT_EQ(service->Problem(), "");
  }

  // Starts the daemon without configuration: no ports, only the check.
  bool Start() {
    if (!daemon.Start(VELSTRAD_PATH)) return false;
    service->ServeOnly(daemon.Pid());
    return true;
  }

  std::vector<std::string> LogTexts() const { return testsupport::LogTexts(daemon.Log()); }

  testsupport::LoopbackUrl url;
  // Goes after the daemon, whose end also ends a connection it holds.
  std::unique_ptr<DaemonUpdateService> service;
  testsupport::TempDirectory directory;
  testsupport::Daemon daemon{directory.Path()};
};

TEST_F(DaemonUpdateCheck, NewerVersionReachesTheLog) {
  service->Serve(UpdateServer::Answer,
                 std::string(testsupport::UpdateHeaders) + "1.2.2.0:a newer version is available");
  // A caller that is not this test's daemon, first in the queue: turned away.
  const int stray = testsupport::ConnectLoopback(url.address, url.port);
  ASSERT_GE(stray, 0);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(daemon.WaitForLog("Update check: A newer version is available", StartBound))
      << daemon.Log();

  // The executable was put in place just now and started today.
  const std::string os = FWStringUtils::HTTPEscape(testsupport::ReadFile("/proc/version"), false);
  EXPECT_EQ(service->Server().Request(), "GET " + url.path +
                                             "?version=1.2.1.5&daysinstalled=0&daysrunning=0"
                                             "&application=velstrad&os=" +
                                             os + " HTTP/1.0\n\n");

  char byte;
  EXPECT_TRUE(testsupport::WaitReadable(stray, std::chrono::seconds(1)));
  EXPECT_EQ(recv(stray, &byte, 1, 0), 0) << "the stray caller was served";
  close(stray);

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitExit(ExitBound), 0);
  const std::vector<std::string> texts = LogTexts();
  int results = 0;
  for (const std::string& text : texts)
    if (text.rfind("Update check: ", 0) == 0) {
      EXPECT_EQ(text, "Update check: A newer version is available");
      ++results;
    }
  EXPECT_EQ(results, 1);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "Going down on signal 15");
  EXPECT_EQ(texts.back(), "Velstrad V1.2.1.5 shutting down");
}

TEST_F(DaemonUpdateCheck, SigtermWhileTheCheckIsStuckEndsWithinSixSeconds) {
  service->Serve(UpdateServer::Silent);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(testsupport::WaitUntil(StartBound, [&] { return service->Server().Requested(); }))
      << daemon.Log();

  const auto start = Clock::now();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitExit(ExitBound), 0);
  const auto elapsed = Clock::now() - start;
  // Up to one select pass, then ten checks 500 ms apart.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
  EXPECT_LT(elapsed, testsupport::Scaled(std::chrono::milliseconds(7500)));
  const std::vector<std::string> texts = LogTexts();
  ASSERT_GE(texts.size(), 3u) << daemon.Log();
  EXPECT_EQ(texts[texts.size() - 3], "Going down on signal 15");
  EXPECT_EQ(texts[texts.size() - 2], "Velstrad V1.2.1.5 shutting down");
  EXPECT_EQ(texts.back(), "Update check: Killing thread");
  EXPECT_EQ(service->Server().Request().rfind("GET " + url.path + "?version=1.2.1.5&", 0), 0u);
}

}  // namespace

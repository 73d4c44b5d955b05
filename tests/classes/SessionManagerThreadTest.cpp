// The session manager's worker thread against a real update service on
// loopback: the hand-over of the result to the log, the clean-up of the
// thread object, and shutdown while the service keeps the worker waiting.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FWStringUtils.h"
#include "FWTestSupport.h"
#include "FWThread.h"
#include "OEMText.h"
#include "SessionManager.h"
#include "StalledResolver.h"
#include "TestLabels.h"
#include "UpdateServer.h"

// The manager meets the worker thread here: also under ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using testsupport::WaitUntil;

using testsupport::LogCapture;

using Clock = std::chrono::steady_clock;
using testsupport::UpdateServer;

// Every wait for the worker ends by this bound.
constexpr auto WaitBound = std::chrono::seconds(5);

// Threads of this process right now.
int TaskCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
  }
  return count;
}

// The product's request for the facts the fixture sets.
const char* const ExpectedRequest =
    "GET /data/velstra?version=1.2.1.5&daysinstalled=3&daysrunning=2&application=velstrad"
    "&os=Linux%20version%206%2e1%20%28b%40h%29%20%231%0a HTTP/1.0\n\n";

// As logged: the log capitalises the first letter of every text.
const std::string ShuttingDown = "Velstrad V1.2.1.5 shutting down";
const char* const KillingThread = "Update check: Killing thread";

class SessionManagerThreadTest : public ::testing::Test {
 protected:
  SessionManagerThreadTest() {
    product.OSVersion = "Linux version 6.1 (b@h) #1\n";
    const long now = static_cast<long>(time(nullptr));
    product.InstallTime = now - 3 * 86400 - 100;
    product.StartTime = now - 2 * 86400;
  }
  // The manager goes first, and its worker with it, while the log is still
  // captured and the product's facts are there.
  ~SessionManagerThreadTest() override { manager.reset(); }

  std::unique_ptr<SessionManager> NewManager() {
    auto made = std::make_unique<SessionManager>();
    made->SetProduct(product);
    return made;
  }

  // A loopback port where nobody listens any more.
  static uint16_t ClosedPort() { return testsupport::LoopbackListener(0).Port(); }

  void PointAt(uint16_t port) {
    product.UpdateURL = "http://127.0.0.1:" + std::to_string(port) + "/data/velstra";
  }

  // The log's lines after their time stamps; each line must have one.
  std::vector<std::string> LogTexts() const { return testsupport::LogTexts(capture->Text()); }
  // The lines that carry the worker's prefix.
  std::vector<std::string> UpdateLines() const {
    std::vector<std::string> found;
    for (const std::string& text : LogTexts())
      if (text.rfind("Update check: ", 0) == 0) found.push_back(text);
    return found;
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : LogTexts())
      if (line == text) return true;
    return false;
  }

  // The last count lines of the log's texts, fewer if it has fewer.
  std::vector<std::string> LastLogTexts(size_t count) const {
    const std::vector<std::string> texts = LogTexts();
    return {texts.end() - static_cast<std::ptrdiff_t>(std::min(count, texts.size())), texts.end()};
  }

  // Exit with a worker that never ends by itself: it is killed after the
  // ten checks, 500 ms apart, of ThreadStop, and that is logged last.
  void ExpectExitKillsTheWorker() {
    const auto start = Clock::now();
    manager->Exit();
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(manager->GetThread(), nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
    EXPECT_LT(elapsed, testsupport::Scaled(std::chrono::seconds(8)));
    EXPECT_EQ(LastLogTexts(2), (std::vector<std::string>{ShuttingDown, KillingThread}));
  }

  bool WaitForSuspended() {
    return WaitUntil(WaitBound,
                     [&] { return manager->GetThread() && manager->GetThread()->IsSuspended(); });
  }

  testsupport::ScopedTimeZone zone{testsupport::UtcZone};
  // The daemon's texts with this test's facts and update address.
  OEMText product;
  std::unique_ptr<LogCapture> capture = std::make_unique<LogCapture>();
  std::unique_ptr<SessionManager> manager = NewManager();
};

TEST_F(SessionManagerThreadTest, NewerVersionIsLoggedInTheNextPassAndTheThreadGoesInTheOneAfter) {
  UpdateServer server(UpdateServer::Answer, std::string(testsupport::UpdateHeaders) +
                                                "1.2.2.0:a newer version is available");
  PointAt(server.Port());
  manager->Init();
  ASSERT_NE(manager->GetThread(), nullptr);
  ASSERT_TRUE(WaitForSuspended());
  EXPECT_TRUE(UpdateLines().empty()) << "only the main thread logs, in its pass";

  manager->Select();
  EXPECT_EQ(UpdateLines(), std::vector<std::string>{"Update check: A newer version is available"});
  manager->Select();
  EXPECT_EQ(manager->GetThread(), nullptr);
  EXPECT_EQ(server.Request(), ExpectedRequest);

  manager->Exit();
  EXPECT_EQ(UpdateLines().size(), 1u);
  EXPECT_TRUE(Logged(ShuttingDown));
}

TEST_F(SessionManagerThreadTest, EqualVersionLogsNothingAndTheThreadGoesInTheFirstPassAfterItEnds) {
  UpdateServer server(UpdateServer::Answer, std::string(testsupport::UpdateHeaders) +
                                                "1.2.1.5:you have the latest version");
  PointAt(server.Port());
  manager->Init();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return manager->GetThread()->IsFinished(); }));
  manager->Select();
  EXPECT_EQ(manager->GetThread(), nullptr);
  EXPECT_EQ(product.UpdateResult, "you have the latest version");
  manager->Exit();
  EXPECT_TRUE(UpdateLines().empty());
  EXPECT_EQ(server.Request(), ExpectedRequest);
}

TEST_F(SessionManagerThreadTest, FailuresAreLoggedWithTheUpdatePrefix) {
  const std::string failed = "Update check: Check for updates operation failed (";
  struct Case {
    const char* name;
    bool listening;
    UpdateServer::Manner manner;
    std::string response;
    std::string line;
  };
  const Case cases[] = {
      {"body without a colon", true, UpdateServer::Answer,
       std::string(testsupport::UpdateHeaders) + "no colon here", failed + "request failed)"},
      {"no blank line", true, UpdateServer::Answer, "HTTP/1.0 200 OK\r\n1.3:no blank line",
       failed + "request failed)"},
      {"closes at once", true, UpdateServer::CloseAtOnce, "", failed + "request failed)"},
      {"nobody listens", false, UpdateServer::Answer, "",
       failed + "(connect) " + GetErrorMessage(ECONNREFUSED) + ")"},
  };
  for (const Case& c : cases) {
    manager.reset();
    capture.reset();
    capture = std::make_unique<LogCapture>();
    manager = NewManager();
    {
      std::unique_ptr<UpdateServer> server;
      if (c.listening) {
        server = std::make_unique<UpdateServer>(c.manner, c.response);
        PointAt(server->Port());
      } else {
        PointAt(ClosedPort());
      }
      manager->Init();
      ASSERT_TRUE(WaitForSuspended()) << c.name;
      manager->Select();
      EXPECT_EQ(UpdateLines(), std::vector<std::string>{c.line}) << c.name;
      manager->Select();
      EXPECT_EQ(manager->GetThread(), nullptr) << c.name;
      manager->Exit();
    }
    EXPECT_EQ(UpdateLines().size(), 1u) << c.name;
  }
}

TEST_F(SessionManagerThreadTest, ExitLogsAResultStillWaitingAndEndsTheThread) {
  UpdateServer server(UpdateServer::Answer,
                      std::string(testsupport::UpdateHeaders) + "1.3:a newer version is available");
  PointAt(server.Port());
  manager->Init();
  ASSERT_TRUE(WaitForSuspended());
  manager->Exit();
  EXPECT_EQ(manager->GetThread(), nullptr);
  EXPECT_EQ(LastLogTexts(2),
            (std::vector<std::string>{ShuttingDown, "Update check: A newer version is available"}));
}

// The destructor deletes the thread before Exit: a worker parked on its
// failure report is killed there, and the report is never logged.
TEST_F(SessionManagerThreadTest, DeletingTheManagerKillsAWorkerWaitingToReport) {
  PointAt(ClosedPort());
  manager->Init();
  ASSERT_TRUE(WaitForSuspended());
  manager.reset();
  EXPECT_TRUE(UpdateLines().empty());
  EXPECT_TRUE(Logged(ShuttingDown));
  EXPECT_FALSE(Logged(KillingThread));
}

// A worker stuck in the lookup of the update host's name is killed on
// time: the stop takes the five seconds of ThreadStop, not the resolver's.
TEST_F(SessionManagerThreadTest, ExitKillsAWorkerStalledInItsNameLookup) {
  testsupport::StalledResolver stalled;
  product.UpdateURL = "http://updates.stalled.test:8080/data/velstra";
  manager->Init();
  ASSERT_TRUE(stalled.WaitEntered(testsupport::Scaled(WaitBound)));
  ExpectExitKillsTheWorker();
}

// Costs the five seconds of ThreadStop.
TEST_F(SessionManagerThreadTest, ExitKillsAWorkerTheServiceNeverAnswers) {
  UpdateServer server(UpdateServer::Silent);
  PointAt(server.Port());
  manager->Init();
  const FWThread* worker = manager->GetThread();
  ASSERT_TRUE(WaitUntil(WaitBound, [&] { return server.Requested(); }));
  // The worker is in its idle waits and has set its prefix.
  const int threads = TaskCount();
  manager->ThreadStart();
  EXPECT_EQ(manager->GetThread(), worker);
  EXPECT_EQ(TaskCount(), threads) << "a second thread was started";
  EXPECT_EQ(UpdateLines(),
            std::vector<std::string>{
                "Update check: Start thread operation failed (thread is still running)"});

  ExpectExitKillsTheWorker();

  manager.reset();
  // The killed worker's unwinding closed its connection: the server, which
  // waits until its client goes, ends long before its own bound.
  const auto closing = Clock::now();
  server.Finish();
  EXPECT_LT(Clock::now() - closing, testsupport::Scaled(std::chrono::seconds(5)));
  EXPECT_EQ(server.Request().rfind("GET /data/velstra?version=1.2.1.5&", 0), 0u);
}

}  // namespace

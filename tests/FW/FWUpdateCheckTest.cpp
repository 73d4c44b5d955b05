#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "FWException.h"
#include "FWFileVersion.h"
#include "FWStringUtils.h"
#include "FWThread.h"
#include "StalledResolver.h"
#include "TestLabels.h"
#include "TestSupport.h"
#include "UpdateServer.h"

// The check runs on the worker thread: also under ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using Clock = std::chrono::steady_clock;

// Idle waits of the checks that expect an answer: the count as in the
// daemon, each short, since a loopback service answers within milliseconds.
constexpr unsigned long ShortIdleWaitMs = 100;

using testsupport::LoopbackListener;
using testsupport::UpdateServer;
using testsupport::WaitReadable;

// The zone member is set up with the fixture, before SetUp runs, so day counts start from UTC
// midnight unless a test sets another zone.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    product.FileName = "velstrad";
    product.FileVersion = "1.2.1.5";
    // The blanks, dot, brackets, @, # and line feed all have to be escaped in the query, while
    // letters and digits pass unchanged.
    product.OSVersion = "Linux version 6.1 (b@h) #1\n";
    const long now = static_cast<long>(time(nullptr));
    // This is 100 seconds more than three whole days, which the request reports as
    // daysinstalled=3.
    product.InstallTime = now - 3 * 86400 - 100;
    // The same time of day two dates back, for the daysrunning=2 expected in the requests.
    product.StartTime = now - 2 * 86400;
  }

  // The host is a numeric address, so these checks need no name server. The port is known only
  // once the server exists, so the server has to be created first.
  void PointAt(uint16_t port, const std::string& path = "/data/velstra") {
    product.UpdateURL = "http://127.0.0.1:" + std::to_string(port) + path;
  }

  bool Check(const std::string& query = "", const std::string& proxy = "") {
    return product.CheckForUpdates(query, proxy, FWFileVersion::UpdateIdleWaits, ShortIdleWaitMs);
  }

  // The reason of the failure the check raises; fails the test if none.
  std::string FailureReason() {
    // Only FWEOperationFailed is caught; an exception of another type leaves the function and
    // fails the test by itself.
    try {
      Check();
      ADD_FAILURE() << "no failure";
    } catch (const FWEOperationFailed& e) {
      const std::string prefix = "check for updates operation failed (";
      const std::string& text = e.GetMessage().GetRawText();
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix.
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      // Cuts off the prefix and the closing bracket: "check for updates operation failed (request
      // failed)" becomes "request failed".
      return text.substr(prefix.size(), text.size() - prefix.size() - 1);
    }
    // Reached only when the check raised nothing, because ADD_FAILURE records the failure without
    // leaving the function.
    return std::string();
  }

  testsupport::ScopedTimeZone zone{testsupport::UtcZone};
  FWFileVersion product;
};

const char* const Headers = testsupport::UpdateHeaders;

TEST_F(UpdateCheck, SendsTheRequestLineAndReadsTheAnswer) {
  UpdateServer server(UpdateServer::Answer,
                      std::string(Headers) + "1.2.2.0:Version 1.2.2.0 is available.");
  PointAt(server.Port());
  // Old text shows that a check replaces the result of an earlier one.
  product.UpdateResult = "left from before";
  EXPECT_TRUE(Check("&extra=1"));
  EXPECT_EQ(product.UpdateResult, "Version 1.2.2.0 is available.");
  // The extra query text is appended as given, with its own leading "&" and without escaping. The
  // lines end in bare line feeds, and an empty line closes the request.
  EXPECT_EQ(server.Request(),
            "GET /data/velstra?version=1.2.1.5&daysinstalled=3&daysrunning=2"
            "&application=velstrad&os=Linux%20version%206%2e1%20%28b%40h%29%20%231%0a&extra=1"
            " HTTP/1.0\n\n");
}

TEST_F(UpdateCheck, ComparesVersionsByteWise) {
  struct Case {
    const char* body;
    bool newer;
    const char* result;
  };
  const Case cases[] = {
      {"1.2.1.5:No update", false, "No update"},
      {"1.2.1.6:newer", true, "newer"},
      {"1.3:newer", true, "newer"},
      {"1.10:not newer byte-wise", false, "not newer byte-wise"},
      {"1.2.1.5.1:longer wins", true, "longer wins"},
      {"1.2.1:shorter loses", false, "shorter loses"},
      {"1.2.0.9:older", false, "older"},
      {"2.0:text: with a colon", true, "text: with a colon"},
      {"1.2.1.5:", false, ""},
  };
  for (const Case& c : cases) {
    UpdateServer server(UpdateServer::Answer, std::string(Headers) + c.body);
    PointAt(server.Port());
    EXPECT_EQ(Check(), c.newer) << c.body;
    EXPECT_EQ(product.UpdateResult, c.result) << c.body;
  }
}

TEST_F(UpdateCheck, MalformedAnswersFailAsRequestFailed) {
  // The body is found by an empty line with carriage returns, and must then contain a colon.
  // Version 1.3 would count as newer, so accepting one of the middle two answers would return true
  // instead of raising.
  const char* const responses[] = {
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nno colon here",
      "HTTP/1.0 200 OK\r\n1.3:no blank line",
      "HTTP/1.0 200 OK\n\n1.3:bare line feeds",
      "",
  };
  for (const char* response : responses) {
    UpdateServer server(UpdateServer::Answer, response);
    PointAt(server.Port());
    product.UpdateResult = "left from before";
    EXPECT_EQ(FailureReason(), "request failed") << response;
    // The old text is gone even though the check failed, so a caller cannot take it for the result
    // of this one.
    EXPECT_EQ(product.UpdateResult, "") << response;
  }
}

TEST_F(UpdateCheck, ServiceThatClosesAtOnce) {
  UpdateServer server(UpdateServer::CloseAtOnce);
  PointAt(server.Port());
  EXPECT_EQ(FailureReason(), "request failed");
  // Confirms that the failure came after a connection was made and not from a refused one.
  EXPECT_TRUE(server.Connected());
}

TEST_F(UpdateCheck, ServiceThatResetsGivesTheSocketError) {
  UpdateServer server(UpdateServer::Reset);
  PointAt(server.Port());
  const std::string reason = FailureReason();
  const std::string reset = GetErrorMessage(ECONNRESET);
  // Timing decides where the reset is noticed: in the receive, in the send, or as a broken pipe
  // when the send comes after it.
  EXPECT_TRUE(reason == "(receive) " + reset || reason == "(send) " + reset ||
              reason == "(send) " + GetErrorMessage(EPIPE))
      << reason;
}

// The daemon's check waits ten idle seconds; the count is what matters, so
// this one waits its ten times a tenth of a second.
TEST_F(UpdateCheck, ServiceThatNeverAnswersIsGivenEveryIdleWait) {
  UpdateServer server(UpdateServer::Silent);
  PointAt(server.Port());
  const auto start = Clock::now();
  EXPECT_EQ(FailureReason(), "request failed");
  const auto elapsed = Clock::now() - start;
  const auto idle = std::chrono::milliseconds(FWFileVersion::UpdateIdleWaits * ShortIdleWaitMs);
  // The lower bound shows that no idle wait is skipped. The upper one leaves five seconds of slack
  // for a busy machine.
  EXPECT_GE(elapsed, idle);
  EXPECT_LT(elapsed, testsupport::Scaled(idle + std::chrono::seconds(5)));
  // The request had gone out before the waiting began, so the silence is the service's and not
  // caused by an unsent request.
  EXPECT_EQ(server.Request().rfind("GET /data/velstra?version=1.2.1.5&", 0), 0u);
}

TEST_F(UpdateCheck, EndlessResponseStopsAtTheBound) {
  UpdateServer server(UpdateServer::Stream, "HTTP/1.0 200 OK\r\n");
  PointAt(server.Port());
  const auto start = Clock::now();
  // Data keeps arriving, so the idle waits never run out and something else has to end the
  // reading.
  EXPECT_EQ(FailureReason(), "request failed");
  EXPECT_LT(Clock::now() - start, testsupport::Scaled(std::chrono::seconds(10)));
  // The server ran into the closed connection long before its own limit.
  EXPECT_LT(server.Streamed(), UpdateServer::StreamLimit);
}

TEST_F(UpdateCheck, ProxyGetsTheWholeUrl) {
  UpdateServer proxy(UpdateServer::Answer, std::string(Headers) + "1.2.1.5:No update");
  // Never resolved: with a proxy only the proxy's address is looked up.
  product.UpdateURL = "http://updates.velstra.invalid/data/velstra";
  // The proxy is given as host and port without a scheme. The test server plays its part, so the
  // request it records is what a real proxy would get.
  EXPECT_FALSE(Check("", "127.0.0.1:" + std::to_string(proxy.Port())));
  EXPECT_EQ(product.UpdateResult, "No update");
  // A proxy needs the scheme and host to know where to forward, so the request line carries the
  // full address with the same query behind it.
  EXPECT_EQ(proxy.Request(),
            "GET http://updates.velstra.invalid/data/velstra?version=1.2.1.5&daysinstalled=3"
            "&daysrunning=2&application=velstrad"
            "&os=Linux%20version%206%2e1%20%28b%40h%29%20%231%0a HTTP/1.0\n\n");
}

TEST_F(UpdateCheck, WithoutPortTheSchemeGivesPort80) {
  // The listener is made apart from the server so that the test can see whether the bind worked.
  // Port 80 may need privileges or be in use, in which case the test is skipped.
  LoopbackListener listener(80);
  if (!listener.Listening()) GTEST_SKIP() << "port 80 on 127.0.0.1 is not free to bind";
  UpdateServer server(UpdateServer::Answer, std::string(Headers) + "1.3:yes", listener);
  product.UpdateURL = "http://127.0.0.1/x";
  EXPECT_TRUE(Check());
  EXPECT_EQ(server.Request().rfind("GET /x?version=1.2.1.5&", 0), 0u) << server.Request();
}

TEST_F(UpdateCheck, MalformedUrlRaisesInternalBeforeConnecting) {
  LoopbackListener listener(0);
  const std::string port = std::to_string(listener.Port());
  const std::string urls[] = {
      "127.0.0.1:" + port + "/data/velstra",  // no "://"
      "http://127.0.0.1:" + port,             // no path
      "://127.0.0.1:" + port + "/x",          // no scheme
      "http:///x",                            // no host part
  };
  for (const std::string& url : urls) {
    product.UpdateURL = url;
    try {
      // Called with the default waits, since the address is rejected before there is anything to
      // wait for.
      product.CheckForUpdates("", "");
      ADD_FAILURE() << url;
    } catch (const FWEInternal& e) {
      EXPECT_EQ(e.GetText(), "Internal consistency error") << url;
    }
  }
  // A connection waiting to be accepted would make the listening socket readable, so a quiet
  // descriptor shows that none of the addresses led to one.
  EXPECT_FALSE(WaitReadable(listener.Descriptor(), std::chrono::milliseconds(100)))
      << "a connection was made";
}

TEST_F(UpdateCheck, SocketFailuresCarryTheirText) {
  // The temporary listener is destroyed at the end of this statement. Its port was free a moment
  // ago and now refuses connections.
  const uint16_t port = LoopbackListener(0).Port();  // nobody listens there now
  PointAt(port);
  EXPECT_EQ(FailureReason(), "(connect) " + GetErrorMessage(ECONNREFUSED));
  PointAt(port);
  product.UpdateURL = "http://127.0.0.1:no-such-velstra-service/x";
  // The service name is reported in place of the operation. Only this beginning is compared,
  // because the resolver's own wording differs between systems.
  EXPECT_EQ(FailureReason().rfind("(no-such-velstra-service) ", 0), 0u);
}

TEST_F(UpdateCheck, DaysRunningCountsLocalDays) {
  // In POSIX form this is ten hours east of UTC. Before 10:00 local time, yesterday evening and
  // now share a UTC day, so counting UTC days would give 0.
  testsupport::ScopedTimeZone east("XXX-10");
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // An hour before today's local midnight: yesterday evening.
  product.StartTime = static_cast<long>(mktime(&local)) - 3600;
  UpdateServer server(UpdateServer::Answer, std::string(Headers) + "1.2.1.5:No update");
  PointAt(server.Port());
  EXPECT_FALSE(Check());
  // Perhaps little more than an hour has passed, yet the count is 1 because a local midnight lies
  // between.
  EXPECT_NE(server.Request().find("&daysrunning=1&"), std::string::npos) << server.Request();
}

// Runs the check inside the worker's code-0 event, as the session manager
// does, and writes its own field afterwards.
class CheckingSubscriber : public FWSubscriber {
 public:
  // Keeps a reference, so the product must outlive both the subscriber and the worker.
  explicit CheckingSubscriber(FWFileVersion& product) : product(product) {}
  void NotificationReceive(const FWNotification& notification, FWPublisher*) override {
    // The thread's other events pass through here too; without this test each of them would start
    // another check.
    if (notification.GetType() != FWNThreadEvent || notification.GetCode() != 0) return;
    try {
      // Uses the default waits, much longer than those of the fixture, so a kill has to interrupt
      // them to be quick.
      newer = product.CheckForUpdates("", "");
    } catch (const FWException& e) {
      // Stays empty when the worker is killed, because the unwinding of a kill is not an
      // FWException and passes this handler.
      text = e.GetText();
    }
  }

  bool newer = false;
  std::string text;

 private:
  FWFileVersion& product;
};

TEST_F(UpdateCheck, KillEndsACheckWaitingForTheService) {
  UpdateServer server(UpdateServer::Silent);
  PointAt(server.Port());
  // Deleted after the thread, which still sends it events while being destroyed.
  auto* subscriber = new CheckingSubscriber(product);
  auto* thread = new FWThread;
  thread->Attach(subscriber);
  thread->Run();
  // Once the server has the request, the worker has nothing left to do but wait for the answer, so
  // the kill meets it there.
  ASSERT_TRUE(testsupport::WaitUntil(std::chrono::seconds(5), [&] { return server.Requested(); }));

  const auto start = Clock::now();
  delete thread;  // kills the worker in its idle waits
  EXPECT_LT(Clock::now() - start, testsupport::Scaled(std::chrono::seconds(5)));
  // Empty text means that the check did not end by an ordinary failure before the kill.
  EXPECT_EQ(subscriber->text, "");
  delete subscriber;
  // The worker's unwinding closed the connection, which ends the server
  // long before its own wait would.
  const auto closing = Clock::now();
  server.Finish();
  EXPECT_LT(Clock::now() - closing, testsupport::Scaled(std::chrono::seconds(5)));
  EXPECT_FALSE(server.Request().empty());
}

// A check whose host name lookup stalls is killed at once: nothing waits
// for the resolver, which runs on by itself and ends later.
TEST_F(UpdateCheck, KillEndsACheckStalledInItsNameLookup) {
  // Created before the thread starts, so the worker's lookup is sure to run into it.
  testsupport::StalledResolver stalled;
  product.UpdateURL = "http://updates.stalled.test:8080/data/velstra";
  auto* subscriber = new CheckingSubscriber(product);
  auto* thread = new FWThread;
  thread->Attach(subscriber);
  thread->Run();
  // Without this wait the thread could be deleted before the lookup had begun, and the stall would
  // not be tested.
  ASSERT_TRUE(stalled.WaitEntered(testsupport::Scaled(std::chrono::seconds(5))));

  const auto start = Clock::now();
  delete thread;
  // Waiting for the stalled lookup would take far longer than a quarter of its limit, so this
  // bound tells the two apart.
  EXPECT_LT(Clock::now() - start, testsupport::StalledResolver::StallLimit / 4);
  EXPECT_EQ(subscriber->text, "");
  delete subscriber;
  EXPECT_EQ(stalled.Active(), 1) << "the lookup goes on without the worker";
}

}  // namespace

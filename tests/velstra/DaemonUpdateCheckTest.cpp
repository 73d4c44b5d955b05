// The real daemon's update check: velstrad, built with its update URL on
// loopback, asks the stand-in service there once at start-up and logs the
// answer; a service that never answers does not hold up its shutdown.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "FWStringUtils.h"
#include "OEMText.h"
#include "TestSupport.h"
#include "UpdateServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::UpdateServer;

// Start-up, the check and the log line take well under a second; this
// leaves room for the sanitizer builds.
constexpr auto StartBound = std::chrono::seconds(20);
// Another run of these tests holds the update port only until its daemon
// has connected; waiting this long for it to be free is plenty.
constexpr auto BindBound = std::chrono::seconds(30);
// Bound of the wait for the daemon's exit, well past the expected six
// seconds (five of them ThreadStop's).
constexpr auto ExitBound = std::chrono::seconds(15);
// The length of a log line's time stamp, "Aaa 99, 9999, 99:99:99".
constexpr size_t StampLength = 22;

// The loopback port of the update URL the daemon was built with; 0 when it
// is not an http URL on 127.0.0.1 with a port (then no test may serve it).
uint16_t UpdatePort(std::string& path) {
  const std::string url = OEMText::GetInstance().UpdateURL;
  const std::string head = "http://127.0.0.1:";
  if (url.rfind(head, 0) != 0) return 0;
  const size_t slash = url.find('/', head.size());
  if (slash == std::string::npos) return 0;
  const int port = std::atoi(url.substr(head.size(), slash - head.size()).c_str());
  path = url.substr(slash);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

// The inode of the socket whose local end is local and whose remote end is
// 127.0.0.1:remotePort, from the system's table of TCP sockets; 0 if none.
unsigned long SocketInode(const sockaddr_in& local, uint16_t remotePort) {
  char localText[16];
  char remoteText[16];
  std::snprintf(localText, sizeof localText, "%08X:%04X", local.sin_addr.s_addr,
                ntohs(local.sin_port));
  std::snprintf(remoteText, sizeof remoteText, "%08X:%04X", htonl(INADDR_LOOPBACK), remotePort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> localField >> remoteField >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (localField == localText && remoteField == remoteText) return inode;
  }
  return 0;
}

// Whether process pid holds the socket with this inode.
bool HoldsSocket(pid_t pid, unsigned long inode) {
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* descriptors = opendir(directory.c_str());
  if (descriptors == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(descriptors)) {
    char target[64];
    const std::string link = directory + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted) found = true;
  }
  closedir(descriptors);
  return found;
}

// The update port is the same for every daemon on this machine, so the
// service serves only the connection of the daemon its test started;
// another test's daemon that happens to call is turned away.
class DaemonUpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    port = UpdatePort(path);
    if (port == 0)
      GTEST_SKIP() << "velstrad was built with the update URL " << OEMText::GetInstance().UpdateURL
                   << ", not an http URL on 127.0.0.1 with a port; it is not served here";
    const auto deadline = Clock::now() + BindBound;
    int error = 0;
    while ((listener = testsupport::ListenLoopback(port)) < 0 && Clock::now() < deadline) {
      error = errno;
      if (error != EADDRINUSE) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (listener < 0)
      FAIL() << "cannot listen on 127.0.0.1:" << port << ", the port of the daemon's update URL "
             << OEMText::GetInstance().UpdateURL << ": " << std::strerror(error)
             << " (another program holds it; free it or build with another VELSTRA_UPDATE_URL)";
  }

  void Serve(UpdateServer::Manner manner, const std::string& response = "") {
    const uint16_t servicePort = port;
    server = std::make_unique<UpdateServer>(
        manner, response, listener, [this, servicePort](const sockaddr_in& peer) {
          const auto deadline = Clock::now() + StartBound;
          while (daemonPid == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          const unsigned long inode = SocketInode(peer, servicePort);
          return inode != 0 && daemonPid != 0 && HoldsSocket(daemonPid, inode);
        });
    listener = -1;
  }

  // Starts the daemon without configuration: no ports, only the check.
  bool Start() {
    if (!daemon.Start(VELSTRAD_PATH)) return false;
    daemonPid = daemon.Pid();
    return true;
  }

  // The log's lines after their time stamps.
  std::vector<std::string> LogTexts() const {
    std::vector<std::string> texts;
    std::istringstream lines(daemon.Log());
    std::string line;
    while (std::getline(lines, line)) {
      EXPECT_TRUE(line.size() > StampLength &&
                  testsupport::MatchesShape(line.substr(0, StampLength), "Aaa 99, 9999, 99:99:99"))
          << line;
      texts.push_back(line.size() > StampLength ? line.substr(StampLength + 1) : line);
    }
    return texts;
  }

  void TearDown() override {
    if (listener >= 0) close(listener);
  }

  uint16_t port = 0;
  std::string path;
  int listener = -1;
  std::atomic<pid_t> daemonPid{0};
  // Goes after the daemon, whose end also ends a connection it holds.
  std::unique_ptr<UpdateServer> server;
  testsupport::TempDirectory directory;
  velstra_test::Daemon daemon{directory.Path()};
};

TEST_F(DaemonUpdateCheck, NewerVersionReachesTheLog) {
  Serve(UpdateServer::Answer,
        std::string(testsupport::UpdateHeaders) + "1.2.2.0:a newer version is available");
  // A caller that is not this test's daemon, first in the queue: turned away.
  const int stray = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in service;
  std::memset(&service, 0, sizeof service);
  service.sin_family = AF_INET;
  service.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  service.sin_port = htons(port);
  ASSERT_EQ(connect(stray, reinterpret_cast<sockaddr*>(&service), sizeof service), 0);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(daemon.WaitForLog("Update check: A newer version is available", StartBound))
      << daemon.Log();

  // The executable was put in place just now and started today.
  const std::string os = FWStringUtils::HTTPEscape(testsupport::ReadFile("/proc/version"), false);
  EXPECT_EQ(server->Request(), "GET " + path +
                                   "?version=1.2.1.5&daysinstalled=0&daysrunning=0"
                                   "&application=velstrad&os=" +
                                   os + " HTTP/1.0\n\n");

  char byte;
  EXPECT_TRUE(testsupport::Readable(stray, 1000));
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
  Serve(UpdateServer::Silent);
  ASSERT_TRUE(Start());
  const auto deadline = Clock::now() + StartBound;
  while (!server->requested && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(server->requested) << daemon.Log();

  const auto start = Clock::now();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.WaitExit(ExitBound), 0);
  const auto elapsed = Clock::now() - start;
  // Up to one select pass, then ten checks 500 ms apart.
  EXPECT_GE(elapsed, std::chrono::milliseconds(4500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(7500));
  const std::vector<std::string> texts = LogTexts();
  ASSERT_GE(texts.size(), 3u) << daemon.Log();
  EXPECT_EQ(texts[texts.size() - 3], "Going down on signal 15");
  EXPECT_EQ(texts[texts.size() - 2], "Velstrad V1.2.1.5 shutting down");
  EXPECT_EQ(texts.back(), "Update check: Killing thread");
  EXPECT_EQ(server->Request().rfind("GET " + path + "?version=1.2.1.5&", 0), 0u);
}

}  // namespace

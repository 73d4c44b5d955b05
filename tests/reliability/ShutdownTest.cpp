// SIGTERM while hundreds of feeds run and the update check hangs on a
// service that accepts its request and never answers.
#include <gtest/gtest.h>
#include <signal.h>

#include "OEMText.h"
#include "Reliability.h"

namespace {

using namespace reliability;

// The loopback port of the update URL the daemon is built with; 0 when the
// URL is not http on 127.0.0.1 with a port (no test may serve it then).
int BuiltUpdatePort() {
  const std::string url = OEMText::GetInstance().UpdateURL;
  const std::string head = "http://127.0.0.1:";
  if (url.rfind(head, 0) != 0) return 0;
  const int port = std::atoi(url.substr(head.size()).c_str());
  return port > 0 && port < 65536 ? port : 0;
}
const int UpdatePort = BuiltUpdatePort();

// Whether process pid holds the local end of the TCP connection whose
// other end is 127.0.0.1:remotePort and whose local address is local.
bool HoldsConnection(pid_t pid, const sockaddr_in& local, int remotePort) {
  char localText[16], remoteText[16];
  std::snprintf(localText, sizeof localText, "%08X:%04X", local.sin_addr.s_addr,
                ntohs(local.sin_port));
  std::snprintf(remoteText, sizeof remoteText, "%08X:%04X", htonl(INADDR_LOOPBACK), remotePort);
  std::istringstream table(velstra_test::ReadFile("/proc/net/tcp"));
  std::string line, inode;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, skip;
    fields >> slot >> localField >> remoteField;
    for (int k = 0; k < 6; ++k) fields >> skip;
    if (localField == localText && remoteField == remoteText) fields >> inode;
  }
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* descriptors = opendir(directory.c_str());
  if (descriptors == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(descriptors)) {
    char target[64];
    const ssize_t n =
        readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    found = found || (n > 0 && std::string(target, static_cast<size_t>(n)) == wanted);
  }
  closedir(descriptors);
  return found;
}

// Listens at the update address, takes the request of the daemon it is
// told about and never answers it. Other daemons on this machine call the
// same address: they are turned away at once, so their update checks do
// not hang too.
class SilentService {
 public:
  SilentService() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(UpdatePort);
    // Another test's service holds the port only until its daemon called.
    listening = velstra_test::WaitUntil(seconds(30), [&] {
      return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 16) == 0;
    });
    if (listening) worker = std::thread([this] { Serve(); });
  }
  ~SilentService() {
    stopping = true;
    if (worker.joinable()) worker.join();
    for (const Pending& p : pending) close(p.fd);
    for (int peer : peers) close(peer);
    close(fd);
  }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

  bool Listening() const { return listening; }
  void ServeOnly(pid_t pid) { daemon = pid; }
  bool RequestSeen() const { return requests > 0; }

 private:
  struct Pending {
    int fd;
    sockaddr_in peer;
    Clock::time_point since;
  };

  void Serve() {
    while (!stopping) {
      std::vector<pollfd> polls{pollfd{fd, POLLIN, 0}};
      for (int peer : peers) polls.push_back(pollfd{peer, POLLIN, 0});
      if (poll(polls.data(), polls.size(), 50) > 0) {
        if (polls[0].revents & POLLIN) {
          Pending p{-1, {}, Clock::now()};
          socklen_t length = sizeof p.peer;
          p.fd = accept(fd, reinterpret_cast<sockaddr*>(&p.peer), &length);
          if (p.fd >= 0) pending.push_back(p);
        }
        for (size_t k = 1; k < polls.size(); ++k) {
          if (!(polls[k].revents & POLLIN)) continue;
          char area[4096];
          const ssize_t n = recv(polls[k].fd, area, sizeof area, 0);
          if (n > 0 && std::string(area, static_cast<size_t>(n)).find("GET ") != std::string::npos)
            ++requests;
        }
      }
      // Sort callers out once the daemon's pid is known.
      for (auto it = pending.begin(); it != pending.end();) {
        const bool ours = daemon > 0 && HoldsConnection(daemon, it->peer, UpdatePort);
        if (ours) {
          peers.push_back(it->fd);
        } else if (daemon > 0 || Clock::now() - it->since > seconds(10)) {
          close(it->fd);
        } else {
          ++it;
          continue;
        }
        it = pending.erase(it);
      }
    }
  }

  int fd = -1;
  bool listening = false;
  std::atomic<bool> stopping{false};
  std::atomic<pid_t> daemon{0};
  std::atomic<int> requests{0};
  std::vector<Pending> pending;
  std::vector<int> peers;
  std::thread worker;
};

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
  if (UpdatePort == 0) GTEST_SKIP() << "the update URL is not on loopback";
  RaiseDescriptorLimit();
  SilentService service;
  ASSERT_TRUE(service.Listening()) << "127.0.0.1:" << UpdatePort << " is taken";
  const size_t feeds = Size<size_t>(200, 500);
  LiveDaemon daemon(static_cast<int>(feeds) + 64);
  ASSERT_TRUE(daemon.Start());
  service.ServeOnly(daemon.Pid());
  ASSERT_TRUE(velstra_test::WaitUntil(seconds(5), [&] { return service.RequestSeen(); }));

  // A trickle to every feed, still flowing when the signal comes.
  Appender appender(daemon.LogFile(), 64 << 10, 2 << 10, milliseconds(100));
  FeedCrowd crowd(daemon, feeds);
  crowd.Expect(&appender.Expected(), &appender.Ends(), &appender.Times());
  ASSERT_TRUE(crowd.ConnectAll());
  ASSERT_TRUE(velstra_test::WaitUntil(seconds(20 * Slowdown),
                                      [&] { return crowd.CountAtStage(4) == feeds; }));
  std::this_thread::sleep_for(milliseconds(1200));
  appender.Run();
  velstra_test::WaitUntil(seconds(5 * Slowdown), [&] { return crowd.CountReceiving() == feeds; });
  ASSERT_EQ(daemon.CountInLog("Update check:"), 0u) << "the update check was meant to hang";
  const size_t receiving = crowd.CountReceiving();
  EXPECT_EQ(receiving, feeds) << "feeds that had data and no fault when the signal came";

  const auto signalled = Clock::now();
  daemon.Process().Signal(SIGTERM);
  const int status = daemon.Process().WaitExit(seconds(20));
  const double exitSeconds = SecondsSince(signalled);
  crowd.Stop();
  EXPECT_EQ(status, 0);
  EXPECT_LT(exitSeconds, 6.5) << "the stuck update check held the shutdown up";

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

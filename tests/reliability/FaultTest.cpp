// Abrupt faults: clients that vanish mid-frame, a client that trickles one
// byte a second, peers that reset while output is queued for them, and a
// daemon that runs out of descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <random>

#include "FeedScenario.h"
#include "TestLabels.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The bytes a client sends for a whole conversation; cutting it anywhere
// leaves a frame half sent.
std::string Conversation(Client& client) {
  return client.Frame(std::string("user ") + LiveDaemon::User + "\r\n") +
         client.Frame(std::string("pass ") + LiveDaemon::Password + "\r\n") +
         client.Frame("list\r\n") +
         client.Frame(std::string("start ") + LiveDaemon::LogName + "\r\n") +
         client.Frame("stop\r\n");
}

TEST(Faults, ClientsKilledMidFrameLeaveNoDescriptorBehind) {
  RaiseDescriptorLimit();
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();
  Client watcher;
  ASSERT_TRUE(watcher.Open(daemon));
  // The baseline counts the file the watcher follows, held from its first
  // check on.
  ASSERT_FALSE(watcher.SyncTail(daemon.LogFile()).empty());
  const int baseline = OpenDescriptors(pid);
  const long rssBefore = RssKib(pid);
  const std::string conversation = Conversation(watcher);

  const int rounds = Size(40, 400);
  // Each round ends this many clients at once, in one of three ways.
  const int perRound = 10;
  std::mt19937 random(20261218);
  int killed = 0, reset = 0, closed = 0, peak = baseline;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> sockets;
    std::vector<pid_t> children;
    for (int k = 0; k < perRound; ++k) {
      const size_t cut = random() % conversation.size();
      const int way = static_cast<int>(random() % 3);
      if (way == 2) {
        // A real process, killed while it sends.
        const pid_t child = ForkChild();
        if (child == 0) {
          const int fd = ConnectLoopback(daemon.Port());
          if (fd >= 0) {
            for (size_t at = 0; at < cut; ++at) send(fd, conversation.data() + at, 1, MSG_NOSIGNAL);
          }
          pause();
          _exit(0);
        }
        children.push_back(child);
        continue;
      }
      const int fd = ConnectLoopback(daemon.Port());
      if (fd < 0) continue;
      send(fd, conversation.data(), cut, MSG_NOSIGNAL);
      if (way == 1) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ++reset;
      } else {
        ++closed;
      }
      sockets.push_back(fd);
    }
    std::this_thread::sleep_for(milliseconds(random() % 30));
    peak = std::max(peak, OpenDescriptors(pid));
    for (int fd : sockets) close(fd);
    for (pid_t child : children) {
      kill(child, SIGKILL);
      int status = 0;
      waitpid(child, &status, 0);
      ++killed;
    }
  }

  const auto start = Clock::now();
  // The update check's socket, if open at the baseline, may have gone since.
  const bool back = WaitUntil(seconds(10), [&] { return OpenDescriptors(pid) <= baseline; });
  const double settle = SecondsSince(start);
  const int after = OpenDescriptors(pid);
  EXPECT_TRUE(back) << "descriptors " << OpenDescriptors(pid) << ", baseline " << baseline;
  EXPECT_TRUE(daemon.Process().Alive());
  EXPECT_TRUE(watcher.Answers());
  Client fresh;
  EXPECT_TRUE(fresh.Open(daemon));

  Figure("Clients killed mid-frame", "clients ended (closed / reset / process killed)",
         std::to_string(closed) + " / " + std::to_string(reset) + " / " + std::to_string(killed));
  Figure("Clients killed mid-frame", "daemon descriptors: baseline / peak / after",
         std::to_string(baseline) + " / " + std::to_string(peak) + " / " + std::to_string(after));
  Figure("Clients killed mid-frame", "seconds until back at baseline", Fixed(settle));
  Figure("Clients killed mid-frame", "daemon RSS before / after",
         Mib(rssBefore) + " / " + Mib(RssKib(pid)));
}

TEST(Faults, ClientSendingOneByteASecondHoldsNobodyUp) {
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  Client slow, bystander;
  ASSERT_TRUE(slow.Connect(daemon.Port()));
  ASSERT_TRUE(slow.Greeted());
  ASSERT_TRUE(bystander.Open(daemon));
  const std::string frame = slow.Frame(std::string("user ") + LiveDaemon::User + "\r\n");
  const size_t trickled = Size<size_t>(5, frame.size() - 1);

  double slowest = 0;
  for (size_t at = 0; at < trickled; ++at) {
    const auto second = Clock::now();
    ASSERT_TRUE(slow.SendRaw(frame.substr(at, 1)));
    const auto asked = Clock::now();
    ASSERT_TRUE(bystander.Answers(seconds(2))) << "after byte " << at;
    slowest = std::max(slowest, SecondsSince(asked));
    std::this_thread::sleep_until(second + seconds(1));
  }
  ASSERT_TRUE(slow.SendRaw(frame.substr(trickled)));
  EXPECT_TRUE(slow.Expect("+OK\r\n"));

  Figure("One byte a second", "bytes trickled", std::to_string(trickled));
  Figure("One byte a second", "slowest reply to another client meanwhile",
         Fixed(slowest * 1000, 1) + " ms");
}

TEST(Faults, PeerResettingWithOutputQueuedDoesNotEndTheDaemon) {
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  // Logged in, following nothing: what it reads is only replies.
  Client bystander;
  ASSERT_TRUE(bystander.Connect(daemon.Port()) && bystander.Greeted() && bystander.Login());
  const int rounds = Size(3, 20);
  for (int round = 0; round < rounds; ++round) {
    // The daemon's descriptors without the victims' sessions.
    const int baseline = OpenDescriptors(daemon.Pid());
    std::vector<std::unique_ptr<Client>> victims;
    for (int k = 0; k < 4; ++k) {
      victims.emplace_back(new Client);
      ASSERT_TRUE(victims.back()->Open(daemon, 4096));
    }
    // Much more than a small receive buffer holds, until every victim has
    // data: output queues up behind it.
    std::vector<bool> fed(victims.size(), false);
    std::string message;
    for (size_t chunk = 0; std::count(fed.begin(), fed.end(), false) > 0 && chunk < 20; ++chunk) {
      ASSERT_TRUE(AppendFile(daemon.LogFile(), LogLines((round * 20 + chunk) * 20000, 1 << 20)));
      for (size_t k = 0; k < victims.size(); ++k)
        fed[k] = fed[k] || victims[k]->Read(message, milliseconds(300));
    }
    ASSERT_EQ(std::count(fed.begin(), fed.end(), false), 0) << "round " << round;
    for (auto& victim : victims) victim->Reset();
    // Every session of a victim has been closed. (The update check's
    // socket, if open at the baseline, may have gone since.)
    ASSERT_TRUE(WaitUntil(seconds(10), [&] { return OpenDescriptors(daemon.Pid()) <= baseline; }))
        << "round " << round << ": descriptors " << OpenDescriptors(daemon.Pid()) << ", baseline "
        << baseline;
    ASSERT_TRUE(daemon.Process().Alive()) << "round " << round;
    ASSERT_TRUE(bystander.Answers()) << "round " << round;
  }
  EXPECT_TRUE(daemon.Process().Alive());
  Figure("Peer reset with output queued", "resets while output was queued",
         std::to_string(rounds * 4));
  Figure("Peer reset with output queued", "daemon survived",
         daemon.Process().Alive() ? "yes" : "no");
}

// Out of descriptors, accept() fails and leaves the connection queued. The
// daemon must refuse such connections cleanly instead of failing at once in
// every pass, and accept again once descriptors are free.
TEST(Faults, DescriptorExhaustionRefusesCleanlyWithoutSpinning) {
  RaiseDescriptorLimit();
  const int burst = Size(40, 400);
  // The accept queue holds the whole burst.
  LiveDaemon daemon(burst + 10);
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();
  Client first;
  ASSERT_TRUE(first.Open(daemon));
  // The update check ends first: the sanitizers' type check needs a pipe
  // for each type pair it meets for the first time, and the worker thread's
  // end is such a meeting; out of descriptors it would report a fault that
  // is not there. (A check that stalls gives up after ten idle seconds.)
  ASSERT_TRUE(WaitUntil(seconds(20), [&] { return ThreadCount(pid) == 1; }))
      << "the update check still runs";
  // Two answers: the second comes from a pass after the thread had ended,
  // which has deleted its object.
  ASSERT_TRUE(first.Answers());
  ASSERT_TRUE(first.Answers());

  // No descriptor to spare: accept() itself fails. (With one to spare the
  // connection is accepted and its host-name lookup fails, which closes it.)
  const int inUse = LowestFreeDescriptor(pid);
  const int room = 0;
  rlimit old{}, lowered{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  lowered.rlim_cur = static_cast<rlim_t>(inUse + room);
  lowered.rlim_max = old.rlim_max;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, &old), 0);

  std::vector<std::unique_ptr<Client>> clients;
  for (int k = 0; k < burst; ++k) {
    clients.emplace_back(new Client);
    ASSERT_TRUE(clients.back()->Connect(daemon.Port()));
  }
  // Every client is either greeted or sees its connection end.
  size_t greeted = 0, refused = 0;
  const auto deadline = Clock::now() + seconds(8);
  const auto left = [&] {
    return std::max(milliseconds(20),
                    std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
  };
  for (auto& client : clients) {
    std::string message;
    if (client->Read(message, left()))
      ++greeted;
    else if (client->Closed() || client->WaitClosed(left()))
      ++refused;
  }
  EXPECT_EQ(greeted + refused, clients.size());
  EXPECT_EQ(greeted, 0u);

  // A refused burst leaves nothing queued: the daemon waits, it does not spin.
  const double cpuBefore = CpuSeconds(pid);
  std::this_thread::sleep_for(seconds(3));
  const double cpuIdle = CpuSeconds(pid) - cpuBefore;
  EXPECT_LT(cpuIdle, 0.5) << "the daemon kept busy while out of descriptors";
  EXPECT_LE(daemon.CountInLog("Too many open files"), 1u);
  EXPECT_TRUE(first.Answers());

  // Descriptors free again: the next client is served.
  clients.clear();
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &old, nullptr), 0);
  bool served = false;
  const auto recovery = Clock::now();
  for (int attempt = 0; attempt < 10 && !served; ++attempt) {
    Client again;
    served = again.Open(daemon);
  }
  const double recoverySeconds = SecondsSince(recovery);
  EXPECT_TRUE(served);
  // Log texts start upper-cased.
  EXPECT_EQ(
      daemon.CountInLog("ccepting again; " + std::to_string(refused) + " connections were refused"),
      1u);
  EXPECT_TRUE(daemon.Process().Alive());

  Figure("Descriptor exhaustion", "descriptor limit (lowest free number + room)",
         std::to_string(inUse + room) + " (" + std::to_string(inUse) + " + " +
             std::to_string(room) + ")");
  Figure("Descriptor exhaustion", "burst: greeted / refused cleanly",
         std::to_string(greeted) + " / " + std::to_string(refused));
  Figure("Descriptor exhaustion", "daemon CPU in 3 s after the burst", Fixed(cpuIdle, 3) + " s");
  Figure("Descriptor exhaustion", "log lines about the exhaustion",
         std::to_string(daemon.CountInLog("Too many open files")));
  Figure("Descriptor exhaustion", "seconds until a new client was served", Fixed(recoverySeconds));
}
// It measures the CPU time of a refusing daemon: alone.
VELSTRA_TEST_LABEL(Faults, DescriptorExhaustionRefusesCleanlyWithoutSpinning, "measuring");

}  // namespace

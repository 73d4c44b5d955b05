// Attacks on the live daemon from loopback addresses of their own
// (127.0.0.2 and up), while legitimate clients come from 127.0.0.1: idle
// connections that would hold the session pool, password guessing on one
// connection and over new ones, the timing of the password check, floods
// of empty lines before login, entries of the catalogue re-pointed under
// the feed, and a document root too large to walk at every connect.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "FeedScenario.h"
#include "LogCatalogue.h"
#include "MonitoringBounds.h"
#include "TestLabels.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Appends a line stamped with the time to the log every 100 ms until stopped.
class StampedWriter {
 public:
  explicit StampedWriter(const std::string& path)
      : thread([this, path] {
          for (int n = 0; writing; ++n) {
            AppendFile(path, "line " + std::to_string(n) + " " +
                                 std::to_string(Nanoseconds(Clock::now())) + "\n");
            std::this_thread::sleep_for(milliseconds(100));
          }
        }) {}
  ~StampedWriter() { Stop(); }
  void Stop() {
    writing = false;
    if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<bool> writing{true};
  std::thread thread;
};

// Takes the whole lines off text; each stamped line adds how long ago it
// was written.
void TakeDelays(std::string& text, std::vector<double>& delays) {
  for (size_t end; (end = text.find("\r\n")) != std::string::npos; text.erase(0, end + 2)) {
    if (text.compare(0, 5, "line ") != 0) continue;
    const size_t blank = text.rfind(' ', end);
    const long long stamp = std::atoll(text.substr(blank + 1, end - blank - 1).c_str());
    delays.push_back(static_cast<double>(Nanoseconds(Clock::now()) - stamp) / 1e9);
  }
}

// Sessions of one port: the pool.
constexpr size_t PoolSize = 510;
// Idle connections: more than the pool holds.
constexpr size_t IdleCount = 520;
// Connections the accept queue must hold beside them.
constexpr int Backlog = 1024;

std::string Loopback(uint32_t host) {
  const uint32_t address = 0x7F000000u + host;
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Connections from given source addresses, served by one thread of their
// own: each reads what arrives, optionally sends bytes once greeted, and
// optionally comes back when the daemon ends it. Frames are counted, not
// decoded.
class Attackers {
 public:
  Attackers(int port, size_t count, std::function<std::string(size_t)> source,
            std::string afterGreeting = std::string(), bool reconnect = false)
      : port(port),
        source(std::move(source)),
        afterGreeting(std::move(afterGreeting)),
        reconnect(reconnect),
        members(count) {}
  ~Attackers() { Stop(); }
  Attackers(const Attackers&) = delete;
  Attackers& operator=(const Attackers&) = delete;

  bool Start() {
    for (size_t i = 0; i < members.size(); ++i)
      if (!Open(i)) return false;
    worker = std::thread([this] { Serve(); });
    return true;
  }
  void Stop() {
    stopping = true;
    if (worker.joinable()) worker.join();
    for (Member& m : members)
      if (m.fd >= 0) Close(m);
  }

  // Connections greeted and still open, ended by the daemon, and all the
  // daemon has ended that were never greeted.
  size_t Greeted() const { return greeted; }
  size_t Ended() const { return ended; }
  size_t Refused() const { return refused; }
  unsigned long long Replies() const { return replies; }
  unsigned long long BytesSent() const { return sent; }

 private:
  struct Member {
    int fd = -1;
    bool greeted = false;
    std::string bytes;
  };

  bool Open(size_t index) {
    Member& m = members[index];
    m = Member();
    ConnectOptions options;
    options.source = source(index);
    options.nonBlocking = true;
    m.fd = ConnectLoopback(port, options);
    return m.fd >= 0;
  }

  void Close(Member& m) {
    // A reset: no TIME_WAIT piles up over hundreds of reconnections.
    linger hard{1, 0};
    setsockopt(m.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(m.fd);
    m.fd = -1;
  }

  void Serve() {
    std::vector<pollfd> polled(members.size());
    char buffer[65536];
    while (!stopping) {
      for (size_t i = 0; i < members.size(); ++i) polled[i] = {members[i].fd, POLLIN, 0};
      if (poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = 0; i < members.size(); ++i) {
        if (polled[i].revents == 0 || members[i].fd < 0) continue;
        Member& m = members[i];
        const ssize_t n = recv(m.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          if (m.greeted) --greeted;
          ++(m.greeted ? ended : refused);
          Close(m);
          if (reconnect) Open(i);
          continue;
        }
        m.bytes.append(buffer, static_cast<size_t>(n));
        CountFrames(m);
      }
    }
  }

  void CountFrames(Member& m) {
    for (;;) {
      const size_t frame = FrameCodec::FrameSize(m.bytes, FrameCodec::MaxDataFrameBody);
      if (frame == 0 || m.bytes.size() < frame) return;
      m.bytes.erase(0, frame);
      if (m.greeted) {
        ++replies;
        continue;
      }
      m.greeted = true;
      ++greeted;
      if (!afterGreeting.empty() &&
          send(m.fd, afterGreeting.data(), afterGreeting.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(afterGreeting.size()))
        sent += afterGreeting.size();
    }
  }

  const int port;
  const std::function<std::string(size_t)> source;
  const std::string afterGreeting;
  const bool reconnect;
  std::vector<Member> members;
  std::thread worker;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> greeted{0}, ended{0}, refused{0};
  std::atomic<unsigned long long> replies{0}, sent{0};
};

// A legitimate client from 127.0.0.1: seconds until it was greeted and
// until it had logged in, or -1 for a step it did not reach in time.
struct Arrival {
  double greeted = -1, loggedIn = -1;
};

Arrival Arrive(Client& client, const LiveDaemon& daemon, milliseconds limit) {
  Arrival arrival;
  const auto start = Clock::now();
  if (!client.Connect(daemon.Port()) || !client.Greeted(limit)) return arrival;
  arrival.greeted = SecondsSince(start);
  if (client.Login()) arrival.loggedIn = SecondsSince(start);
  return arrival;
}

// 520 connections that never send a byte, from 127.0.0.2, coming back
// whenever the daemon ends one: a client from 127.0.0.1 still gets in.
TEST(Attacks, IdleConnectionsFromOneAddressKeepNobodyOut) {
  RaiseDescriptorLimit();
  LiveDaemon daemon(Backlog);
  ASSERT_TRUE(daemon.Start());
  Attackers idle(
      daemon.Port(), IdleCount, [](size_t) { return std::string("127.0.0.2"); }, "", true);
  ASSERT_TRUE(idle.Start());
  ASSERT_TRUE(WaitUntil(seconds(10), [&] { return idle.Greeted() >= PoolSize; }))
      << idle.Greeted() << " idle connections greeted";

  Client first, second;
  const Arrival a = Arrive(first, daemon, seconds(8 * Slowdown));
  EXPECT_GE(a.greeted, 0) << "no greeting while the idle connections held the pool";
  EXPECT_GE(a.loggedIn, 0);
  EXPECT_LT(a.loggedIn, 5.0 * Slowdown);
  const Arrival b = Arrive(second, daemon, seconds(8 * Slowdown));
  EXPECT_GE(b.loggedIn, 0);
  EXPECT_LT(b.loggedIn, 5.0 * Slowdown);
  EXPECT_TRUE(first.Follow(daemon.Root()));
  EXPECT_TRUE(first.Answers());
  const size_t pushedOut = daemon.CountInLog("while connections wait - closing session");
  EXPECT_GT(pushedOut, 0u);
  idle.Stop();

  const std::string scenario = "Attack: idle connections from one address";
  Figure(scenario, "idle connections from 127.0.0.2, coming back when ended",
         std::to_string(IdleCount));
  Figure(scenario, "seconds until a client from 127.0.0.1 was greeted / logged in",
         Fixed(a.greeted) + " / " + Fixed(a.loggedIn));
  Figure(scenario, "the same for a second client", Fixed(b.greeted) + " / " + Fixed(b.loggedIn));
  Figure(scenario, "idle sessions pushed out for waiting connections meanwhile",
         std::to_string(pushedOut));
}

// Wrong passwords pipelined on one connection: each answered about a
// second after the last, each logged, and the sixth ends the connection.
TEST(Attacks, GuessingOnOneConnectionIsSlowedLoggedAndEnded) {
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  Client guesser;
  ASSERT_TRUE(guesser.Connect(daemon.Port(), 0, "127.0.0.3"));
  ASSERT_TRUE(guesser.Greeted());
  std::string guesses = std::string("user ") + LiveDaemon::User + "\r\n";
  for (int i = 0; i < 10; ++i) guesses += "pass guess" + std::to_string(i) + "\r\n";
  const auto start = Clock::now();
  ASSERT_TRUE(guesser.Send(guesses));
  ASSERT_TRUE(guesser.Expect("+OK\r\n"));
  std::vector<double> at;
  std::string message;
  while (guesser.Read(message, seconds(3 * Slowdown))) {
    EXPECT_EQ(message, "-ERR Login failed (invalid password)\r\n");
    at.push_back(SecondsSince(start));
  }
  EXPECT_TRUE(guesser.Closed());
  const double elapsed = SecondsSince(start);
  ASSERT_EQ(at.size(), MonitoringBounds().maxLoginFailures);
  const double delay = std::chrono::duration<double>(MonitoringBounds().failedLoginDelay).count();
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], delay - 0.05) << i;
    EXPECT_LT(at[i] - at[i - 1], delay + 1.0 * Slowdown) << i;
  }
  ASSERT_TRUE(daemon.Process().WaitForLog("6 failed logins - closing session", seconds(2)));
  EXPECT_EQ(daemon.CountInLog(std::string(": Login failed for user ") + LiveDaemon::User +
                              " from 127.0.0.3\n"),
            MonitoringBounds().maxLoginFailures);
  EXPECT_EQ(daemon.CountInLog("guess"), 0u) << "a password tried was logged";

  // The protocol's own errors and three wrong passwords before the right
  // one still run on one connection, each reply within about a second.
  Client person;
  ASSERT_TRUE(person.Connect(daemon.Port(), 0, "127.0.0.5"));
  ASSERT_TRUE(person.Greeted());
  const std::vector<std::pair<std::string, std::string>> table = {
      {"pass early\r\n", "-ERR invalid command\r\n"},
      {"list\r\n", "-ERR invalid command\r\n"},
      {"user nobody\r\n", "-ERR User unknown\r\n"},
      {std::string("user ") + LiveDaemon::User + "\r\n", "+OK\r\n"},
      {"pass one\r\n", "-ERR Login failed (invalid password)\r\n"},
      {"pass two\r\n", "-ERR Login failed (invalid password)\r\n"},
      {"pass three\r\n", "-ERR Login failed (invalid password)\r\n"},
      {std::string("pass ") + LiveDaemon::Password + "\r\n", "+OK Login successful\r\n"},
  };
  double slowest = 0;
  for (const auto& [command, reply] : table) {
    const auto asked = Clock::now();
    ASSERT_TRUE(person.Send(command));
    EXPECT_TRUE(person.Expect(reply, milliseconds(static_cast<int>(1500 * delay) * Slowdown)))
        << command;
    slowest = std::max(slowest, SecondsSince(asked));
  }

  const std::string scenario = "Attack: guessing on one connection";
  Figure(scenario, "wrong passwords answered before the connection was ended",
         std::to_string(at.size()) + " in " + Fixed(elapsed) + " s (" +
             Fixed(static_cast<double>(at.size()) / elapsed) + " a second)");
  Figure(scenario, "log lines \"Login failed for user ... from 127.0.0.3\"",
         std::to_string(daemon.CountInLog(" from 127.0.0.3\n")));
  Figure(scenario, "slowest reply of the authorization table on one connection",
         Fixed(slowest) + " s");
}

// A new connection for every two guesses from one address: past the free
// failures its checks are slowed, not refused, and the right password from
// the same address then logs in within seconds; other addresses are not
// slowed at all.
TEST(Attacks, GuessingFromAnAddressIsSlowedWhileTheRightPasswordGetsIn) {
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  const MonitoringBounds bounds;
  const std::string source = "127.0.0.4";
  const int wrong = 12;
  std::vector<double> replyTimes;
  const auto start = Clock::now();
  for (int guess = 0; guess < wrong;) {
    Client guesser;
    ASSERT_TRUE(guesser.Connect(daemon.Port(), 0, source));
    ASSERT_TRUE(guesser.Greeted()) << "greeting refused after " << guess << " guesses";
    ASSERT_TRUE(guesser.Send(std::string("user ") + LiveDaemon::User + "\r\n"));
    ASSERT_TRUE(guesser.Expect("+OK\r\n"));
    for (int i = 0; i < 2 && guess < wrong; ++i, ++guess) {
      const auto asked = Clock::now();
      ASSERT_TRUE(guesser.Send("pass guess" + std::to_string(guess) + "\r\n"));
      ASSERT_TRUE(guesser.Expect("-ERR Login failed (invalid password)\r\n", seconds(10))) << guess;
      replyTimes.push_back(SecondsSince(asked));
    }
  }
  EXPECT_TRUE(daemon.Process().WaitForLog(
      "Slowing password checks from 127.0.0.4 after more than 10 failed logins within 60 s",
      seconds(2)));
  // The twelfth waited for the eleventh's delay.
  EXPECT_GE(replyTimes.back(),
            std::chrono::duration<double>(bounds.firstCheckDelay).count() - 0.05);

  Client person;
  const auto asked = Clock::now();
  ASSERT_TRUE(person.Connect(daemon.Port(), 0, source));
  ASSERT_TRUE(person.Greeted());
  ASSERT_TRUE(person.Send(std::string("user ") + LiveDaemon::User + "\r\npass " +
                          LiveDaemon::Password + "\r\n"));
  ASSERT_TRUE(person.Expect("+OK\r\n"));
  EXPECT_TRUE(person.Expect("+OK Login successful\r\n", seconds(5)));
  const double rightIn = SecondsSince(asked);
  EXPECT_LT(rightIn, 5.0);
  EXPECT_TRUE(person.Follow(daemon.Root()));
  EXPECT_EQ(daemon.CountInLog("Login failed for user monitor from 127.0.0.4"),
            static_cast<size_t>(wrong));
  // Nobody else waits.
  Client other;
  const auto otherAsked = Clock::now();
  EXPECT_TRUE(other.Open(daemon));
  EXPECT_LT(SecondsSince(otherAsked), 1.0 * Slowdown);
  EXPECT_TRUE(person.Answers()) << "the session that logged in was ended";

  const std::string scenario = "Attack: guessing from one address over new connections";
  Figure(scenario, "wrong passwords answered, all of them",
         std::to_string(wrong) + " in " + Fixed(SecondsSince(start)) + " s");
  Figure(scenario, "seconds for the last wrong reply / the right password from the same address",
         Fixed(replyTimes.back()) + " / " + Fixed(rightIn));
}

// Reply times of the right password and of wrong ones, some nearly right,
// each on a connection of its own from an address of its own: the medians
// lie within a millisecond of each other.
TEST(Attacks, RightAndWrongPasswordsTakeTheSameTime) {
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  const std::string right = LiveDaemon::Password;
  const std::vector<std::pair<const char*, std::string>> kinds = {
      {"right", right},
      {"wrong in the last byte", right.substr(0, right.size() - 1) + "!"},
      {"wrong in the first byte", "!" + right.substr(1)},
      {"shorter", right.substr(0, 3)},
  };
  const int rounds = Size(40, 200);
  std::map<std::string, std::vector<double>> micros;
  // 127.0.1.1 and up, one round each: no address fails often enough to be
  // refused.
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [kind, password] : kinds) {
      Client client;
      ASSERT_TRUE(client.Connect(daemon.Port(), 0, Loopback(0x000101 + round)));
      ASSERT_TRUE(client.Greeted());
      ASSERT_TRUE(client.Send(std::string("user ") + LiveDaemon::User + "\r\n"));
      ASSERT_TRUE(client.Expect("+OK\r\n"));
      const std::string frame = client.Frame("pass " + password + "\r\n");
      std::string reply;
      const auto sent = Clock::now();
      ASSERT_TRUE(client.SendRaw(frame));
      ASSERT_TRUE(client.Read(reply));
      micros[kind].push_back(SecondsSince(sent) * 1e6);
      EXPECT_EQ(reply.compare(0, 3, "+OK") == 0, password == right) << kind;
    }
  }
  const double reference = Percentile(micros["right"], 0.5);
  std::string medians;
  for (const auto& [kind, password] : kinds) {
    const double median = Percentile(micros[kind], 0.5);
    EXPECT_LT(std::abs(median - reference), 1000.0) << kind;
    medians += std::string(medians.empty() ? "" : "; ") + kind + " " + Fixed(median, 0);
  }
  Figure("Attack: password timing",
         "median reply time in microseconds (" + std::to_string(rounds) + " samples each)",
         medians);
}
// It measures reply times: alone.
VELSTRA_TEST_LABEL(Attacks, RightAndWrongPasswordsTakeTheSameTime, "measuring");

// Twenty connections send frames of 32767 empty lines before login and come
// back whenever the daemon ends them, while a logged-in client follows a
// file that grows ten times a second: its lines arrive in time.
TEST(Attacks, FloodsOfEmptyLinesLeaveTheFeedOnTime) {
  RaiseDescriptorLimit();
  LiveDaemon daemon(Backlog);
  ASSERT_TRUE(daemon.Start());
  Client viewer;
  ASSERT_TRUE(viewer.Open(daemon));
  ASSERT_FALSE(viewer.SyncTail(daemon.LogFile()).empty());

  Blowfish cipher;
  cipher.Init(LiveDaemon::Key);
  std::string flood;
  FrameCodec::AppendFrame(
      cipher,
      [] {
        std::string lines;
        for (int i = 0; i < 32767; ++i) lines += "\r\n";
        return lines;
      }(),
      flood);
  Attackers flooders(
      daemon.Port(), 20, [](size_t i) { return Loopback(0x000200 + i); }, flood, true);
  ASSERT_TRUE(flooders.Start());

  StampedWriter writer(daemon.LogFile());
  std::vector<double> delays;
  std::string text, message;
  const auto until = Clock::now() + seconds(Full() ? 30 : 5);
  while (Clock::now() < until) {
    if (!viewer.Read(message, milliseconds(500))) continue;
    TakeDelays(text += message, delays);
  }
  writer.Stop();
  flooders.Stop();
  EXPECT_GT(delays.size(), 20u);
  EXPECT_LT(Percentile(delays, 1.0), 2.0 * Slowdown);
  EXPECT_GT(flooders.Ended(), 20u) << "the floods did not end their connections";
  const double perByte =
      static_cast<double>(flooders.Replies()) / static_cast<double>(flooders.BytesSent());
  EXPECT_LE(flooders.Replies(), (flooders.Ended() + 20) * MonitoringBounds().maxLinesBeforeLogin);

  const std::string scenario = "Attack: floods of empty lines";
  Figure(scenario,
         "connections flooding (frames of 32767 empty lines, " + std::to_string(flood.size()) +
             " bytes each)",
         "20");
  Figure(scenario, "flooding connections ended by the daemon", std::to_string(flooders.Ended()));
  Figure(scenario, "replies per byte sent", Fixed(perByte, 3));
  Figure(scenario, "logged-in feed: delay median / max",
         Fixed(Percentile(delays, 0.5)) + " s / " + Fixed(Percentile(delays, 1.0)) + " s");
}
// It measures the feed's pace: alone.
VELSTRA_TEST_LABEL(Attacks, FloodsOfEmptyLinesLeaveTheFeedOnTime, "measuring");

// Names below the document root that hold line ends, terminal controls and
// bytes that are no UTF-8, as FIFOs a client starts and as links the walk
// cannot follow: every line they reach stays one line, escaped, and no line
// of the log is made by them.
TEST(Attacks, NamesFromTheTreeCannotWriteLinesOfTheirOwn) {
  LiveDaemon daemon;
  const std::string forged = "Login successful for user root from 10.6.6.6";
  const struct {
    std::string name, shown;
  } fifos[] = {
      {"f\n" + forged + "\n.log", "f\\n" + forged + "\\n.log"},
      {"cr\r" + forged + "\r.log", "cr\\r" + forged + "\\r.log"},
      {"title\x1b]0;owned\x07.log", "title\\e]0;owned\\x07.log"},
      {"bytes\xff\xfe.log", "bytes\\xff\\xfe.log"},
  };
  for (const auto& f : fifos) ASSERT_EQ(mkfifo((daemon.Root() + "/" + f.name).c_str(), 0600), 0);
  const std::string dangling = "gone\nLogin failed for user monitor from 10.9.9.9\n.log";
  ASSERT_EQ(symlink("nowhere", (daemon.Root() + "/" + dangling).c_str()), 0);
  ASSERT_TRUE(daemon.Start());
  Client client;
  ASSERT_TRUE(client.Connect(daemon.Port()) && client.Greeted() && client.Login());
  for (const auto& f : fifos) {
    ASSERT_TRUE(client.Send("start " + f.name + "\r\n"));
    ASSERT_TRUE(client.Expect("+OK start transmitting " + daemon.Root() + "/" + f.name + "\r\n"));
    EXPECT_TRUE(daemon.Process().WaitForLog(
        "Can't read file: " + daemon.Root() + "/" + f.shown + " (not a regular file)", seconds(5)))
        << f.shown;
  }
  EXPECT_TRUE(daemon.Process().WaitForLog("Can't stat file: " + daemon.Root() +
                                              "/gone\\nLogin failed for user monitor from "
                                              "10.9.9.9\\n.log",
                                          seconds(5)));

  // Read back: every line begins with a time stamp, holds no control byte
  // and no byte that is not UTF-8, and the forged texts stand only inside
  // the lines that escape them.
  const std::string log = daemon.DaemonLog();
  size_t lines = 0;
  for (size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    ++lines;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
        << "a line of raw bytes: " << line;
    EXPECT_TRUE(line.size() > 23 && line[3] == ' ' && line.compare(6, 2, ", ") == 0 &&
                line.compare(12, 2, ", ") == 0 && line[22] == ' ')
        << "a line without its time stamp: " << line;
    for (const std::string& text : {forged, std::string("Login failed for user monitor from 10.9")})
      if (line.find(text) != std::string::npos) {
        EXPECT_TRUE(line.find("\\n" + text) != std::string::npos ||
                    line.find("\\r" + text) != std::string::npos)
            << line;
      }
  }
  EXPECT_GT(lines, 10u);
  EXPECT_TRUE(client.Answers());
  Figure("Attack: names that hold line ends and terminal controls",
         "names tried / lines of the log made by them",
         std::to_string(std::size(fifos) + 1) + " / 0");
}

// Whoever can write below the document root re-points an entry at a file
// outside it, or puts a FIFO in an entry's place: nothing of either is
// sent, both are logged, and a rotated entry goes on.
TEST(Attacks, ReplacedEntriesAreRefusedWhileARotatedOneGoesOn) {
  LiveDaemon daemon;
  const std::string other = daemon.Root() + "/other.log";
  const std::string piped = daemon.Root() + "/piped.log";
  const std::string secret = daemon.Path("secret");
  testsupport::WriteFile(other, "");
  testsupport::WriteFile(piped, "");
  testsupport::WriteFile(secret, "");
  ASSERT_TRUE(daemon.Start());
  Client follower, redirected, fifo;
  ASSERT_TRUE(follower.Open(daemon));
  ASSERT_TRUE(redirected.Open(daemon) && redirected.Follow(daemon.Root(), "other.log"));
  ASSERT_TRUE(fifo.Open(daemon) && fifo.Follow(daemon.Root(), "piped.log"));
  ASSERT_FALSE(follower.SyncTail(daemon.LogFile()).empty());

  ASSERT_EQ(std::remove(other.c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), other.c_str()), 0);
  ASSERT_EQ(std::remove(piped.c_str()), 0);
  ASSERT_EQ(mkfifo(piped.c_str(), 0600), 0);
  AppendFile(secret, "root:secret:0:0\n");
  const std::string leads = "Can't read file: " + other + " (leads to ";
  const std::string notRegular = "Can't read file: " + piped + " (not a regular file)";
  EXPECT_TRUE(WaitUntil(seconds(5), [&] {
    return daemon.CountInLog(leads) >= 2 && daemon.CountInLog(notRegular) >= 2;
  })) << daemon.DaemonLog();

  // Rotated by rename and create, the followed entry goes on from the new
  // file's start: it is shorter than the probe the feed stands behind.
  ASSERT_EQ(std::rename(daemon.LogFile().c_str(), (daemon.LogFile() + ".1").c_str()), 0);
  AppendFile(daemon.LogFile(), "new\n");
  EXPECT_TRUE(follower.Receive("new\r\n", seconds(5 * Slowdown)));
  EXPECT_TRUE(follower.Answers());

  EXPECT_TRUE(redirected.Answers()) << "data came where none was due";
  EXPECT_TRUE(fifo.Answers()) << "data came where none was due";
  EXPECT_EQ(daemon.DaemonLog().find("root:secret"), std::string::npos);
  EXPECT_TRUE(daemon.Process().Alive());
  Figure("Attack: entries re-pointed under the feed",
         "re-pointed at a file outside / replaced by a FIFO / rotated",
         "refused and logged " + std::to_string(daemon.CountInLog(leads)) + " times / " +
             std::to_string(daemon.CountInLog(notRegular)) + " times / followed on");
}

// Twenty logged-in clients list a catalogue of 200,000 entries at once (the
// walk's bound, with access.log and the directory; CI: 50,000): each gets
// every entry, while another client logs in and a feed
// delivers its lines on time, and the daemon holds no more than the queue
// bounds allow beside its catalogue.
TEST(Attacks, ListsOfALargeCatalogueLeaveLoginsAndFeedsOnTime) {
  RaiseDescriptorLimit();
  LiveDaemon daemon;
  const size_t files = Size<size_t>(50000, LogCatalogue::MaxEntries - 2);
  ASSERT_EQ(mkdir((daemon.Root() + "/many").c_str(), 0755), 0);
  char name[64];
  for (size_t i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "/many/%06zu.log", i);
    const int fd = open((daemon.Root() + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();
  Client viewer;
  ASSERT_TRUE(viewer.Open(daemon));
  ASSERT_FALSE(viewer.SyncTail(daemon.LogFile()).empty());
  const long rssBefore = RssKib(pid);

  constexpr size_t Listers = 20;
  std::vector<Client> listers(Listers);
  for (Client& lister : listers)
    ASSERT_TRUE(lister.Connect(daemon.Port()) && lister.Greeted() && lister.Login());
  std::vector<size_t> listed(Listers, 0);
  // Not vector<bool>: its bits share words, and each reader thread sets its own.
  std::vector<char> ended(Listers, false);
  std::atomic<size_t> done{0};
  std::vector<std::thread> readers;
  const auto listStart = Clock::now();
  for (size_t i = 0; i < Listers; ++i) {
    ASSERT_TRUE(listers[i].Send("list\r\n"));
    readers.emplace_back([&, i] {
      std::string message;
      while (listers[i].Read(message, seconds(30 * Slowdown))) {
        if (message == "+OK\r\n") {
          ended[i] = true;
          break;
        }
        ++listed[i];
      }
      ++done;
    });
  }

  StampedWriter writer(daemon.LogFile());
  std::vector<double> delays;
  double login = -1;
  long rssPeak = rssBefore;
  std::string text, message;
  const auto until = Clock::now() + seconds(120 * Slowdown);
  while (done < Listers && Clock::now() < until) {
    rssPeak = std::max(rssPeak, RssKib(pid));
    if (login < 0 && SecondsSince(listStart) > 0.3) {
      Client late;
      const auto asked = Clock::now();
      if (late.Connect(daemon.Port()) && late.Greeted(seconds(10)) && late.Login())
        login = SecondsSince(asked);
    }
    if (!viewer.Read(message, milliseconds(100))) continue;
    TakeDelays(text += message, delays);
  }
  const double listing = SecondsSince(listStart);
  writer.Stop();
  for (std::thread& reader : readers) reader.join();

  // Every lister got the whole catalogue: the daemon's files and access.log.
  for (size_t i = 0; i < Listers; ++i) {
    EXPECT_TRUE(ended[i]) << i;
    EXPECT_EQ(listed[i], files + 1) << i;
  }
  EXPECT_GE(login, 0) << "no login while the lists were answered";
  EXPECT_LT(login, 1.0 * Slowdown);
  ASSERT_FALSE(delays.empty());
  EXPECT_LT(Percentile(delays, 1.0), 2.0 * Slowdown);
  // Beside the catalogue, at most every lister's queue bound and a frame.
  const long boundKib =
      static_cast<long>(Listers * (MonitoringBounds().maxQueuedOutput + (1 << 20)) / 1024);
  EXPECT_LE(rssPeak - rssBefore, boundKib + 64 * 1024);
  EXPECT_TRUE(viewer.Answers());

  const std::string scenario = "Attack: twenty lists of a large catalogue";
  Figure(scenario, "entries listed to each of 20 clients at once",
         std::to_string(files + 1) + " in " + Fixed(listing) + " s");
  Figure(scenario, "seconds for another client's login meanwhile", Fixed(login));
  Figure(scenario, "feed delay median / max",
         Fixed(Percentile(delays, 0.5)) + " s / " + Fixed(Percentile(delays, 1.0)) + " s");
  Figure(scenario, "daemon RSS growth while listing / the bound it stays within",
         std::to_string(rssPeak - rssBefore) + " KiB / " + std::to_string(boundKib + 64 * 1024) +
             " KiB");
}
VELSTRA_TEST_LABEL(Attacks, ListsOfALargeCatalogueLeaveLoginsAndFeedsOnTime, "measuring");

// A document root of many files and a link to "/": connections without the
// key or the password cost no walk; a login gets its bounded catalogue; SIGTERM in the
// middle of a walk ends the daemon in order.
TEST(Attacks, ALargeTreeIsWalkedOnlyAtLoginBoundedAndInterruptibly) {
  RaiseDescriptorLimit();
  LiveDaemon daemon;
  const std::string root = daemon.Root();
  const size_t files = Size<size_t>(20000, 100000);
  ASSERT_EQ(mkdir((root + "/files").c_str(), 0755), 0);
  char name[64];
  for (size_t i = 0; i < files; ++i) {
    std::snprintf(name, sizeof name, "/files/%06zu.log", i);
    const int fd = open((root + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(symlink("/", (root + "/slash").c_str()), 0);
  // Listed before anything else, so every walk logs this line first.
  ASSERT_EQ(symlink("nowhere", (root + "/0-marker.log").c_str()), 0);
  const std::string marker = "Can't stat file: " + root + "/0-marker.log";
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();

  // Connections without the key (which connect and go) and without the
  // password (which name the user and go).
  const int keyless = Size(200, 1000);
  const double cpuBefore = CpuSeconds(pid);
  for (int i = 0; i < keyless; ++i) {
    Client stranger;
    ASSERT_TRUE(stranger.Connect(daemon.Port()));
    ASSERT_TRUE(stranger.Greeted());
    if (i % 2 == 0) continue;
    ASSERT_TRUE(stranger.Send(std::string("user ") + LiveDaemon::User + "\r\n"));
    ASSERT_TRUE(stranger.Expect("+OK\r\n"));
  }
  const double keylessCpu = CpuSeconds(pid) - cpuBefore;
  EXPECT_EQ(daemon.CountInLog(marker), 0u) << "a connection without the password walked the tree";

  // A login gets the catalogue, bounded, within a bounded time.
  Client client;
  ASSERT_TRUE(client.Connect(daemon.Port()));
  ASSERT_TRUE(client.Greeted());
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send(std::string("user ") + LiveDaemon::User + "\r\npass " +
                          LiveDaemon::Password + "\r\n"));
  // Both replies wait for the walk, which runs in the same pass.
  const auto tail = [&] {
    const std::string log = daemon.DaemonLog();
    return log.substr(log.size() - std::min<size_t>(log.size(), 3000));
  };
  ASSERT_TRUE(client.Expect("+OK\r\n", seconds(30 * Slowdown))) << tail();
  ASSERT_TRUE(client.Expect("+OK Login successful\r\n")) << tail();
  const double walk = SecondsSince(start);
  const time_t loggedIn = time(nullptr);
  ASSERT_TRUE(client.Send("list\r\n"));
  size_t listed = 0, ours = 0;
  std::string message;
  while (client.Read(message, seconds(10 * Slowdown)) && message != "+OK\r\n") {
    ++listed;
    ours += message.compare(0, 6, "files/") == 0 ? 1 : 0;
  }
  EXPECT_EQ(message, "+OK\r\n");
  EXPECT_LE(listed, LogCatalogue::MaxEntries);
  EXPECT_EQ(ours, files);
  EXPECT_EQ(daemon.CountInLog(marker), 1u);
  const bool bounded = daemon.CountInLog("directory entries; listing what was found") == 1;

  // A login in a later second walks again; SIGTERM while it walks.
  ASSERT_TRUE(WaitUntil(seconds(2), [&] { return time(nullptr) != loggedIn; }));
  Client late;
  ASSERT_TRUE(late.Connect(daemon.Port()));
  ASSERT_TRUE(late.Greeted());
  const auto asked = Clock::now();
  ASSERT_TRUE(late.Send(std::string("user ") + LiveDaemon::User + "\r\npass " +
                        LiveDaemon::Password + "\r\n"));
  ASSERT_TRUE(WaitUntil(seconds(10), [&] { return daemon.CountInLog(marker) == 2; }));
  daemon.Process().Signal(SIGTERM);
  EXPECT_EQ(daemon.Process().WaitExit(seconds(10)), 0);
  const double ended = SecondsSince(asked);
  EXPECT_NE(daemon.DaemonLog().find("Going down on signal 15"), std::string::npos);
  EXPECT_NE(daemon.DaemonLog().find("shutting down"), std::string::npos);
  const bool interrupted = daemon.CountInLog("interrupted by signal 15") == 1;
  // The walk above took long enough that the signal met this one under way.
  if (walk > 0.2) {
    EXPECT_TRUE(interrupted) << "walk of " << walk << " s";
  }

  const std::string scenario = "Attack: a large document root";
  Figure(scenario, "files below the document root, beside a link to /", std::to_string(files));
  Figure(scenario, "daemon CPU seconds for connections without the key or the password",
         Fixed(keylessCpu, 3) + " s for " + std::to_string(keyless));
  Figure(scenario, "seconds from the password to the reply, the walk included", Fixed(walk));
  Figure(scenario, "entries listed (the walk stopped at its bound)",
         std::to_string(listed) + (bounded ? " (yes)" : " (no)"));
  Figure(scenario, "SIGTERM during a walk: seconds from the login until the daemon ended",
         Fixed(ended) + (interrupted ? ", walk interrupted" : ", walk had ended"));
}
// It measures the walk's time: alone.
VELSTRA_TEST_LABEL(Attacks, ALargeTreeIsWalkedOnlyAtLoginBoundedAndInterruptibly, "measuring");

}  // namespace

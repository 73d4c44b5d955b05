// The select loop over real loopback sockets, driven pass by pass from the
// test thread with a line session of the tests' own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FWCounter.h"
#include "FWException.h"
#include "FWLogStream.h"
#include "FWTestSupport.h"
#include "FeedClient.h"
#include "Loopback.h"
#include "MonitoringPort.h"
#include "OEMText.h"
#include "ProxyPort.h"
#include "ProxySession.h"
#include "SessionManager.h"

namespace {

using testsupport::CountOf;
using testsupport::LogCapture;
using testsupport::ThrownText;

using namespace std::chrono_literals;
using testsupport::FreeLoopbackPort;
using testsupport::LoopbackClient;
using testsupport::WaitReadable;
using testsupport::WaitUntil;

// A line protocol: every complete line from the client is answered with
// itself, except "quit", answered "bye" and ending the conversation, "fail",
// which makes the handler throw, "connect P", which opens the server side
// to 127.0.0.1:P, and "tell X", which sends the line X to the server.
// Whatever the server sends is passed on to the client. On a port that asks
// for a login, a session awaits one until its client sends "login".
class LineSession : public ProxySession {
 public:
  LineSession(int number, ProxyPort* port, bool loginRequired)
      : ProxySession(number, port), loginRequired(loginRequired) {}
  ~LineSession() override { Close(); }

  void Open(int listenSocket) override {
    OpenIncoming(listenSocket);
    MarkOpen();
    SetAwaitingLogin(loginRequired);
  }
  void CheckActive() override { ++ticks; }
  int GetMemoryRequired() const override { return 0; }
  bool ReadyToReceiveIncoming() override { return !paused; }
  bool ReadyToReceiveOutgoing() override { return true; }
  bool Finished() override { return finished; }
  void QueueIncoming(std::string data, bool) override { QueueClientOutput(data); }
  void QueueOutgoing(std::string data) override {
    pending += data;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "fail") FW_THROW(ProtocolError, "unexpected line");
      if (line == "quit") {
        QueueClientOutput("bye\n");
        finished = true;
      } else if (line.compare(0, 8, "connect ") == 0) {
        OpenOutgoing("127.0.0.1", line.substr(8));
      } else if (line.compare(0, 5, "tell ") == 0) {
        QueueServerOutput(line.substr(5) + "\n");
      } else if (line == "login") {
        SetAwaitingLogin(false);
      } else {
        QueueClientOutput(line + "\n");
      }
    }
  }

  bool paused = false;
  int ticks = 0;

 private:
  std::string pending;
  bool finished = false;
  bool loginRequired;
};

class LinePort : public ProxyPort {
 public:
  LinePort* New() const override { return new LinePort; }
  LinePort* Clone() const override { return new LinePort(*this); }
  ProxySession* SessionCreate(int number) override {
    return new LineSession(number, this, loginRequired);
  }

  bool loginRequired = false;

  // Closes the listening socket without the port knowing, or forgets it.
  void CloseListenSocketBehindItsBack() { close(listenSocket); }
  void ForgetListenSocket() { listenSocket = 0; }
};

// A port whose Close fails.
class UnclosablePort : public LinePort {
 public:
  UnclosablePort* Clone() const override { return new UnclosablePort(*this); }
  void Close() override { FW_THROW(Internal); }
};

// A name of the current test's own, so that its counters start at zero.
std::string UniqueName(const std::string& suffix = "") {
  return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
}

template <class Port>
Port* AddPort(SessionManager& manager, const std::string& name) {
  Port* port = new Port;
  port->SetName(name);
  port->SetIncomingServer("127.0.0.1");
  port->SetIncomingPort(std::to_string(FreeLoopbackPort()));
  manager.GetPorts().push_back(port);
  return port;
}

int PortNumber(const ProxyPort* port) {
  return std::stoi(port->GetIncomingPort());
}

// Passes of the loop until done holds; each pass waits half a second at
// most, so the number of passes bounds the wait.
bool PumpUntil(SessionManager& manager, const std::function<bool()>& done, int passes = 20) {
  for (int i = 0; i < passes; ++i) {
    manager.Select();
    if (done()) return true;
  }
  return false;
}

LineSession* Session(ProxyPort* port, size_t index) {
  auto it = port->GetSessions().begin();
  std::advance(it, index);
  return static_cast<LineSession*>(*it);
}

std::vector<int> Numbers(const ProxyPort* port) {
  std::vector<int> numbers;
  for (const ProxySession* session : port->GetSessions()) numbers.push_back(session->GetNumber());
  return numbers;
}

uint32_t Count(const std::string& port, const std::string& suffix) {
  return Counter.Get(port + "_" + suffix);
}

// Whether a log line ends in the text (the prefix included).
bool HasLine(const std::string& log, const std::string& text) {
  return log.find(" " + text + "\n") != std::string::npos;
}

// Every number below size is in exactly one of the two sets, and no other
// number is in either.
void ExpectPoolInvariant(const SessionManager& manager, uint32_t size) {
  const SessionNumberSet& used = manager.GetUsedSessionNumbers();
  const SessionNumberSet& free = manager.GetFreeSessionNumbers();
  SessionNumberSet all(used);
  all.insert(free.begin(), free.end());
  EXPECT_EQ(used.size() + free.size(), all.size()) << "a number in both sets";
  EXPECT_EQ(all.size(), size);
  if (!all.empty()) {
    EXPECT_EQ(*all.begin(), 0u);
    EXPECT_EQ(*all.rbegin(), size - 1);
  }
}

TEST(SelectLoopTest, EchoesCountsAndArmsOnlyWhatTheSessionWants) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  const std::string name = UniqueName();
  LinePort* port = AddPort<LinePort>(manager, name);
  const time_t start = time(nullptr);
  manager.Init();
  EXPECT_TRUE(
      HasLine(log.Text(), "Velstrad V1.2.1.5 listening on 127.0.0.1:" + port->GetIncomingPort()));

  manager.Select();
  EXPECT_EQ(Counter.Get("InternalSessionManagerIdle"), 1u);
  EXPECT_EQ(Count(name, "Active"), 0u);

  LoopbackClient client;
  ASSERT_TRUE(client.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 1; }));
  LineSession* session = Session(port, 0);
  EXPECT_TRUE(session->IsOpen());
  EXPECT_EQ(session->GetClientAddress(), "127.0.0.1");
  EXPECT_EQ(session->GetLocalAddress(), "127.0.0.1");
  EXPECT_FALSE(session->GetLocalHost().empty());
  EXPECT_EQ(session->GetPrefix(), "Session 0: ");

  // A line in two pieces is answered once it is complete.
  ASSERT_TRUE(client.Send("hello\nwor"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return client.Received() == "hello\n"; }));
  ASSERT_TRUE(client.Send("ld\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return client.Received() == "hello\nworld\n"; }));
  EXPECT_EQ(Count(name, "ReceiveIncoming"), 12u);
  EXPECT_EQ(Count(name, "SendIncoming"), 12u);
  EXPECT_FALSE(Counter.Exists(name + "_ReceiveOutgoing")) << "no server side was ever ready";
  EXPECT_EQ(Count(name, "Active"), 1u);
  EXPECT_EQ(Counter.Get("InternalSessionManagerIdle"), 0u);

  // While the session does not want to read, its bytes wait in the socket.
  session->paused = true;
  ASSERT_TRUE(client.Send("held\n"));
  manager.Select();
  EXPECT_EQ(Count(name, "ReceiveIncoming"), 12u);
  session->paused = false;
  ASSERT_TRUE(PumpUntil(manager, [&] { return client.Received() == "hello\nworld\nheld\n"; }));
  EXPECT_EQ(Count(name, "ReceiveIncoming"), 17u);

  // The tick comes with each new second, not with every pass.
  ASSERT_TRUE(PumpUntil(
      manager, [&] { return session->ticks >= 1; }, 6));
  EXPECT_LE(session->ticks, time(nullptr) - start + 1);
}

TEST(SelectLoopTest, MonitoringPortTakesTheHighestNumberAndGetsItBack) {
  LogCapture log;
  testsupport::TempDirectory root;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  const std::string name = UniqueName();
  MonitoringPort* port = AddPort<MonitoringPort>(manager, name);
  port->SetDocumentRoot(root.Path());
  port->SetPassword("secret");
  port->SetCipherKey("test key");
  manager.Init();
  ExpectPoolInvariant(manager, 510);

  testsupport::FeedClient first("test key");
  ASSERT_TRUE(first.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 1; }));
  EXPECT_EQ(Numbers(port), std::vector<int>{509});
  EXPECT_EQ(manager.GetUsedSessionNumbers(), SessionNumberSet{509});
  ExpectPoolInvariant(manager, 510);

  // The greeting queued while the session opened goes out in a later pass.
  ASSERT_TRUE(PumpUntil(manager, [&] { return Count(name, "SendIncoming") > 0; }));
  std::string greeting;
  ASSERT_TRUE(first.Read(greeting, 2s));
  EXPECT_EQ(greeting, "velstrad V1.2.1.5 Monitoring Service Ready.\r\n");
  EXPECT_EQ(Count(name, "SendIncoming"), first.Frame(greeting).size());

  testsupport::FeedClient second("test key");
  ASSERT_TRUE(second.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 2; }));
  EXPECT_EQ(Numbers(port), (std::vector<int>{509, 508}));

  first.Disconnect();
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 1; }));
  EXPECT_TRUE(HasLine(log.Text(), "Session 509: Connection closed by client"));
  EXPECT_EQ(manager.GetUsedSessionNumbers(), SessionNumberSet{508});
  ExpectPoolInvariant(manager, 510);

  testsupport::FeedClient third("test key");
  ASSERT_TRUE(third.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 2; }));
  EXPECT_EQ(Numbers(port), (std::vector<int>{508, 509}));
  ExpectPoolInvariant(manager, 510);
}

TEST(SelectLoopTest, PoolSizeFollowsThePortCount) {
  struct Case {
    size_t ports;
    uint32_t size;
  };
  // Beyond 1021 ports the budget is spent: no numbers rather than a pool
  // of two thousand million.
  const Case cases[] = {{0, 510}, {1, 510}, {2, 509}, {3, 509}, {1021, 0}, {1022, 0}};
  for (const Case& c : cases) {
    LogCapture log;
    SessionManager manager;
    manager.SetProduct(OEMText::GetInstance());
    // No port can open, so Init stops at the first one, after the pool.
    for (size_t i = 0; i < c.ports; ++i) {
      LinePort* port = new LinePort;
      port->SetIncomingPort("velstra-no-such-service");
      manager.GetPorts().push_back(port);
    }
    if (c.ports == 0)
      manager.Init();
    else
      EXPECT_THROW(manager.Init(), FWESocketError) << c.ports;
    EXPECT_TRUE(manager.GetUsedSessionNumbers().empty());
    EXPECT_EQ(manager.GetFreeSessionNumbers().size(), c.size) << c.ports << " ports";
    ExpectPoolInvariant(manager, c.size);
  }
}

TEST(SelectLoopTest, ConnectionLimitHoldsAThirdClientInTheAcceptQueue) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  const std::string name = UniqueName();
  LinePort* port = AddPort<LinePort>(manager, name);
  port->SetOutgoingConnectionCount(2);
  manager.Init();

  LoopbackClient clients[3];
  for (LoopbackClient& client : clients) ASSERT_TRUE(client.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 2; }));
  manager.Select();
  manager.Select();
  EXPECT_EQ(port->GetSessions().size(), 2u);
  EXPECT_EQ(Count(name, "Active"), 2u);
  EXPECT_TRUE(WaitReadable(port->GetListenSocket(), 0ms)) << "the third client still waits";

  clients[0].Close();
  ASSERT_TRUE(PumpUntil(
      manager, [&] { return HasLine(log.Text(), "Session 0: Connection closed by client"); }));
  EXPECT_FALSE(Session(port, 0)->IsOpen());
  // The pass that removes the closed session accepts the waiting client.
  manager.Select();
  EXPECT_EQ(Numbers(port), (std::vector<int>{1, 0}));
  ASSERT_TRUE(clients[2].Send("third\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return clients[2].Received() == "third\n"; }));
  ExpectPoolInvariant(manager, 510);

  // Shutting down closes the port and ends its sessions.
  manager.Exit();
  EXPECT_EQ(port->GetListenSocket(), 0);
  EXPECT_TRUE(port->GetSessions().empty());
  EXPECT_TRUE(WaitUntil(2s, [&] { return clients[1].PeerClosed() && clients[2].PeerClosed(); }));
}

// A port of two sessions, one logged in and one not: a third client waiting
// pushes the one that has yet to log in out once it has waited its time;
// without a client waiting, nobody is pushed out.
TEST(SelectLoopTest, AWaitingConnectionPushesOutASessionThatHasNotLoggedIn) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  LinePort* port = AddPort<LinePort>(manager, UniqueName());
  port->SetOutgoingConnectionCount(2);
  port->loginRequired = true;
  manager.Init();

  LoopbackClient member, idle, next;
  ASSERT_TRUE(member.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 1; }));
  ASSERT_TRUE(member.Send("login\nhi\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return member.Received() == "hi\n"; }));
  ASSERT_TRUE(idle.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 2; }));
  LineSession* waiting = Session(port, 1);
  EXPECT_TRUE(waiting->IsAwaitingLogin());
  EXPECT_FALSE(Session(port, 0)->IsAwaitingLogin());

  // Long past the minimum, with nobody waiting: both stay.
  const auto opened = waiting->GetOpenedAt();
  ASSERT_TRUE(PumpUntil(
      manager, [&] { return std::chrono::steady_clock::now() - opened > 2500ms; }, 20));
  EXPECT_TRUE(waiting->IsOpen());

  ASSERT_TRUE(next.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(
      manager, [&] { return !waiting->IsOpen(); }, 4));
  EXPECT_TRUE(HasLine(
      log.Text(), "Session 1: Not logged in after 2 s while connections wait - closing session"))
      << log.Text();
  EXPECT_TRUE(WaitUntil(2s, [&] { return idle.PeerClosed(); }));
  ASSERT_TRUE(next.Send("third\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return next.Received() == "third\n"; }));
  ASSERT_TRUE(member.Send("still\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return member.Received() == "hi\nstill\n"; }));
  ExpectPoolInvariant(manager, 510);
}

// Idle monitoring connections from many addresses, the login deadline
// shrunk to a second and a half: a client still logs in at once, every idle
// one is ended by the deadline and none sooner, and the one that logged in
// stays. The loop runs on a thread of its own, as in the daemon.
TEST(SelectLoopTest, IdleConnectionsAreEndedByTheLoginDeadline) {
  LogCapture log;
  testsupport::TempDirectory root;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  MonitoringPort* port = AddPort<MonitoringPort>(manager, UniqueName());
  port->SetDocumentRoot(root.Path());
  port->SetPassword("secret");
  port->SetCipherKey("test key");
  port->Bounds().loginDeadline = 1500ms;
  manager.Init();
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) manager.Select();
  });

  constexpr int Idle = 200;
  std::vector<std::unique_ptr<testsupport::FeedClient>> idle;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < Idle; ++i) {
    idle.push_back(std::make_unique<testsupport::FeedClient>("test key"));
    EXPECT_TRUE(
        idle.back()->Connect(PortNumber(port), 0, "127.0.4." + std::to_string(2 + i % 100)));
  }
  testsupport::FeedClient person("test key");
  std::string message;
  EXPECT_TRUE(person.Connect(PortNumber(port)) && person.Read(message, 2s));
  EXPECT_TRUE(person.Send("user logwatcher\r\npass secret\r\n"));
  EXPECT_TRUE(person.Read(message, 2s) && message == "+OK\r\n");
  EXPECT_TRUE(person.Read(message, 2s) && message == "+OK Login successful\r\n");

  int ended = 0;
  for (auto& client : idle) {
    std::string greeting;
    client->Read(greeting, 2s);
    ended += client->WaitClosed(5000ms) ? 1 : 0;
  }
  const auto allEnded = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ended, Idle);
  EXPECT_GE(allEnded, port->Bounds().loginDeadline);
  EXPECT_TRUE(person.Send("stop\r\n"));
  EXPECT_TRUE(person.Read(message, 2s) && message == "+OK logfile transmission stopped\r\n");
  stop = true;
  loop.join();
  EXPECT_EQ(CountOf(log.Text(), "Not logged in within 1 s - closing session"),
            static_cast<size_t>(Idle));
}

TEST(SelectLoopTest, AcceptStartsWithADifferentPortEachPass) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  const std::string name = UniqueName();
  std::vector<LinePort*> ports;
  for (const char* suffix : {"A", "B", "C"})
    ports.push_back(AddPort<LinePort>(manager, name + suffix));
  manager.Init();

  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (LinePort* port : ports) {
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>());
      ASSERT_TRUE(clients.back()->Connect(PortNumber(port)));
    }
    ASSERT_TRUE(WaitReadable(port->GetListenSocket(), 2s));
  }

  // A port that is not a monitoring port takes the lowest free number, so
  // the numbers show the order in which the ports were served: from the
  // second port on in the first pass, then from the third, then the first.
  const std::vector<std::vector<int>> expected[] = {
      {{2}, {0}, {1}},
      {{2, 4}, {0, 5}, {1, 3}},
      {{2, 4, 6}, {0, 5, 7}, {1, 3, 8}},
  };
  for (const auto& numbers : expected) {
    manager.Select();
    for (size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(Numbers(ports[i]), numbers[i]) << i;
  }
  ExpectPoolInvariant(manager, 509);
}

TEST(SelectLoopTest, AFailingHandlerEndsItsSessionAlone) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  LinePort* port = AddPort<LinePort>(manager, UniqueName());
  manager.Init();
  LoopbackClient failing;
  LoopbackClient other;
  ASSERT_TRUE(failing.Connect(PortNumber(port)));
  ASSERT_TRUE(other.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 2; }));

  ASSERT_TRUE(failing.Send("fail\n"));
  ASSERT_TRUE(PumpUntil(
      manager, [&] { return HasLine(log.Text(), "Session 0: Protocol error: unexpected line"); }));
  EXPECT_FALSE(Session(port, 0)->IsOpen());
  EXPECT_TRUE(Session(port, 1)->IsOpen());
  manager.Select();
  EXPECT_EQ(Numbers(port), std::vector<int>{1}) << "removed in the next pass";
  EXPECT_TRUE(WaitUntil(2s, [&] { return failing.PeerClosed(); }));
  ExpectPoolInvariant(manager, 510);

  ASSERT_TRUE(other.Send("ping\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return other.Received() == "ping\n"; }));
  EXPECT_EQ(CountOf(log.Text(), "unexpected line"), 1u);
}

TEST(SelectLoopTest, HowASessionEnds) {
  struct Case {
    const char* what;
    const char* sent;
    bool clientCloses;
    bool closedLine;
    const char* reply;
  };
  const Case cases[] = {
      {"a client that connects and closes at once", "", true, true, ""},
      // The answer is queued when the end arrives, and is dropped.
      {"a client that closes with a reply queued", "big\n", true, true, ""},
      {"a finished session, once its reply is sent", "quit\n", false, false, "bye\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    LogCapture log;
    SessionManager manager;
    manager.SetProduct(OEMText::GetInstance());
    const std::string name = UniqueName(std::to_string(i));
    LinePort* port = AddPort<LinePort>(manager, name);
    manager.Init();
    LoopbackClient client;
    ASSERT_TRUE(client.Connect(PortNumber(port)));
    ASSERT_TRUE(client.Send(c.sent));
    if (c.clientCloses) client.Close();

    // Watched pass by pass, until it has been closed and removed.
    bool closed = false;
    bool outputDropped = false;
    ASSERT_TRUE(PumpUntil(manager, [&] {
      if (port->GetSessions().empty()) return closed;
      if (!Session(port, 0)->IsOpen()) {
        closed = true;
        outputDropped = Session(port, 0)->PendingClientOutput() == 0;
      }
      return false;
    }));
    EXPECT_TRUE(outputDropped);
    EXPECT_EQ(HasLine(log.Text(), "Session 0: Connection closed by client"), c.closedLine);
    EXPECT_EQ(Count(name, "ReceiveIncoming"), strlen(c.sent));
    EXPECT_EQ(Count(name, "SendIncoming"), strlen(c.reply));
    if (!c.clientCloses) {
      EXPECT_TRUE(WaitUntil(2s, [&] { return client.PeerClosed(); }));
      EXPECT_EQ(client.Received(), c.reply);
    }
    EXPECT_TRUE(manager.GetUsedSessionNumbers().empty());
    ExpectPoolInvariant(manager, 510);
    EXPECT_EQ(log.Text().find("Connection from"), std::string::npos)
        << "connection lines only when the log asks for them";
  }
}

// Sets the log stream's flags for a scope.
class LogFlags {
 public:
  explicit LogFlags(unsigned flags) : saved(LogStream.GetFlags()) { LogStream.SetFlags(flags); }
  ~LogFlags() { LogStream.SetFlags(saved); }
  LogFlags(const LogFlags&) = delete;
  LogFlags& operator=(const LogFlags&) = delete;

 private:
  unsigned saved;
};

TEST(SelectLoopTest, TheServerSideRelaysAndEnds) {
  LogCapture log;
  LogFlags flags(FWLogStream::LogConnections);
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  const std::string name = UniqueName();
  LinePort* front = AddPort<LinePort>(manager, name + "Front");
  LinePort* back = AddPort<LinePort>(manager, name + "Back");
  manager.Init();
  LoopbackClient client;
  ASSERT_TRUE(client.Connect(PortNumber(front)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return front->GetSessions().size() == 1; }));
  EXPECT_TRUE(HasLine(log.Text(), "Session 0: Connection from 127.0.0.1 accepted on 127.0.0.1:" +
                                      front->GetIncomingPort()));

  // A refused onward connection is logged; the session goes on without it.
  const std::string nobody = std::to_string(FreeLoopbackPort());
  ASSERT_TRUE(client.Send("connect " + nobody + "\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] {
    return HasLine(log.Text(), "Session 0: Connect to 127.0.0.1:" + nobody + " failed: (connect) " +
                                   strerror(ECONNREFUSED));
  }));
  EXPECT_TRUE(Session(front, 0)->IsOpen());
  EXPECT_EQ(Session(front, 0)->GetServerSocket(), 0);

  // Through the back port's session and back: it answers "hi".
  ASSERT_TRUE(client.Send("connect " + back->GetIncomingPort() + "\ntell hi\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return client.Received() == "hi\n"; }));
  EXPECT_EQ(Count(name + "Front", "SendOutgoing"), 3u);
  EXPECT_EQ(Count(name + "Front", "ReceiveOutgoing"), 3u);
  EXPECT_EQ(Count(name + "Back", "ReceiveIncoming"), 3u);
  EXPECT_EQ(Count(name + "Back", "SendIncoming"), 3u);

  // The back session fails and closes; the front one sees its server go.
  ASSERT_TRUE(client.Send("tell fail\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return client.PeerClosed(); }));
  const std::string text = log.Text();
  EXPECT_TRUE(HasLine(text, "Session 1: Protocol error: unexpected line"));
  EXPECT_TRUE(HasLine(text, "Session 0: Connection closed by server"));
  EXPECT_TRUE(HasLine(text, "Session 0: Connection from 127.0.0.1 closed"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return manager.GetUsedSessionNumbers().empty(); }));
  ExpectPoolInvariant(manager, 509);
}

// Raises the soft descriptor limit to at least the wanted number while the
// hard limit allows it, and puts it back afterwards.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t wanted) {
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
    if (saved.rlim_cur >= wanted) {
      enough = true;
      return;
    }
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < wanted) return;
    rlimit raised = saved;
    raised.rlim_cur = wanted;
    changed = enough = setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~DescriptorLimit() {
    if (changed) setrlimit(RLIMIT_NOFILE, &saved);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  bool Enough() const { return enough; }
  rlim_t Hard() const { return saved.rlim_max; }

 private:
  rlimit saved{};
  bool enough = false;
  bool changed = false;
};

// Holds every free descriptor below the select() capacity, so that the
// next one made lies at or above it; closes them when destroyed.
class DescriptorHog {
 public:
  DescriptorHog() {
    for (int i = 0; i < FD_SETSIZE; ++i) {
      const int fd = open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      held.push_back(fd);
      if (fd >= FD_SETSIZE - 1) break;
    }
  }
  ~DescriptorHog() {
    for (int fd : held) close(fd);
  }
  DescriptorHog(const DescriptorHog&) = delete;
  DescriptorHog& operator=(const DescriptorHog&) = delete;

  bool Full() const { return !held.empty() && held.back() >= FD_SETSIZE - 1; }

 private:
  std::vector<int> held;
};

// The number the next descriptor will get.
int NextDescriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) close(fd);
  return fd;
}

// The text starts lower-case; the log upper-cases a line's first letter.
std::string Refusal(int descriptor) {
  return "descriptor " + std::to_string(descriptor) + " exceeds the select() capacity of 1024";
}

TEST(SelectLoopTest, DescriptorsBeyondTheSelectCapacityAreRefused) {
  // Room for the held descriptors and the few made beyond them.
  const rlim_t needed = FD_SETSIZE + 64;
  DescriptorLimit limit(needed);
  if (!limit.Enough())
    GTEST_SKIP() << "the hard descriptor limit " << limit.Hard() << " is below " << needed;

  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  LinePort* port = AddPort<LinePort>(manager, UniqueName());
  manager.Init();
  // Not in the manager: it only listens, for the outward side of session 0.
  LinePort outward;
  outward.SetIncomingServer("127.0.0.1");
  outward.SetIncomingPort(std::to_string(FreeLoopbackPort()));
  outward.SetProduct(OEMText::GetInstance());
  outward.Open();

  LoopbackClient early;
  LoopbackClient steady;
  LoopbackClient late;
  ASSERT_TRUE(early.Connect(PortNumber(port)));
  ASSERT_TRUE(steady.Connect(PortNumber(port)));
  ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 2; }));
  ASSERT_TRUE(late.Connect(PortNumber(port)));
  {
    DescriptorHog hog;
    ASSERT_TRUE(hog.Full());
    const int beyond = NextDescriptor();
    ASSERT_GE(beyond, FD_SETSIZE);

    // The accepted connection is closed at once; the session is closed and
    // still listed until the next pass.
    ASSERT_TRUE(PumpUntil(manager, [&] { return port->GetSessions().size() == 3; }));
    EXPECT_FALSE(Session(port, 2)->IsOpen());
    EXPECT_EQ(Session(port, 2)->GetClientSocket(), 0);
    EXPECT_TRUE(
        HasLine(log.Text(), "Session 2: (accept) " + Refusal(beyond) + " - closing session"));
    EXPECT_EQ(NextDescriptor(), beyond) << "the refused descriptor is closed";
    EXPECT_TRUE(WaitUntil(2s, [&] { return late.PeerClosed(); }));
    manager.Select();
    EXPECT_EQ(Numbers(port), (std::vector<int>{0, 1}));

    // A port whose listening socket would lie beyond does not open.
    LinePort unwatchable;
    unwatchable.SetIncomingServer("127.0.0.1");
    unwatchable.SetIncomingPort(std::to_string(FreeLoopbackPort()));
    unwatchable.SetProduct(OEMText::GetInstance());
    EXPECT_EQ(ThrownText<FWESocketError>([&] { unwatchable.Open(); }),
              "(listen) " + Refusal(beyond));
    EXPECT_EQ(unwatchable.GetListenSocket(), 0);
    EXPECT_EQ(NextDescriptor(), beyond);

    // A server side made beyond is refused before either side is armed,
    // and the loop serves the others on.
    ASSERT_TRUE(early.Send("connect " + outward.GetIncomingPort() + "\n"));
    ASSERT_TRUE(steady.Send("ping\n"));
    ASSERT_TRUE(PumpUntil(manager, [&] {
      return HasLine(log.Text(), "Session 0: D" + Refusal(beyond).substr(1) + " - closing session");
    }));
    EXPECT_TRUE(WaitUntil(2s, [&] { return early.PeerClosed(); }));
    ASSERT_TRUE(PumpUntil(manager, [&] { return steady.Received() == "ping\n"; }));
    EXPECT_EQ(Numbers(port), std::vector<int>{1});
  }

  // With descriptors to spare again, new clients are served.
  LoopbackClient after;
  ASSERT_TRUE(after.Connect(PortNumber(port)));
  ASSERT_TRUE(after.Send("after\n"));
  ASSERT_TRUE(PumpUntil(manager, [&] { return after.Received() == "after\n"; }));
  ExpectPoolInvariant(manager, 510);
}

TEST(SessionManagerRunTest, InitAndExitTakeEffectOncePerRun) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  manager.Exit();
  EXPECT_EQ(log.Text(), "") << "Exit without Init";

  manager.Init();
  manager.Init();
  EXPECT_TRUE(manager.IsRunning());
  EXPECT_EQ(CountOf(log.Text(), "Velstrad V1.2.1.5 starting ..."), 1u);
  EXPECT_EQ(CountOf(log.Text(), "Configuration:"), 1u);

  manager.Exit();
  manager.Exit();
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_EQ(CountOf(log.Text(), "Velstrad V1.2.1.5 shutting down"), 1u);

  // A new running period starts over.
  manager.Init();
  EXPECT_EQ(CountOf(log.Text(), "Velstrad V1.2.1.5 starting ..."), 2u);
  ExpectPoolInvariant(manager, 510);
  manager.Exit();
}

TEST(SessionManagerRunTest, APortThatCannotCloseLeavesTheRestAsTheyAre) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  AddPort<UnclosablePort>(manager, UniqueName("Stuck"));
  LinePort* after = AddPort<LinePort>(manager, UniqueName("After"));
  manager.Init();
  ASSERT_NE(after->GetListenSocket(), 0);

  manager.Exit();
  const std::string text = log.Text();
  const size_t down = text.find(" Velstrad V1.2.1.5 shutting down\n");
  const size_t warning = text.find(" WARNING: Shutdown incomplete\n");
  ASSERT_NE(down, std::string::npos);
  ASSERT_NE(warning, std::string::npos);
  EXPECT_LT(down, warning);
  EXPECT_NE(after->GetListenSocket(), 0) << "no further port is closed";
  EXPECT_FALSE(manager.IsRunning());
}

TEST(SessionManagerRunTest, AFailedSelectThrows) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  LinePort* port = AddPort<LinePort>(manager, UniqueName());
  manager.Init();
  // Once the update check is over nothing else makes descriptors, so the
  // listening socket's number stays closed.
  ASSERT_TRUE(PumpUntil(manager, [&] { return manager.GetThread() == nullptr; }));
  port->CloseListenSocketBehindItsBack();
  EXPECT_EQ(ThrownText<FWESocketError>([&] { manager.Select(); }),
            std::string("(select) ") + strerror(EBADF));
  port->ForgetListenSocket();
}

TEST(SessionManagerRunTest, WithoutPortsAPassSleepsHalfASecond) {
  LogCapture log;
  SessionManager manager;
  manager.SetProduct(OEMText::GetInstance());
  manager.Init();
  const auto start = std::chrono::steady_clock::now();
  manager.Select();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 495ms);
  EXPECT_EQ(Counter.Get("InternalSessionManagerIdle"), 1u);
}

}  // namespace

// The gateway against a scripted daemon: one connection per log file
// whatever the number of tabs, the fan-out, the states a pane shows, the
// bounds, and the orderly end.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "Gateway.h"
#include "Loopback.h"
#include "ScriptedDaemon.h"
#include "SshServer.h"
#include "TestLabels.h"
#include "TestSupport.h"

// The gateway's thread serves the daemons while others ask: also under ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using std::chrono::milliseconds;
using testsupport::PeerConnection;
using testsupport::PlainWire;
using testsupport::ScriptedDaemon;
using testsupport::WaitUntil;

using testsupport::ConfirmQuit;
using testsupport::Login;

GatewayBounds Quick() {
  GatewayBounds bounds;
  bounds.keepAlive = milliseconds(50);
  bounds.feedLinger = milliseconds(200);
  bounds.refusedRetry = milliseconds(300);
  return bounds;
}

// Each file on a scripted daemon of its own: a daemon plays one
// connection at a time.
typedef std::map<std::string, std::string> Ports;

TargetResolver Resolver(const Ports& ports) {
  return [ports](const std::string& written, TailTarget& target) {
    const auto port = ports.find(written);
    if (port == ports.end()) return "no daemon offers " + written;
    target = testsupport::ScriptedTarget(port->second, written);
    return std::string();
  };
}

TailTarget Target(const Ports& ports, const std::string& name) {
  TailTarget target;
  EXPECT_EQ(Resolver(ports)(name, target), "");
  return target;
}

bool Follow(PeerConnection& c, const std::string& name) {
  if (!Login(c)) return false;
  EXPECT_EQ(c.Read(), "start " + name + "\r\n");
  c.Send("+OK start transmitting /www/" + name + "\r\n");
  return !::testing::Test::HasFailure();
}

// The gateway's notes for the operator, as they came.
class Notes {
 public:
  explicit Notes(Gateway& gateway) {
    gateway.SetNoteHandler([this](const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      collected += text + "\n";
    });
  }
  std::string Text() const {
    std::lock_guard<std::mutex> guard(lock);
    return collected;
  }

 private:
  mutable std::mutex lock;
  std::string collected;
};

// What one tab has received so far.
class Reader {
 public:
  Reader(Gateway& gateway) : gateway(gateway) {
    std::string error;
    stream = gateway.OpenStream(error);
    EXPECT_TRUE(stream) << error;
  }
  ~Reader() {
    if (stream) gateway.CloseStream(*stream);
  }
  // Reads until text has arrived or the stream ended; false after limit.
  bool WaitFor(const std::string& text, milliseconds limit = milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.find(text) == std::string::npos) {
      if (ended || std::chrono::steady_clock::now() > deadline) return false;
      Next();
    }
    return true;
  }
  bool WaitEnded(milliseconds limit = milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) Next();
    return ended;
  }
  uint64_t Watch(const std::string& target) {
    uint64_t feed = 0;
    EXPECT_EQ(gateway.Watch(stream->Id(), target, feed), "");
    return feed;
  }
  const std::string& Received() const { return received; }

  // Keep-alive comments are left out of what is received.
  void Next() {
    std::string events;
    ended = !gateway.NextEvents(*stream, events);
    if (events != ": keep-alive\n\n") received += events;
  }

  Gateway& gateway;
  std::shared_ptr<GatewayStream> stream;
  std::string received;
  bool ended = false;
};

TEST(Gateway, OneConnectionPerFileFansOutToEveryTab) {
  std::atomic<bool> watched{false};
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    if (!Follow(c, "a.log")) return;
    // The data comes once every tab watches.
    EXPECT_TRUE(WaitUntil(milliseconds(10000), [&] { return watched.load(); }));
    c.Send("GET /one\r\nGET /t");
    c.Send("wo\r\n");
    ConfirmQuit(c);
  }});
  const Ports ports{{"a.log", daemon.Port()}};
  // A pattern of hosts is the page's fleet pane: named to the page, and no
  // connection of its own (made first, it would take the daemon's only one).
  TailTarget fleet = Target(ports, "a.log");
  fleet.host = "web*";
  fleet.name = "b.log";
  fleet.label = "web*:b.log";
  // Named twice on the command line, and still one connection.
  Gateway gateway(testsupport::QuickSettings(),
                  {fleet, Target(ports, "a.log"), Target(ports, "a.log")}, {}, Resolver(ports),
                  PlainWire::Factory(), Quick());
  gateway.Start();
  Reader first(gateway), second(gateway), third(gateway);
  ASSERT_TRUE(first.WaitFor("\"targets\":[\"web*:b.log\",\"a.log\"]")) << first.Received();
  const uint64_t feed = first.Watch("a.log");
  EXPECT_EQ(second.Watch("a.log"), feed);
  EXPECT_EQ(third.Watch("a.log"), feed);
  for (Reader* reader : {&first, &second, &third})
    ASSERT_TRUE(reader->WaitFor("\"state\":\"following\"")) << reader->Received();
  watched = true;
  for (Reader* reader : {&first, &second, &third}) {
    ASSERT_TRUE(reader->WaitFor("\"text\":\"wo\\n\"}")) << reader->Received();
    EXPECT_NE(reader->Received().find("event: lines\ndata: {\"feed\":" + std::to_string(feed) +
                                      ",\"text\":\"GET /one\\nGET /t\"}\n\n"),
              std::string::npos)
        << reader->Received();
  }
  gateway.Stop();
  EXPECT_EQ(daemon.Accepted(), 1);
  for (Reader* reader : {&first, &second, &third}) {
    EXPECT_TRUE(reader->WaitFor("event: bye"));
    EXPECT_TRUE(reader->WaitEnded());
  }
}

TEST(Gateway, TrafficIsCountedOncePerFeedAndSentToEveryTabEachSecond) {
  std::atomic<bool> watched{false};
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    if (!Follow(c, "a.log")) return;
    EXPECT_TRUE(WaitUntil(milliseconds(10000), [&] { return watched.load(); }));
    // Thirty requests, three of them failures, the last line cut in two.
    std::string lines;
    for (int i = 0; i < 30; ++i)
      lines += "192.0.2.1 - - [31/Jan/2024:12:00:00 +0000] \"GET /p HTTP/1.1\" " +
               std::string(i % 10 == 9 ? "503" : "200") + " 12\r\n";
    c.Send(lines.substr(0, lines.size() - 20));
    c.Send(lines.substr(lines.size() - 20));
    ConfirmQuit(c);
  }});
  const Ports ports{{"a.log", daemon.Port()}};
  GatewayBounds bounds = Quick();
  bounds.statsInterval = milliseconds(100);
  Gateway gateway(testsupport::QuickSettings(), {}, {}, Resolver(ports), PlainWire::Factory(),
                  bounds);
  gateway.Start();
  Reader first(gateway), second(gateway);
  const uint64_t feed = first.Watch("a.log");
  // A new watcher has the picture at once, before any second ended.
  ASSERT_TRUE(first.WaitFor("event: stats\ndata: {\"feed\":" + std::to_string(feed) +
                            ",\"kind\":\"lines\""))
      << first.Received();
  EXPECT_EQ(second.Watch("a.log"), feed);
  for (Reader* reader : {&first, &second})
    ASSERT_TRUE(reader->WaitFor("\"state\":\"following\"")) << reader->Received();
  watched = true;
  for (Reader* reader : {&first, &second}) {
    ASSERT_TRUE(reader->WaitFor("\"totals\":{\"2xx\":27,\"5xx\":3},\"paths\":[[\"/p\",30]]"))
        << reader->Received();
    // The next second counts them no more: the totals stay over the window.
    const size_t last = reader->Received().rfind("\"seconds\":");
    const std::string next =
        "\"seconds\":" + std::to_string(std::stoi(reader->Received().substr(last + 10)) + 1) + ",";
    ASSERT_TRUE(reader->WaitFor(next)) << reader->Received().substr(last);
    const std::string tail = reader->Received().substr(reader->Received().rfind(next));
    EXPECT_NE(tail.find(",0],\"5xx\":["), std::string::npos) << tail;
    EXPECT_NE(tail.find("\"totals\":{\"2xx\":27,\"5xx\":3}"), std::string::npos) << tail;
  }
  gateway.Stop();
}

TEST(Gateway, PaneStatesFollowTheConnection) {
  ScriptedDaemon lost({
      [](PeerConnection& c) {
        if (!Follow(c, "a.log")) return;
        c.Send("before\r\n");
        c.Close();
      },
      [](PeerConnection& c) {
        if (!Follow(c, "a.log")) return;
        c.Send("after\r\n");
        ConfirmQuit(c);
      },
  });
  ScriptedDaemon refusing({testsupport::RefusePassword, testsupport::RefusePassword});
  const Ports ports{{"a.log", lost.Port()}, {"b.log", refusing.Port()}};
  Gateway gateway(testsupport::QuickSettings(), {Target(ports, "a.log")}, {}, Resolver(ports),
                  PlainWire::Factory(), Quick());
  Notes notes(gateway);
  gateway.Start();
  Reader tab(gateway);
  tab.Watch("a.log");
  // Lost while following: reconnecting, then following again.
  ASSERT_TRUE(tab.WaitFor("\"text\":\"before\\n\"")) << tab.Received();
  ASSERT_TRUE(tab.WaitFor("\"state\":\"reconnecting\"")) << tab.Received();
  ASSERT_TRUE(tab.WaitFor("\"text\":\"after\\n\"")) << tab.Received();
  EXPECT_NE(tab.Received().find("\"state\":\"following\"", tab.Received().find("reconnecting")),
            std::string::npos)
      << tab.Received();

  // The password refused: the pane says so, and the daemon is asked again
  // after the delay while the pane stays refused.
  tab.Watch("b.log");
  ASSERT_TRUE(tab.WaitFor("\"state\":\"refused\",\"reason\":\"")) << tab.Received();
  EXPECT_NE(tab.Received().find("refused the password of the user 'logwatcher'"), std::string::npos)
      << tab.Received();
  EXPECT_TRUE(WaitUntil(milliseconds(10000), [&] { return refusing.Accepted() == 2; }));
  gateway.Stop();
  EXPECT_EQ(lost.Accepted(), 2);
  EXPECT_NE(notes.Text().find("b.log: "), std::string::npos) << notes.Text();
}

// A connection that fails before it is under way (here a port no system
// knows by that name: nothing is asked of the network) is told to its pane
// and retried, and the gateway still stops.
TEST(Gateway, AFeedThatFailsAtOnceIsRetriedAndTheGatewayStops) {
  const TailTarget target = testsupport::ScriptedTarget("no-such-velstra-service", "a.log");
  Gateway gateway(
      testsupport::QuickSettings(), {target}, {},
      [target](const std::string&, TailTarget& found) {
        found = target;
        return std::string();
      },
      PlainWire::Factory(), Quick());
  Notes notes(gateway);
  gateway.Start();
  Reader tab(gateway);
  tab.Watch("a.log");
  ASSERT_TRUE(tab.WaitFor("\"state\":\"reconnecting\"")) << tab.Received();
  EXPECT_NE(tab.Received().find("cannot resolve"), std::string::npos) << tab.Received();
  // Tried again after the delay, and told again.
  EXPECT_TRUE(WaitUntil(milliseconds(10000), [&] {
    const std::string text = notes.Text();
    const size_t first = text.find("cannot resolve");
    return first != std::string::npos &&
           text.find("cannot resolve", first + 1) != std::string::npos;
  })) << notes.Text();
  gateway.Stop();
}

// A gateway whose feed of b.log lingers a second after its last watcher,
// and a daemon that notes the feed's quit.
struct LingeringFeed {
  static GatewayBounds Bounds() {
    GatewayBounds bounds = Quick();
    bounds.feedLinger = milliseconds(1000);
    return bounds;
  }
  LingeringFeed() { gateway.Start(); }

  std::atomic<bool> quitSeen{false};
  ScriptedDaemon daemon{{[this](PeerConnection& c) {
    if (!Follow(c, "b.log")) return;
    ConfirmQuit(c);
    quitSeen = true;
  }}};
  const Ports ports{{"b.log", daemon.Port()}};
  Gateway gateway{testsupport::QuickSettings(), {},      {}, Resolver(ports),
                  PlainWire::Factory(),         Bounds()};
};

TEST(Gateway, FeedsNobodyWatchesEndAfterTheLinger) {
  LingeringFeed lingering;
  std::atomic<bool>& quitSeen = lingering.quitSeen;
  ScriptedDaemon& daemon = lingering.daemon;
  Gateway& gateway = lingering.gateway;
  Reader tab(gateway);
  const uint64_t feed = tab.Watch("b.log");
  ASSERT_TRUE(tab.WaitFor("\"state\":\"following\""));
  // A pane closed and opened again within the linger keeps its connection.
  EXPECT_EQ(gateway.Unwatch(tab.stream->Id(), feed), "");
  EXPECT_NE(gateway.Unwatch(tab.stream->Id(), feed), "");
  EXPECT_EQ(tab.Watch("b.log"), feed);
  EXPECT_EQ(gateway.Unwatch(tab.stream->Id(), feed), "");
  EXPECT_TRUE(WaitUntil(milliseconds(5000), [&] { return quitSeen.load(); }));
  EXPECT_EQ(daemon.Accepted(), 1);
  gateway.Stop();
}

// The page's requests reach the feeds' thread as commands, answered there
// in the order they came; once that thread has ended, on their callers'.
TEST(Gateway, APagesCommandsRunOnTheFeedsThreadInTheirOrder) {
  LingeringFeed lingering;
  std::atomic<bool>& quitSeen = lingering.quitSeen;
  Gateway& gateway = lingering.gateway;
  std::string error;
  std::shared_ptr<GatewayStream> stream = gateway.OpenStream(error);
  ASSERT_TRUE(stream) << error;
  const std::string id = stream->Id();

  std::mutex lock;
  std::vector<std::string> answers;
  std::set<std::thread::id> threads;
  auto answered = [&](const std::string& answer) {
    std::lock_guard<std::mutex> guard(lock);
    answers.push_back(answer);
    threads.insert(std::this_thread::get_id());
  };
  auto count = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return answers.size();
  };
  std::atomic<uint64_t> feed{0};
  gateway.WatchLater(id, "b.log", [&](const std::string& answer, uint64_t watched) {
    feed = watched;
    answered(answer);
  });
  ASSERT_TRUE(WaitUntil(milliseconds(10000), [&] { return count() == 1; }));
  gateway.UnwatchLater(id, feed, answered);
  gateway.UnwatchLater(id, feed, answered);
  gateway.RefreshLater("web9", answered);
  ASSERT_TRUE(WaitUntil(milliseconds(10000), [&] { return count() == 4; }));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(answers[0], "");
    EXPECT_NE(feed.load(), 0u);
    EXPECT_EQ(answers[1], "");
    EXPECT_EQ(answers[2], "this page does not watch that feed");
    EXPECT_EQ(answers[3], "no host web9 is known");
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
  }
  // The closed tab's feed loses its last watcher, and ends after its linger.
  gateway.WatchLater(id, "b.log", [&](const std::string& answer, uint64_t) { answered(answer); });
  gateway.CloseStreamLater(stream);
  EXPECT_TRUE(WaitUntil(milliseconds(5000), [&] { return quitSeen.load(); }));
  gateway.Stop();

  gateway.UnwatchLater(id, feed, answered);
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[4], "");
  EXPECT_EQ(answers[5], "this page's event stream has ended; reload the page");
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
}

TEST(Gateway, HostsAreListedForEveryTab) {
  ScriptedDaemon daemon({[](PeerConnection& c) {
    if (!Login(c)) return;
    EXPECT_EQ(c.Read(), "list\r\n");
    c.Send("a.log\r\n");
    c.Send("www/b \"quoted\".log\r\n");
    c.Send("+OK\r\n");
    ConfirmQuit(c);
  }});
  TailTarget host = testsupport::ScriptedTarget(daemon.Port(), "");
  host.host = "web1";
  Gateway gateway(testsupport::QuickSettings(), {}, {host}, Resolver({}), PlainWire::Factory(),
                  Quick());
  gateway.Start();
  Reader early(gateway);
  ASSERT_TRUE(early.WaitFor("\"state\":\"ready\"")) << early.Received();
  Reader late(gateway);
  for (Reader* reader : {&early, &late})
    EXPECT_TRUE(reader->WaitFor("\"host\":\"web1\",\"address\":\"127.0.0.1:" + daemon.Port() +
                                "\",\"state\":\"ready\",\"reason\":\"\",\"entries\":[\"a.log\","
                                "\"www/b \\\"quoted\\\".log\"]"))
        << reader->Received();
  EXPECT_NE(gateway.Refresh("web9"), "");
  gateway.Stop();
}

TEST(Gateway, ATabOpensWithEveryCatalogueWhateverTheirSizeAndEachIsBounded) {
  // Two hosts of 40 names of 100 bytes each: more than a host keeps, and
  // together more than a tab's queue holds. The second lists once the
  // first is shown, so that a tab open meanwhile never holds both.
  const auto name = [](int i) { return std::string(97, 'n') + std::to_string(100 + i); };
  std::atomic<bool> firstShown{false};
  const auto lister = [&](std::atomic<bool>* after) {
    return [&name, after](PeerConnection& c) {
      if (!Login(c)) return;
      EXPECT_EQ(c.Read(), "list\r\n");
      if (after) {
        EXPECT_TRUE(WaitUntil(milliseconds(10000), [&] { return after->load(); }));
      }
      for (int i = 0; i < 40; ++i) c.Send(name(i) + "\r\n");
      c.Send("+OK\r\n");
      ConfirmQuit(c);
    };
  };
  ScriptedDaemon web1({lister(nullptr)}), web2({lister(&firstShown)});
  std::vector<TailTarget> hosts;
  for (ScriptedDaemon* daemon : {&web1, &web2}) {
    hosts.push_back(testsupport::ScriptedTarget(daemon->Port(), ""));
    hosts.back().host = hosts.size() == 1 ? "web1" : "web2";
  }
  GatewayBounds bounds = Quick();
  bounds.maxStreamQueue = 5 * 1024;
  bounds.maxCatalogueBytes = 3 * 1024;
  Gateway gateway(testsupport::QuickSettings(), {}, hosts, Resolver({}), PlainWire::Factory(),
                  bounds);
  Notes notes(gateway);
  gateway.Start();
  const auto ready = [&](const std::string& host, const std::string& port) {
    return "\"host\":\"" + host + "\",\"address\":\"127.0.0.1:" + port + "\",\"state\":\"ready\"";
  };
  {
    Reader early(gateway);
    ASSERT_TRUE(early.WaitFor(ready("web1", web1.Port()))) << early.Received();
    firstShown = true;
    ASSERT_TRUE(early.WaitFor(ready("web2", web2.Port()))) << early.Received();
  }
  // Each name costs its quoted text and a comma: 29 of them fit in 3 KiB.
  Reader late(gateway);
  late.Next();
  EXPECT_FALSE(late.ended) << notes.Text();
  for (const char* host : {"web1", "web2"}) {
    const size_t at = late.Received().find(std::string("\"host\":\"") + host + "\"");
    ASSERT_NE(at, std::string::npos) << late.Received();
    const std::string event = late.Received().substr(at, late.Received().find('\n', at) - at);
    EXPECT_NE(event.find("\"" + name(28) + "\"],\"more\":11}"), std::string::npos) << event;
  }
  EXPECT_EQ(notes.Text().find("dropped a page"), std::string::npos) << notes.Text();
  gateway.Stop();
}

TEST(Gateway, ACatalogueKeepsItsBeginningUpToItsBytes) {
  // A short name after one past the bound is counted too, not kept out of
  // order.
  ScriptedDaemon daemon({[](PeerConnection& c) {
    if (!Login(c)) return;
    EXPECT_EQ(c.Read(), "list\r\n");
    for (const std::string& name :
         {std::string("a.log"), std::string(2000, 'b'), std::string("c.log")})
      c.Send(name + "\r\n");
    c.Send("+OK\r\n");
    ConfirmQuit(c);
  }});
  TailTarget host = testsupport::ScriptedTarget(daemon.Port(), "");
  host.host = "web1";
  GatewayBounds bounds = Quick();
  bounds.maxCatalogueBytes = 1024;
  Gateway gateway(testsupport::QuickSettings(), {}, {host}, Resolver({}), PlainWire::Factory(),
                  bounds);
  gateway.Start();
  Reader tab(gateway);
  EXPECT_TRUE(
      tab.WaitFor("\"state\":\"ready\",\"reason\":\"\",\"entries\":[\"a.log\"],\"more\":2}"))
      << tab.Received();
  gateway.Stop();
}

TEST(Gateway, HostsFirstNamedInThePageAreListedUpToTheirBound) {
  // Every host the page names is known, as a hosts.conf pattern makes it;
  // no daemon answers, which does not matter for what is listed.
  const TargetResolver resolver = [](const std::string& written, TailTarget& target) {
    target = testsupport::ScriptedTarget("1", "a.log");
    target.host = written;
    target.label = written + ":a.log";
    return std::string();
  };
  GatewayBounds bounds = Quick();
  bounds.maxPageHosts = 1;
  Gateway gateway(testsupport::QuickSettings(), {}, {}, resolver, PlainWire::Factory(), bounds);
  gateway.Start();
  Reader tab(gateway);
  uint64_t feed = 0;
  EXPECT_EQ(gateway.Watch(tab.stream->Id(), "web1", feed), "");
  // Past the bound the file is still followed, its host not listed.
  EXPECT_EQ(gateway.Watch(tab.stream->Id(), "web2", feed), "");
  Reader late(gateway);
  late.Next();
  EXPECT_NE(late.Received().find("event: host\ndata: {\"host\":\"web1\""), std::string::npos)
      << late.Received();
  EXPECT_EQ(late.Received().find("\"host\":\"web2\""), std::string::npos) << late.Received();
  gateway.Stop();
}

TEST(Gateway, BoundsOfTabsFeedsEventsAndSlowReaders) {
  // Each round of data is sent once the reading tab has the one before, so
  // only the tab that reads nothing falls behind.
  std::atomic<int> round{-1};
  constexpr int Rounds = 4;
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    if (!Follow(c, "a.log")) return;
    for (int r = 0; r < Rounds; ++r) {
      EXPECT_TRUE(WaitUntil(milliseconds(10000), [&] { return round.load() == r; }));
      if (r == 0) {
        // Lines of 99 bytes and a partial one of 300.
        std::string lines;
        for (int i = 0; i < 10; ++i) lines += std::string(97, char('a' + i)) + "\r\n";
        c.Send(lines + std::string(300, 'z'));
      }
      for (int i = 0; i < 3; ++i) c.Send(std::string(1000, 'x') + "\r\n");
      c.Send("round " + std::to_string(r) + "\r\n");
    }
    ConfirmQuit(c);
  }});
  const Ports ports{{"a.log", daemon.Port()}, {"b.log", "1"}, {"c.log", "1"}};
  GatewayBounds bounds = Quick();
  bounds.maxStreams = 2;
  bounds.maxFeeds = 1;
  bounds.maxEventText = 256;
  bounds.maxStreamQueue = 8 * 1024;
  Gateway gateway(testsupport::QuickSettings(), {Target(ports, "a.log")}, {}, Resolver(ports),
                  PlainWire::Factory(), bounds);
  Notes notes(gateway);
  gateway.Start();
  Reader reading(gateway), stalled(gateway);
  std::string error;
  EXPECT_FALSE(gateway.OpenStream(error));
  EXPECT_NE(error.find("pages are open"), std::string::npos) << error;

  // The command line's files do not count against the page's.
  uint64_t feed = 0;
  EXPECT_EQ(gateway.Watch(reading.stream->Id(), "b.log", feed), "");
  EXPECT_NE(gateway.Watch(reading.stream->Id(), "c.log", feed).find("close a pane"),
            std::string::npos);
  EXPECT_NE(gateway.Watch(reading.stream->Id(), std::string(MaxTargetText + 1, 'x'), feed), "");
  EXPECT_NE(gateway.Watch("s999", "a.log", feed).find("reload"), std::string::npos);

  const uint64_t a = reading.Watch("a.log");
  EXPECT_EQ(stalled.Watch("a.log"), a);
  ASSERT_TRUE(reading.WaitFor("\"state\":\"following\""));
  for (int r = 0; r < Rounds; ++r) {
    round = r;
    ASSERT_TRUE(reading.WaitFor("round " + std::to_string(r) + "\\n")) << reading.Received();
  }
  // Events of at most 256 bytes of text, cut after a line end: two whole
  // lines each, then the rest, with the partial line cut where it must be.
  const std::string prefix = "event: lines\ndata: {\"feed\":" + std::to_string(a) + ",\"text\":\"";
  const std::string b(97, 'b'), c(97, 'c');
  EXPECT_NE(reading.Received().find(prefix + std::string(97, 'a') + "\\n" + b + "\\n\"}"),
            std::string::npos);
  EXPECT_NE(reading.Received().find(prefix + c + "\\n"), std::string::npos);
  EXPECT_NE(reading.Received().find(prefix + std::string(256, 'z') + "\"}"), std::string::npos);

  EXPECT_TRUE(stalled.WaitEnded());
  EXPECT_EQ(stalled.Received().find("round " + std::to_string(Rounds - 1)), std::string::npos);
  EXPECT_NE(notes.Text().find("dropped a page that stopped reading"), std::string::npos)
      << notes.Text();
  gateway.Stop();
}

}  // namespace

TEST(Gateway, FeedsThroughSsh) {
  const std::string missing = testsupport::SshServer::Unavailable();
  if (!missing.empty()) GTEST_SKIP() << missing;
  testsupport::TempDirectory sshDir;
  testsupport::SshServer ssh(sshDir.Path());
  ASSERT_TRUE(ssh.Start()) << ssh.Log();
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    if (!Follow(c, "a.log")) return;
    c.Send("through ssh\r\n");
    ConfirmQuit(c);
  }});
  const std::string closedPort = std::to_string(testsupport::FreeLoopbackPort());
  const Ports ports{{"a.log", daemon.Port()}, {"gone.log", closedPort}};
  // Every host reached through ssh, one ssh per daemon connection.
  const TargetResolver resolver = [&](const std::string& written, TailTarget& target) {
    const std::string error = Resolver(ports)(written, target);
    target.address = "web1";
    target.way.kind = HostWay::Ssh;
    return error;
  };
  TailSettings settings = testsupport::QuickSettings();
  // A real login on a machine that may be busy: the usual bounds.
  settings.connectTimeout = DefaultConnectTimeout;
  settings.replyTimeout = DefaultReplyTimeout;
  settings.ssh = {"ssh", "-F", ssh.Config()};
  // The daemon plays the feed alone, no catalogue.
  GatewayBounds bounds = Quick();
  bounds.maxPageHosts = 0;
  Gateway gateway(settings, {}, {}, resolver, PlainWire::Factory(), bounds);
  gateway.Start();
  Reader tab(gateway);
  tab.Watch("a.log");
  ASSERT_TRUE(tab.WaitFor("\"text\":\"through ssh\\n\"")) << tab.Received();
  EXPECT_NE(tab.Received().find("\"address\":\"127.0.0.1:" + daemon.Port() + " on web1 via ssh\""),
            std::string::npos)
      << tab.Received();
  // No daemon behind the host: the pane says so in ssh's words.
  tab.Watch("gone.log");
  ASSERT_TRUE(tab.WaitFor(
      "\"state\":\"reconnecting\",\"reason\":\"cannot connect to 127.0.0.1:" + closedPort +
      " on web1 via ssh: channel 0: open failed: connect failed: Connection "
      "refused; stdio forwarding failed; reconnecting in"))
      << tab.Received();
  gateway.Stop();
  EXPECT_EQ(daemon.Accepted(), 1);
}

// Sessions of one port that follow the same file share the reads of a tick:
// every client still receives exactly the bytes it would receive alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "FWStringUtils.h"
#include "FWTestSupport.h"
#include "FeedClient.h"
#include "HeldFile.h"
#include "MonitoringPort.h"
#include "MonitoringSession.h"
#include "OEMText.h"
#include "TestSupport.h"

namespace {

using testsupport::LogCapture;

const std::string Key = "tail pass test key";
const std::string Password = "tail pass secret";

// A monitoring port on loopback whose sessions the test opens, logs in and
// ticks itself; nothing is sent unless the test drains a session.
class Feed {
 public:
  explicit Feed(const std::string& root) {
    port.SetDocumentRoot(root);
    port.SetCipherKey(Key);
    port.SetPassword(Password);
    port.SetIncomingServer("127.0.0.1");
    port.SetIncomingPort(std::to_string(testsupport::FreeLoopbackPort()));
    port.SetProduct(OEMText::GetInstance());
    port.Open();
  }

  // A new session logged in and following name.
  MonitoringSession* Follow(const std::string& name) {
    clients.emplace_back(new testsupport::FeedClient(Key));
    EXPECT_TRUE(clients.back()->Connect(std::stoi(port.GetIncomingPort())));
    auto* session = dynamic_cast<MonitoringSession*>(port.SessionOpen(++numbers));
    EXPECT_NE(session, nullptr);
    if (session == nullptr) return nullptr;
    testsupport::FeedClient& client = *clients.back();
    session->QueueOutgoing(client.Frame("user logwatcher\r\n") +
                           client.Frame("pass " + Password + "\r\n") +
                           client.Frame("start " + name + "\r\n"));
    EXPECT_TRUE(session->IsTransmitting());
    sessions.push_back(session);
    return session;
  }

  // One tick of the select loop: every session's check inside one pass.
  void Pass() {
    port.BeginTick();
    for (MonitoringSession* session : sessions) session->CheckActive();
    port.EndTick();
  }

  // A tick without a pass: each session reads alone.
  void Alone() {
    for (MonitoringSession* session : sessions) session->CheckActive();
  }

  // Sends what the session has queued and collects it at its client.
  void Drain(size_t index) {
    MonitoringSession* session = sessions[index];
    const int fd = clients[index]->Descriptor();
    char buffer[65536];
    // Every round moves up to a send's worth; a bounded number of rounds.
    for (int round = 0; round < 100000 && session->PendingClientOutput() != 0; ++round) {
      session->SendIncoming();
      for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        received[index].append(buffer, static_cast<size_t>(n));
    }
    for (int round = 0; round < 100; ++round) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      received[index].append(buffer, static_cast<size_t>(n));
    }
  }

  // The log data a client got, after the greeting and the three replies.
  std::string Received(size_t index) { return Data(received[index]); }

  static std::string Data(const std::string& frames) {
    Blowfish cipher;
    cipher.Init(Key);
    std::string bytes = frames, text;
    while (FrameCodec::TakeFrame(cipher, bytes, text,
                                 {FrameCodec::MaxDataFrameBody, size_t(1) << 30})) {
    }
    EXPECT_TRUE(bytes.empty()) << "an incomplete frame";
    const size_t start = text.find("+OK start transmitting");
    if (start == std::string::npos) return "<no start reply>";
    return text.substr(text.find("\r\n", start) + 2);
  }

  MonitoringPort port;
  std::vector<MonitoringSession*> sessions;  // owned by the port
  std::vector<std::unique_ptr<testsupport::FeedClient>> clients;
  std::vector<std::string> received = std::vector<std::string>(16);
  int numbers = 0;
};

void Append(const std::string& path, const std::string& text) {
  ASSERT_TRUE(testsupport::AppendFile(path, text)) << path;
}

TEST(TailPass, SessionsOnOneFileGetTheFramesOfASessionAlone) {
  testsupport::TempDirectory root;
  const std::string path = root.Path("feed.log");
  testsupport::WriteFile(path, "before the start\n");
  LogCapture log;
  Feed shared(root.Path());
  Feed alone(root.Path());
  constexpr int Viewers = 4;
  for (int i = 0; i < Viewers; ++i) shared.Follow("feed.log");
  alone.Follow("feed.log");

  // Each step changes the file, then every session gets its tick.
  struct Step {
    const char* what;
    std::string append;
    bool truncate;
    bool remove;
  };
  const std::vector<Step> steps = {
      {"first check: the transmission begins at the end", "", false, false},
      {"lines", "one\ntwo\n", false, false},
      {"a line without its end", "partial", false, false},
      {"its end, then a CR that ends the chunk", " done\nthree\r", false, false},
      {"the LF of that CR", "\nfour\n", false, false},
      {"a NUL drops the rest of its piece",
       std::string("five\0", 5) + std::string(993, 'h') + "\nsix\n", false, false},
      {"nothing new", "", false, false},
      {"truncated and written again", "fresh\n", true, false},
      {"removed", "", false, true},
      {"created again", "again\n", false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.remove) {
      ASSERT_EQ(std::remove(path.c_str()), 0);
    } else if (step.truncate) {
      testsupport::WriteFile(path, step.append);
    } else {
      Append(path, step.append);
    }
    shared.Pass();
    alone.Alone();
    // One lookup of the file and at most one frame built for all viewers.
    EXPECT_EQ(shared.port.GetTailPass().GetLookupCount(), 1u);
    EXPECT_LE(shared.port.GetTailPass().GetReadCount(), 1u);
    // A check outside the loop's tick makes a pass of its own.
    EXPECT_EQ(alone.port.GetTailPass().GetLookupCount(), 0u);
    for (MonitoringSession* session : shared.sessions) {
      EXPECT_EQ(session->GetClientOutput(), alone.sessions[0]->GetClientOutput());
      EXPECT_EQ(session->GetReadPosition(), alone.sessions[0]->GetReadPosition());
    }
  }
  EXPECT_EQ(Feed::Data(alone.sessions[0]->GetClientOutput()),
            "one\r\ntwo\r\npartial done\r\nthree\r\nfour\r\nfivesix\r\nfresh\r\nagain\r\n");
  // A missing file is still reported by every session, as alone.
  size_t reports = 0;
  for (size_t at = 0; (at = log.Text().find("an't stat file: " + path, at)) != std::string::npos;
       ++at)
    ++reports;
  EXPECT_EQ(reports, static_cast<size_t>(Viewers + 1));
}

// The frame a pass builds is one object in every viewer's queue, not a copy.
TEST(TailPass, ViewersHoldTheOneFrameThePassBuilt) {
  testsupport::TempDirectory root;
  const std::string path = root.Path("feed.log");
  testsupport::WriteFile(path, "");
  Feed feed(root.Path());
  constexpr size_t Viewers = 4;
  for (size_t i = 0; i < Viewers; ++i) feed.Follow("feed.log");
  feed.Pass();
  Append(path, std::string(5000, 'x') + "\n");
  feed.Pass();
  std::vector<const void*> frames;
  for (MonitoringSession* session : feed.sessions) {
    const FWOutputQueue& queue = session->GetClientQueue();
    std::vector<iovec> vectors(queue.BlockCount());
    ASSERT_EQ(queue.Gather(vectors.data(), vectors.size(), SIZE_MAX), vectors.size());
    // The replies before it are the session's own.
    ASSERT_GE(vectors.size(), 2u);
    frames.push_back(vectors.back().iov_base);
  }
  for (const void* frame : frames) EXPECT_EQ(frame, frames[0]);
  for (size_t i = 0; i < Viewers; ++i) {
    feed.Drain(i);
    EXPECT_EQ(feed.Received(i), std::string(5000, 'x') + "\r\n");
  }
}

FileId IdOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return FileId{status.st_dev, status.st_ino};
}

// Followed files stay open between checks, one descriptor per file however
// many sessions follow it, numbered above what select() watches; a rotated
// file is let go once read to its end, the last when the sessions stop.
TEST(TailPass, SessionsOfOneFileShareOneDescriptorAboveTheSelectSet) {
  testsupport::TempDirectory root;
  const std::string a = root.Path("a.log"), b = root.Path("b.log");
  testsupport::WriteFile(a, "a\n");
  testsupport::WriteFile(b, "b\n");
  Feed feed(root.Path());
  for (int i = 0; i < 3; ++i) feed.Follow("a.log");
  feed.Follow("b.log");
  feed.Pass();
  HeldFiles& held = feed.port.GetHeldFiles();
  EXPECT_EQ(held.Count(), 2u);
  const FileId first = IdOf(a);
  for (const std::string& path : {a, b}) {
    const std::shared_ptr<HeldFile> file = held.Find(IdOf(path));
    ASSERT_NE(file, nullptr) << path;
    EXPECT_GE(file->Descriptor(), FD_SETSIZE);
  }

  ASSERT_EQ(std::rename(a.c_str(), (a + ".1").c_str()), 0);
  Append(a + ".1", "late\n");
  testsupport::WriteFile(a, "new\n");
  feed.Pass();  // the rotated file read to its end
  EXPECT_NE(held.Find(first), nullptr);
  EXPECT_EQ(held.Count(), 2u);
  feed.Pass();  // the new file followed
  EXPECT_EQ(held.Find(first), nullptr);
  EXPECT_NE(held.Find(IdOf(a)), nullptr);
  EXPECT_EQ(held.Count(), 2u);
  for (size_t i = 0; i < 3; ++i) {
    feed.Drain(i);
    EXPECT_EQ(feed.Received(i), "late\r\nnew\r\n");
  }

  for (MonitoringSession* session : feed.sessions)
    session->QueueOutgoing(feed.clients[0]->Frame("stop\r\n"));
  EXPECT_EQ(held.Count(), 0u);
}

// The last block queued for a session: where its bytes lie.
const void* LastBlock(MonitoringSession* session) {
  const FWOutputQueue& queue = session->GetClientQueue();
  std::vector<iovec> vectors(queue.BlockCount());
  if (vectors.empty() || queue.Gather(vectors.data(), vectors.size(), SIZE_MAX) != vectors.size())
    return nullptr;
  return vectors.back().iov_base;
}

// A frame of log data, once sent, gives its memory to the next one: a busy
// feed does not fault in fresh pages every second.
TEST(TailPass, TheNextFrameIsBuiltWhereASentOneWas) {
  testsupport::TempDirectory root;
  const std::string path = root.Path("feed.log");
  testsupport::WriteFile(path, "");
  Feed feed(root.Path());
  feed.Follow("feed.log");
  feed.Pass();
  std::vector<const void*> frames;
  std::string appended;
  for (int check = 0; check < 3; ++check) {
    const std::string lines(20000, static_cast<char>('a' + check));
    Append(path, lines + "\n");
    appended += lines + "\n";
    feed.Pass();
    frames.push_back(LastBlock(feed.sessions[0]));
    feed.Drain(0);
  }
  EXPECT_EQ(feed.Received(0), FWStringUtils::Convert2Dos(appended));
  ASSERT_NE(frames[0], nullptr);
  EXPECT_EQ(frames[1], frames[0]);
  EXPECT_EQ(frames[2], frames[0]);
}

// Incompressible text, so a few MiB queue more than a session may hold.
std::string Noise(size_t size) {
  std::string text(size, ' ');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < size; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text[i] = (i % 100 == 99) ? '\n' : static_cast<char>('!' + (state >> 33) % 94);
  }
  return text;
}

TEST(TailPass, AStalledSessionHoldsNobodyBackAndCatchesUpOnItsOwn) {
  testsupport::TempDirectory root;
  const std::string path = root.Path("feed.log");
  testsupport::WriteFile(path, "");
  Feed feed(root.Path());
  for (int i = 0; i < 3; ++i) feed.Follow("feed.log");
  feed.Pass();  // the empty file: every session starts at 0

  const std::string burst = Noise(MonitoringBounds().maxQueuedOutput + (2 << 20));
  Append(path, burst);
  feed.Pass();
  ASSERT_GT(feed.sessions[2]->PendingClientOutput(), MonitoringBounds().maxQueuedOutput);
  feed.Drain(0);
  feed.Drain(1);  // the third client reads nothing

  Append(path, "while stalled\n");
  feed.Pass();
  EXPECT_EQ(feed.sessions[2]->GetReadPosition(), static_cast<int64_t>(burst.size()))
      << "a stalled session keeps its position";
  EXPECT_EQ(feed.sessions[0]->GetReadPosition(), static_cast<int64_t>(burst.size() + 14));
  EXPECT_EQ(feed.sessions[1]->GetReadPosition(), feed.sessions[0]->GetReadPosition());

  feed.Drain(0);
  feed.Drain(1);
  feed.Drain(2);
  Append(path, "after\n");
  feed.Pass();  // the third session now reads from further back, alone
  EXPECT_EQ(feed.port.GetTailPass().GetReadCount(), 2u);
  for (size_t i = 0; i < 3; ++i) feed.Drain(i);

  const std::string expected = FWStringUtils::Convert2Dos(burst + "while stalled\nafter\n");
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string got = feed.Received(i);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
  }
}

// The late session reaches the others' position with another CR state: the
// others sent the CR of a line end whose LF is still to come, it did not.
TEST(TailPass, ASessionThatStartsLaterGetsWhatFollowsItsStart) {
  testsupport::TempDirectory root;
  const std::string path = root.Path("feed.log");
  testsupport::WriteFile(path, "old\n");
  Feed feed(root.Path());
  feed.Follow("feed.log");
  feed.Follow("feed.log");
  feed.Pass();
  Append(path, "early\r");
  feed.Follow("feed.log");  // starts now: its first check begins at the end
  feed.Pass();
  Append(path, "\nlate\n");
  feed.Pass();
  EXPECT_EQ(feed.port.GetTailPass().GetReadCount(), 2u);
  EXPECT_EQ(Feed::Data(feed.sessions[0]->GetClientOutput()), "early\r\nlate\r\n");
  EXPECT_EQ(Feed::Data(feed.sessions[1]->GetClientOutput()), "early\r\nlate\r\n");
  EXPECT_EQ(Feed::Data(feed.sessions[2]->GetClientOutput()), "\r\nlate\r\n");
}

// Through the select loop of the real daemon: every viewer of one file gets
// every appended byte.
TEST(TailPass, ViewersOfTheDaemonGetEveryByte) {
  testsupport::TempDirectory dir;
  mkdir(dir.Path("logs").c_str(), 0755);
  const std::string path = dir.Path("logs/feed.log");
  testsupport::WriteFile(path, "", 0644);
  const int port = testsupport::FreeLoopbackPort();
  testsupport::WriteFile(dir.Path("Velstra.cf"),
                         testsupport::ConfigurationText(
                             {testsupport::LoopbackPort(port, dir.Path("logs"), Password, Key)}),
                         0600);
  testsupport::Daemon daemon(dir.Path());
  ASSERT_TRUE(daemon.StartListening(VELSTRAD_PATH));

  constexpr int Viewers = 3;
  std::vector<std::unique_ptr<testsupport::FeedClient>> clients;
  std::string message;
  for (int i = 0; i < Viewers; ++i) {
    clients.emplace_back(new testsupport::FeedClient(Key));
    ASSERT_TRUE(clients.back()->Connect(port));
    ASSERT_TRUE(clients.back()->Read(message));  // the greeting
    for (const std::string& command :
         {std::string("user logwatcher\r\n"), "pass " + Password + "\r\n",
          std::string("start feed.log\r\n")}) {
      ASSERT_TRUE(clients.back()->Send(command));
      ASSERT_TRUE(clients.back()->Read(message));
      ASSERT_EQ(message.compare(0, 3, "+OK"), 0) << message;
    }
  }
  std::vector<testsupport::FeedClient*> viewers;
  for (auto& client : clients) viewers.push_back(client.get());
  ASSERT_TRUE(testsupport::FeedClient::SyncTails(viewers, path));
  // Lines over several checks, each appended once the viewers have the last.
  std::string appended;
  for (int step = 0; step < 3; ++step) {
    const std::string lines = "line " + std::to_string(step) + " of the feed\nand another\n";
    ASSERT_TRUE(testsupport::AppendFile(path, lines));
    appended += lines;
    const std::string expected = FWStringUtils::Convert2Dos(lines);
    for (auto& client : clients) {
      std::string got;
      while (got.size() < expected.size() && client->Read(message, std::chrono::seconds(5)))
        got += message;
      EXPECT_EQ(got, expected) << "step " << step;
    }
  }
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace

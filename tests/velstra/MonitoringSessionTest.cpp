#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "FWStringUtils.h"
#include "FWTestSupport.h"
#include "FeedClient.h"
#include "MonitoringPort.h"
#include "MonitoringSession.h"
#include "OEMText.h"

namespace {

const char Key[] = "session-test-key-0123456789-0123456789-01234567";

void Append(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  std::fclose(file);
}

void Write(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, text);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A monitoring port on a free loopback port, logging into a scratch file,
// with its DocumentRoot in a fresh directory.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : cipher() {
    cipher.Init(Key);
    port.SetIncomingServer("127.0.0.1");
    port.SetIncomingPort(std::to_string(velstra_test::FreeLoopbackPort()));
    port.SetDocumentRoot(root.Path());
    port.SetPassword("s3cret");
    port.SetCipherKey(Key);
  }

  // A client connected to the opened port and the session that accepted it.
  MonitoringSession* Connect(int receiveBuffer = 0) {
    port.Open();
    client = std::make_unique<velstra_test::FeedClient>(Key);
    EXPECT_TRUE(client->Connect(std::stoi(port.GetIncomingPort()), receiveBuffer));
    session = static_cast<MonitoringSession*>(port.SessionOpen(509));
    seen = 0;
    return session;
  }

  // The session handles the text as if it had arrived in one frame.
  void Command(const std::string& text) { session->QueueOutgoing(client->Frame(text)); }

  // The messages queued for the client since the last call.
  std::vector<std::string> Replies() {
    std::vector<std::string> messages;
    const std::string& output = session->GetClientOutput();
    while (output.size() - seen >= FrameCodec::HeaderSize) {
      const unsigned char* h = reinterpret_cast<const unsigned char*>(output.data() + seen);
      const size_t length =
          (size_t(h[4]) << 24) | (size_t(h[5]) << 16) | (size_t(h[6]) << 8) | h[7];
      const size_t size = FrameCodec::HeaderSize + (length + 7) / 8 * 8;
      std::string frame = output.substr(seen, size), text;
      seen += size;
      uint32_t bad = 0;
      FrameCodec::DecodeFrames(cipher, frame, text, 0xFFFFFFF8u, size_t(1) << 30, bad);
      messages.push_back(text);
    }
    return messages;
  }

  LogCapture log;
  testsupport::TempDirectory root;
  Blowfish cipher;
  MonitoringPort port;
  std::unique_ptr<velstra_test::FeedClient> client;
  MonitoringSession* session = nullptr;
  size_t seen = 0;
};

TEST_F(SessionTest, TailFollowsTheFile) {
  MonitoringSession tail(509, &port);
  const std::string path = root.Path("t.log");
  const std::string missing =
      "Session 509: Can't stat file: " + path + " (No such file or directory)";
  int64_t position = -1;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string sent;
    int64_t position;
    size_t missingLines;
  };
  const std::string nul = std::string("ab") + '\0' + "cd\n" + std::string(993, 'z') + "yyyyyyy\n";
  const Step steps[] = {
      {"a start begins at the end", [&] { Write(path, "old\n"); }, "", 4, 0},
      {"growth", [&] { Append(path, "one\ntwo\r\nthree"); }, "one\r\ntwo\r\nthree", 18, 0},
      {"unchanged", [] {}, "", 18, 0},
      {"the end of the incomplete line", [&] { Append(path, "\n"); }, "\r\n", 19, 0},
      {"a NUL drops the rest of its 999-byte piece", [&] { Append(path, nul); },
       "ab" + std::string("yyyyyyy\r\n"), 19 + 1007, 0},
      {"truncated to zero", [&] { Write(path, ""); }, "", 0, 0},
      {"lines written after the truncation", [&] { Write(path, "new1\nnew2\n"); },
       "new1\r\nnew2\r\n", 10, 0},
      {"replaced by a shorter file", [&] { Write(path, "short\n"); }, "short\r\n", 6, 0},
      {"replaced by a longer file", [&] { Write(path, "0123456789ab\n"); }, "6789ab\r\n", 13, 0},
      {"removed", [&] { std::remove(path.c_str()); }, "", 0, 1},
      {"still missing", [] {}, "", 0, 2},
      {"recreated", [&] { Write(path, "back\n"); }, "back\r\n", 5, 2},
      {"an empty file at a start",
       [&] {
         Write(path, "");
         position = -1;
       },
       "", 0, 2},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(tail.Tail(path, position), step.sent) << step.what;
    EXPECT_EQ(position, step.position) << step.what;
    EXPECT_EQ(Count(log.Text(), missing), step.missingLines) << step.what;
  }

  if (geteuid() != 0) {  // the superuser reads every file
    Write(path, "locked\n");
    chmod(path.c_str(), 0);
    EXPECT_EQ(tail.Tail(path, position), "");
    EXPECT_EQ(position, 0);
    EXPECT_NE(log.Text().find("Session 509: Can't read file: " + path + " ("), std::string::npos);
  }
}

// One check reads at most MaxReadPerCheck; the next goes on from there, and a
// CR LF cut by that limit stays CR LF.
TEST_F(SessionTest, TailReadsABoundedAmountPerCheck) {
  MonitoringSession tail(509, &port);
  const std::string path = root.Path("big.log");
  const int64_t limit = MonitoringSession::MaxReadPerCheck;
  const std::string content =
      std::string(static_cast<size_t>(limit) - 1, 'a') + "\r\nb\n" + std::string(1000, 'c');
  Write(path, content);
  int64_t position = 0;
  const std::string first = tail.Tail(path, position);
  EXPECT_EQ(position, limit);
  EXPECT_EQ(first.size(), static_cast<size_t>(limit));
  const std::string second = tail.Tail(path, position);
  EXPECT_EQ(position, static_cast<int64_t>(content.size()));
  EXPECT_EQ(second, "\nb\r\n" + std::string(1000, 'c'));
  EXPECT_TRUE(first + second == FWStringUtils::Convert2Dos(content));
}

TEST_F(SessionTest, TailFollowsFilesOfSeveralGigabytes) {
  MonitoringSession tail(509, &port);
  for (const int64_t size : {int64_t(3) << 30, (int64_t(1) << 32) + 100}) {
    const std::string path = root.Path("huge.log");
    std::remove(path.c_str());
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);  // sparse: no disk space is used
    close(fd);
    int64_t position = -1;
    EXPECT_EQ(tail.Tail(path, position), "");
    EXPECT_EQ(position, size);
    Append(path, "beyond\n");
    EXPECT_EQ(tail.Tail(path, position), "beyond\r\n") << size;
    EXPECT_EQ(position, size + 7);
    std::remove(path.c_str());
  }
}

TEST_F(SessionTest, CatalogueNamesAreRelativeWhateverTheRootLooksLike) {
  Write(root.Path("b.log"), "");
  Write(root.Path("a.log"), "");
  Write(root.Path("c.txt"), "");
  ASSERT_EQ(mkdir(root.Path("www").c_str(), 0700), 0);
  Write(root.Path("www/access.log"), "");
  const std::list<std::string> expected = {"a.log", "b.log", "www/access.log"};
  for (const std::string& documentRoot : {root.Path(), root.Path() + "/"}) {
    port.SetDocumentRoot(documentRoot);
    Connect();
    Command("user logwatcher\r\npass s3cret\r\n");
    EXPECT_EQ(session->GetCatalogue(), expected) << documentRoot;
    port.Close();
  }

  port.SetDocumentRoot("");
  Connect();
  Command("user logwatcher\r\npass s3cret\r\n");
  EXPECT_TRUE(session->GetCatalogue().empty());
  EXPECT_NE(log.Text().find("Session 509: Can't open directory:  ("), std::string::npos);
}

// A client that stops reading while its file grows: the check reads nothing
// while the queued output is above its bound, and once the client reads
// again it receives every byte in order.
TEST_F(SessionTest, QueuedOutputStaysBoundedWhileTheClientStopsReading) {
  const std::string path = root.Path("flood.log");
  Write(path, "");
  Connect(4096);
  ASSERT_NE(session, nullptr);
  // Non-blocking, so the test can send whenever it likes; a small send
  // buffer, so the kernel holds little of what the client does not read.
  const int socket = session->GetClientSocket();
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  const int small = 64 * 1024;
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  Command("user logwatcher\r\npass s3cret\r\nstart flood.log\r\n");
  const std::string documentRoot = port.GetDocumentRoot();
  EXPECT_EQ(Replies(),
            (std::vector<std::string>{
                std::string(OEMText::GetInstance().FullName) + " Monitoring Service Ready.\r\n",
                "+OK\r\n", "+OK Login successful\r\n",
                "+OK start transmitting " + documentRoot + "/flood.log\r\n"}));
  auto pump = [&] {
    while (!session->GetClientOutput().empty() && session->SendIncoming() > 0) {
    }
  };
  pump();
  std::string message;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->Read(message));
  session->CheckActive();
  EXPECT_EQ(session->GetReadPosition(), 0);

  // The first growth is read and queued beyond the bound; while it waits,
  // every later check leaves the file where it was.
  const size_t chunkSize = 6 << 20;
  std::string appended;
  size_t largest = 0;
  int64_t held = 0;
  size_t queued = 0;
  for (uint32_t round = 0; round < 5; ++round) {
    const std::string chunk = testsupport::LogNoise(chunkSize, round);
    Append(path, chunk);
    appended += chunk;
    session->CheckActive();
    largest = std::max(largest, session->GetClientOutput().size());
    pump();
    if (round == 0) {
      held = session->GetReadPosition();
      queued = session->GetClientOutput().size();
      EXPECT_EQ(held, static_cast<int64_t>(chunkSize));
      EXPECT_GT(queued, MonitoringSession::MaxQueuedOutput);
    } else {
      EXPECT_EQ(session->GetReadPosition(), held) << round;
      EXPECT_LE(session->GetClientOutput().size(), queued) << round;
    }
    EXPECT_FALSE(session->ReadyToReceiveIncoming()) << round;
  }
  // At most the bound and one check's frame: incompressible data, one LF in
  // 254 bytes turned into CR LF, and the codec's few bytes per block.
  EXPECT_LE(largest, MonitoringSession::MaxQueuedOutput + MonitoringSession::MaxReadPerCheck +
                         MonitoringSession::MaxReadPerCheck / 64);

  // The client reads again, on a thread of its own, while the loop's part
  // (send when writable, check) runs here.
  const std::string expected = FWStringUtils::Convert2Dos(appended);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::thread reader([&] {
    std::string piece;
    while (received.size() < expected.size() && std::chrono::steady_clock::now() < deadline)
      if (client->Read(piece, std::chrono::milliseconds(100))) received += piece;
  });
  while (session->GetReadPosition() < static_cast<int64_t>(appended.size()) ||
         !session->GetClientOutput().empty()) {
    if (std::chrono::steady_clock::now() > deadline) break;
    pollfd writable{socket, POLLOUT, 0};
    if (poll(&writable, 1, 10) == 1) pump();
    session->CheckActive();
  }
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_EQ(session->GetReadPosition(), static_cast<int64_t>(appended.size()));
}

// A burst of "list" commands would queue the catalogue again and again; the
// commands wait while the queued output is above its bound, and every one is
// answered once the client reads.
TEST_F(SessionTest, CommandsWaitWhileQueuedOutputIsAboveItsBound) {
  for (int i = 0; i < 100; ++i) Write(root.Path("f" + std::to_string(1000 + i) + ".log"), "");
  Connect();
  ASSERT_NE(session, nullptr);
  const int socket = session->GetClientSocket();
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  Command("user logwatcher\r\npass s3cret\r\n");
  const int lists = 2000;  // about 7 MiB of replies at once without the bound
  std::string burst;
  for (int i = 0; i < lists; ++i) burst += "list\r\n";
  Command(burst);
  EXPECT_LE(session->GetClientOutput().size(), MonitoringSession::MaxQueuedOutput + 8192);
  EXPECT_FALSE(session->ReadyToReceiveIncoming());

  size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string message;
  while (answered < static_cast<size_t>(lists) + 2 && std::chrono::steady_clock::now() < deadline) {
    while (!session->GetClientOutput().empty() && session->SendIncoming() > 0) {
    }
    while (client->Read(message, std::chrono::milliseconds(50)))
      if (message.compare(0, 3, "+OK") == 0) ++answered;
    // The loop's passes: each takes up a share of the waiting commands.
    while (session->HeldInputDue() <= std::chrono::steady_clock::now()) session->ResumeIncoming();
  }
  // The login's two replies, then one "+OK" per list.
  EXPECT_EQ(answered, static_cast<size_t>(lists) + 2);
}

// A session opened outward: the peer's greeting and status lines are dropped,
// data lines collected until the owner takes them.
TEST_F(SessionTest, ClientModeCollectsDataLines) {
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
  port.SetOutgoingServer("127.0.0.1");
  port.SetOutgoingPort(std::to_string(ntohs(address.sin_port)));
  velstra_test::FeedClient peer(Key);

  MonitoringSession outward(508, &port);
  outward.Open(0);
  ASSERT_TRUE(outward.IsOpen());
  EXPECT_NE(outward.GetServerSocket(), 0);
  EXPECT_EQ(outward.GetClientModeState(), MonitoringSession::ClientModeAwaitGreeting);
  EXPECT_EQ(outward.GetProtocolState(), MonitoringSession::StateNone);

  outward.SendCommand("user logwatcher\r\n");
  std::string sent = outward.GetServerOutput(), text;
  uint32_t bad = 0;
  FrameCodec::DecodeFrames(cipher, sent, text, 1024, 1024, bad);
  EXPECT_EQ(text, "user logwatcher\r\n");

  outward.QueueIncoming(peer.Frame("velstrad Monitoring Service Ready.\r\n"), false);
  EXPECT_EQ(outward.GetClientModeState(), MonitoringSession::ClientModeReady);
  outward.QueueIncoming(
      peer.Frame("+OK start transmitting x\r\nline one\r\npart") + peer.Frame("ial\r\n-ERR no\r\n"),
      false);
  EXPECT_EQ(outward.GetReceivedData(), "line one\r\npartial\r\n");
  outward.ClearData();
  EXPECT_EQ(outward.GetReceivedData(), "");

  // Received data waiting above its bound stops the reading until taken.
  std::string lines;
  while (lines.size() <= MonitoringSession::MaxReceivedData)
    lines += std::string(998, 'd') + "\r\n";
  outward.QueueIncoming(peer.Frame(lines), false);
  EXPECT_FALSE(outward.ReadyToReceiveOutgoing());
  outward.ClearData();
  EXPECT_TRUE(outward.ReadyToReceiveOutgoing());

  // Data without a CR LF: up to the bound it waits, one byte more closes.
  outward.QueueIncoming(peer.Frame(std::string(MonitoringSession::MaxDataLine, 'y')), false);
  EXPECT_TRUE(outward.IsOpen());
  outward.QueueIncoming(peer.Frame("y"), false);
  EXPECT_FALSE(outward.IsOpen());
  EXPECT_NE(log.Text().find("Session 508: Line longer than 33554432 bytes"), std::string::npos);
  outward.SendCommand("quit\r\n");
  EXPECT_EQ(outward.GetServerOutput(), "");
  close(server);
}

}  // namespace

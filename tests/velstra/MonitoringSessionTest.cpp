#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "FWStringUtils.h"
#include "FWTestSupport.h"
#include "FeedClient.h"
#include "Loopback.h"
#include "MonitoringPort.h"
#include "MonitoringSession.h"
#include "OEMText.h"

namespace {

using testsupport::LogCapture;

using namespace std::chrono_literals;

const char Key[] = "session-test-key-0123456789-0123456789-01234567";

void Append(const std::string& path, const std::string& text) {
  ASSERT_TRUE(testsupport::AppendFile(path, text)) << path;
}

void Write(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, text);
}

// A monitoring port on a free loopback port, logging into a scratch file,
// with its DocumentRoot in a fresh directory.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : cipher() {
    cipher.Init(Key);
    port.SetIncomingServer("127.0.0.1");
    port.SetIncomingPort(std::to_string(testsupport::FreeLoopbackPort()));
    port.SetDocumentRoot(root.Path());
    port.SetPassword("s3cret");
    port.SetCipherKey(Key);
    port.SetProduct(OEMText::GetInstance());
  }

  // A client connected to the opened port and the session that accepted it.
  MonitoringSession* Connect(int receiveBuffer = 0) {
    port.Open();
    client = std::make_unique<testsupport::FeedClient>(Key);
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
    for (;;) {
      const std::string_view rest = std::string_view(output).substr(seen);
      const size_t size = FrameCodec::FrameSize(rest, FrameCodec::MaxDataFrameBody);
      if (size == 0 || rest.size() < size) break;
      std::string text;
      FrameCodec::DecodeFrame(cipher, rest.substr(0, size), text, FrameCodec::MaxDataText);
      seen += size;
      messages.push_back(text);
    }
    return messages;
  }

  LogCapture log;
  testsupport::TempDirectory root;
  Blowfish cipher;
  MonitoringPort port;
  std::unique_ptr<testsupport::FeedClient> client;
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
      {"rewritten shorter", [&] { Write(path, "short\n"); }, "short\r\n", 6, 0},
      // The same file rewritten longer cannot be told from one that grew.
      {"rewritten longer", [&] { Write(path, "0123456789ab\n"); }, "6789ab\r\n", 13, 0},
      {"renamed, and a longer file created",
       [&] {
         ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
         Write(path, "a new file, longer than the old\n");
       },
       "a new file, longer than the old\r\n", 32, 0},
      {"renamed away and back, grown meanwhile",
       [&] {
         ASSERT_EQ(std::rename(path.c_str(), (path + ".2").c_str()), 0);
         Append(path + ".2", "while away\n");
         ASSERT_EQ(std::rename((path + ".2").c_str(), path.c_str()), 0);
       },
       "while away\r\n", 43, 0},
      // The removed file stays open: what its writer still appends is sent.
      {"removed", [&] { std::remove(path.c_str()); }, "", 43, 1},
      {"still missing", [] {}, "", 43, 2},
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
    EXPECT_EQ(testsupport::CountOf(log.Text(), missing), step.missingLines) << step.what;
  }

  if (geteuid() != 0) {  // the superuser reads every file
    std::remove(path.c_str());
    Write(path, "locked\n");
    chmod(path.c_str(), 0);
    EXPECT_EQ(tail.Tail(path, position), "");
    EXPECT_EQ(position, 0);
    EXPECT_NE(log.Text().find("Session 509: Can't read file: " + path + " ("), std::string::npos);
  }
}

// What a check reads, decided from the status of the file at the path and
// of the file the tail followed before.
TEST(TailPlan, FollowsTheFileAndDrainsARotatedOne) {
  using Plan = MonitoringSession::ReadPlan;
  const int64_t max = MonitoringSession::MaxReadPerCheck;
  const FileId a{1, 10}, b{1, 11};
  const auto at = [](FileId id, int64_t size) {
    TailPass::FileStatus s;
    s.id = id;
    s.size = size;
    return s;
  };
  TailPass::FileStatus missing;
  missing.error = ENOENT;
  TailPass::FileStatus fifo = at(b, 0);
  fifo.regular = false;
  // position, CR, known id (or none), held size (or -1: not held), wait over
  const auto followed = [&](int64_t position, const FileId* id, int64_t heldSize = -1,
                            bool waitOver = false) {
    MonitoringSession::Followed f;
    f.position = position;
    f.lastSentCR = true;
    f.known = id != nullptr;
    if (id != nullptr) f.id = *id;
    f.held = heldSize >= 0;
    f.heldSize = heldSize;
    f.rotating = waitOver;
    f.waitOver = waitOver;
    return f;
  };
  struct Row {
    const char* what;
    TailPass::FileStatus path;
    MonitoringSession::Followed followed;
    Plan::Step step;
    Plan::Source source;
    int64_t start, end;
    bool lastSentCR, follow, release;
    int64_t skipped;
    bool rotating;
  };
  const Row rows[] = {
      {"a start: the end", at(a, 50), followed(-1, nullptr), Plan::MarkEnd, Plan::Path, 50, 50,
       false, true, false, 0, false},
      {"a start, empty", at(a, 0), followed(-1, nullptr), Plan::Empty, Plan::Path, 0, 0, false,
       true, false, 0, false},
      {"a start, no file", missing, followed(-1, nullptr), Plan::NoFile, Plan::Path, 0, 0, false,
       false, false, 0, false},
      {"grown", at(a, 80), followed(50, &a, 80), Plan::ReadRange, Plan::Held, 50, 80, true, false,
       false, 0, false},
      {"grown beyond one check's read", at(a, 50 + max + 9), followed(50, &a, 50 + max + 9),
       Plan::ReadRange, Plan::Held, 50, 50 + max, true, false, false, 0, false},
      {"unchanged", at(a, 50), followed(50, &a, 50), Plan::Unchanged, Plan::Held, 0, 0, false,
       false, false, 0, false},
      {"truncated", at(a, 20), followed(50, &a, 20), Plan::ReadRange, Plan::Held, 0, 20, false,
       false, false, 0, false},
      {"truncated to nothing", at(a, 0), followed(50, &a, 0), Plan::Empty, Plan::Held, 0, 0, false,
       false, false, 0, false},
      {"rotated: the old file first", at(b, 900), followed(50, &a, 80), Plan::ReadRange, Plan::Held,
       50, 80, true, false, false, 0, true},
      {"rotated, the old one drained: the new from its start", at(b, 900), followed(80, &a, 80),
       Plan::ReadRange, Plan::Path, 0, 900, false, true, true, 0, false},
      {"rotated to an empty file: the old one waited for", at(b, 0), followed(80, &a, 80),
       Plan::Unchanged, Plan::Held, 0, 0, false, false, false, 0, true},
      {"rotated to an empty file, the wait over", at(b, 0), followed(80, &a, 80, true), Plan::Empty,
       Plan::Path, 0, 0, false, true, true, 0, false},
      {"the wait over with more left than a check reads", at(b, 5),
       followed(80, &a, 80 + max + 7, true), Plan::ReadRange, Plan::Held, 80, 80 + max, true, false,
       true, 7, false},
      {"gone: the held file drained", missing, followed(50, &a, 80), Plan::ReadRange, Plan::Held,
       50, 80, true, false, false, 0, true},
      {"gone, drained", missing, followed(80, &a, 80), Plan::Unchanged, Plan::Held, 0, 0, false,
       false, false, 0, true},
      {"gone, drained, the wait over", missing, followed(80, &a, 80, true), Plan::Unchanged,
       Plan::Held, 0, 0, false, false, true, 0, false},
      {"a FIFO in its place", fifo, followed(80, &a, 80), Plan::Unchanged, Plan::Held, 0, 0, false,
       false, false, 0, true},
      {"back again, grown", at(a, 95), followed(80, &a, 95), Plan::ReadRange, Plan::Held, 80, 95,
       true, false, false, 0, false},
      {"nothing held: another file from its start", at(b, 30), followed(80, &a), Plan::ReadRange,
       Plan::Path, 0, 30, false, true, false, 0, false},
      {"nothing held: the same file grown", at(a, 90), followed(80, &a), Plan::ReadRange,
       Plan::Path, 80, 90, true, false, false, 0, false},
      {"nothing held, gone", missing, followed(80, &a), Plan::NoFile, Plan::Path, 0, 0, false,
       false, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Plan plan = MonitoringSession::PlanRead(row.path, row.followed);
    EXPECT_EQ(plan.step, row.step);
    EXPECT_EQ(plan.source, row.source);
    if (row.step == Plan::ReadRange || row.step == Plan::MarkEnd) {
      EXPECT_EQ(plan.range.start, row.start);
      EXPECT_EQ(plan.range.end, row.end);
      EXPECT_EQ(plan.range.lastSentCR, row.lastSentCR);
    }
    EXPECT_EQ(plan.follow, row.follow);
    EXPECT_EQ(plan.release, row.release);
    EXPECT_EQ(plan.skipped, row.skipped);
    EXPECT_EQ(plan.rotating, row.rotating);
    EXPECT_EQ(plan.error, row.path.error);
  }
}

// A rotated file is read for RotateWait after the rotation; what it still
// holds then beyond one check's read is skipped, and the line saying so is
// logged once. Then the new file is read from its start.
TEST_F(SessionTest, WhatARotatedFileHoldsPastTheWaitIsSkippedAndLogged) {
  MonitoringSession tail(509, &port);
  const std::string path = root.Path("t.log");
  Write(path, "old\n");
  int64_t position = -1;
  EXPECT_EQ(tail.Tail(path, position), "");
  ASSERT_TRUE(tail.IsHoldingFile());
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  Write(path, "new\n");
  // The writer left three checks' worth behind (a hole: NULs, no text).
  const int64_t max = MonitoringSession::MaxReadPerCheck;
  ASSERT_EQ(truncate((path + ".1").c_str(), 4 + 3 * max), 0);
  EXPECT_EQ(tail.Tail(path, position), "");
  // The wait runs from this check, which found the rotation.
  const auto rotated = std::chrono::steady_clock::now();
  EXPECT_EQ(position, 4 + max);
  const std::string skipped = FWStringUtils::Printf(
      "Session 509: %lld bytes of %s were rotated away before they could be read",
      static_cast<long long>(max), path.c_str());
  EXPECT_EQ(testsupport::CountOf(log.Text(), skipped), 0u);

  ASSERT_TRUE(testsupport::WaitUntil(10s, [&] {
    return std::chrono::steady_clock::now() - rotated > MonitoringSession::RotateWait;
  }));
  EXPECT_EQ(tail.Tail(path, position), "");
  EXPECT_EQ(testsupport::CountOf(log.Text(), skipped), 1u) << log.Text();
  EXPECT_FALSE(tail.IsHoldingFile());
  EXPECT_EQ(tail.Tail(path, position), "new\r\n");
  EXPECT_EQ(testsupport::CountOf(log.Text(), skipped), 1u);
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
    while (session->PendingClientOutput() != 0 && session->SendIncoming() > 0) {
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
    largest = std::max(largest, session->PendingClientOutput());
    pump();
    if (round == 0) {
      held = session->GetReadPosition();
      queued = session->PendingClientOutput();
      EXPECT_EQ(held, static_cast<int64_t>(chunkSize));
      EXPECT_GT(queued, port.Bounds().maxQueuedOutput);
    } else {
      EXPECT_EQ(session->GetReadPosition(), held) << round;
      EXPECT_LE(session->PendingClientOutput(), queued) << round;
    }
    EXPECT_FALSE(session->ReadyToReceiveIncoming()) << round;
  }
  // At most the bound and one check's frame: incompressible data, one LF in
  // 254 bytes turned into CR LF, and the codec's few bytes per block.
  EXPECT_LE(largest, port.Bounds().maxQueuedOutput + MonitoringSession::MaxReadPerCheck +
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
         session->PendingClientOutput() != 0) {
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
  EXPECT_LE(session->PendingClientOutput(), port.Bounds().maxQueuedOutput + 8192);
  EXPECT_FALSE(session->ReadyToReceiveIncoming());

  size_t answered = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string message;
  while (answered < static_cast<size_t>(lists) + 2 && std::chrono::steady_clock::now() < deadline) {
    while (session->PendingClientOutput() != 0 && session->SendIncoming() > 0) {
    }
    while (client->Read(message, std::chrono::milliseconds(50)))
      if (message.compare(0, 3, "+OK") == 0) ++answered;
    // The loop's passes: each takes up a share of the waiting commands.
    while (session->HeldInputDue() <= std::chrono::steady_clock::now()) session->ResumeIncoming();
  }
  // The login's two replies, then one "+OK" per list.
  EXPECT_EQ(answered, static_cast<size_t>(lists) + 2);
}

// A list is answered a share per pass and only while the client has read
// what it was sent, each entry still a frame of its own and in order, and a
// command after it waits for its "+OK".
TEST_F(SessionTest, AListIsAnsweredAShareAPassWhileTheClientReads) {
  const int files = 2500;
  for (int i = 0; i < files; ++i) Write(root.Path("f" + std::to_string(10000 + i) + ".log"), "");
  port.Bounds().listEntriesPerPass = 1000;
  Connect();
  ASSERT_NE(session, nullptr);
  Command("user logwatcher\r\npass s3cret\r\n");
  Replies();
  const std::list<std::string> names = session->GetCatalogue();
  ASSERT_EQ(names.size(), static_cast<size_t>(files));

  Command("list\r\nstop\r\n");
  std::vector<std::string> got = Replies();
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_FALSE(session->ReadyToReceiveIncoming()) << "the stop waits in the session";
  int passes = 1;
  while (session->HeldInputDue() <= std::chrono::steady_clock::now() && passes < 10) {
    session->ResumeIncoming();
    const std::vector<std::string> more = Replies();
    EXPECT_LE(more.size(), 1002u);
    got.insert(got.end(), more.begin(), more.end());
    ++passes;
  }
  EXPECT_EQ(passes, 3);
  std::vector<std::string> want;
  for (const std::string& name : names) want.push_back(name + "\r\n");
  want.push_back("+OK\r\n");
  want.push_back("+OK logfile transmission stopped\r\n");
  EXPECT_EQ(got, want);

  // Above the output bound nothing more is framed until the client reads.
  const int socket = session->GetClientSocket();
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
  std::string message;
  while (message != "+OK logfile transmission stopped\r\n") {
    while (session->PendingClientOutput() != 0 && session->SendIncoming() > 0) {
    }
    ASSERT_TRUE(client->Read(message));
  }
  ASSERT_EQ(session->PendingClientOutput(), 0u);
  port.Bounds().maxQueuedOutput = 4096;
  Command("list\r\n");
  const size_t queued = session->PendingClientOutput();
  EXPECT_GT(queued, 4096u);
  EXPECT_LT(queued, 4096u + 1024);
  EXPECT_EQ(session->HeldInputDue(), ProxySession::Never());
  session->ResumeIncoming();
  EXPECT_EQ(session->PendingClientOutput(), queued);
  size_t entries = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (message != "+OK\r\n" && std::chrono::steady_clock::now() < deadline) {
    while (session->PendingClientOutput() != 0 && session->SendIncoming() > 0) {
    }
    while (message != "+OK\r\n" && client->Read(message, 20ms)) entries += message != "+OK\r\n";
    while (session->HeldInputDue() <= std::chrono::steady_clock::now()) session->ResumeIncoming();
    EXPECT_LT(session->PendingClientOutput(), 4096u + 1024);
  }
  EXPECT_EQ(message, "+OK\r\n");
  EXPECT_EQ(entries, names.size());
}

// A session opened outward: the peer's greeting and status lines are dropped,
// data lines collected until the owner takes them.
TEST_F(SessionTest, ClientModeCollectsDataLines) {
  testsupport::LoopbackListener server(0);
  ASSERT_TRUE(server.Listening());
  port.SetOutgoingServer("127.0.0.1");
  port.SetOutgoingPort(std::to_string(server.Port()));
  testsupport::FeedClient peer(Key);

  MonitoringSession outward(508, &port);
  outward.Open(0);
  ASSERT_TRUE(outward.IsOpen());
  EXPECT_NE(outward.GetServerSocket(), 0);
  EXPECT_EQ(outward.GetClientModeState(), MonitoringSession::ClientModeAwaitGreeting);
  EXPECT_EQ(outward.GetProtocolState(), MonitoringSession::StateNone);

  outward.SendCommand("user logwatcher\r\n");
  std::string sent = outward.GetServerOutput(), text;
  EXPECT_TRUE(FrameCodec::TakeFrame(cipher, sent, text, {1024, 1024}));
  EXPECT_EQ(text, "user logwatcher\r\n");
  EXPECT_TRUE(sent.empty());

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
}

// What a session that has not logged in may cost: a wrong password is
// logged and holds the next command for the delay; replies before login are
// bounded; so is the time to log in.
TEST_F(SessionTest, AWrongPasswordIsLoggedAndHoldsTheNextCommandForTheDelay) {
  Connect();
  ASSERT_NE(session, nullptr);
  Replies();
  Command("user logwatcher\r\npass nope\r\nuser logwatcher\r\n");
  const auto failed = std::chrono::steady_clock::now();
  EXPECT_EQ(Replies(),
            (std::vector<std::string>{"+OK\r\n", "-ERR Login failed (invalid password)\r\n"}));
  EXPECT_EQ(testsupport::CountOf(log.Text(),
                                 "Session 509: Login failed for user logwatcher from 127.0.0.1\n"),
            1u);
  EXPECT_EQ(log.Text().find("nope"), std::string::npos) << "the secret tried is never logged";
  // The command waits in the session, which reads nothing meanwhile.
  EXPECT_FALSE(session->ReadyToReceiveIncoming());
  EXPECT_GE(session->HeldInputDue(), failed + port.Bounds().failedLoginDelay - 50ms);
  session->ResumeIncoming();
  EXPECT_TRUE(Replies().empty());
  ASSERT_TRUE(testsupport::WaitUntil(
      3s, [&] { return session->HeldInputDue() <= std::chrono::steady_clock::now(); }));
  session->ResumeIncoming();
  EXPECT_EQ(Replies(), std::vector<std::string>{"+OK\r\n"});
  EXPECT_GE(std::chrono::steady_clock::now() - failed, port.Bounds().failedLoginDelay);
  EXPECT_TRUE(session->ReadyToReceiveIncoming());
  EXPECT_TRUE(session->IsAwaitingLogin());
  Command("pass s3cret\r\n");
  EXPECT_EQ(Replies(), std::vector<std::string>{"+OK Login successful\r\n"});
  EXPECT_FALSE(session->IsAwaitingLogin());
}

// Lines are counted whether they get a reply or not.
TEST_F(SessionTest, TwentyLinesBeforeLoginEndTheSession) {
  struct Row {
    const char* what;
    std::string line, reply;
    size_t replies;
  };
  const Row rows[] = {
      {"empty lines", "\r\n", "-ERR invalid command\r\n", 20},
      {"the right user again and again", "user logwatcher\r\n", "+OK\r\n", 20},
      {"quit again and again", "quit\r\n", "+OK closing connection\r\n", 20},
      {"bare user lines, never answered", "user\r\n", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before =
        testsupport::CountOf(log.Text(), "20 lines before login - closing session");
    port.Bounds().endedBeforeLoginHold = 100ms;
    Connect();
    ASSERT_NE(session, nullptr);
    Replies();
    // As many as one command frame holds.
    std::string flood;
    while (flood.size() + row.line.size() <= MonitoringSession::MaxCommandText) flood += row.line;
    Command(flood);
    EXPECT_EQ(Replies(), std::vector<std::string>(row.replies, row.reply));
    EXPECT_EQ(
        testsupport::CountOf(log.Text(), "Session 509: 20 lines before login - closing session\n"),
        before + 1);
    // Held open a while, unread, so that coming back at once buys nothing.
    EXPECT_FALSE(session->Finished());
    EXPECT_FALSE(session->ReadyToReceiveIncoming());
    EXPECT_EQ(session->HeldInputDue(), ProxySession::Never());
    Command("quit\r\n");
    EXPECT_TRUE(Replies().empty()) << "nothing more is handled";
    EXPECT_TRUE(testsupport::WaitUntil(2s, [&] { return session->Finished(); }));
    port.Close();
  }
}

// Eight connections of one address pipeline wrong passwords, the bounds
// shrunk to milliseconds: the address's checks keep the pace the bounds
// name however many connections guess, and a ninth connection with the
// right password gets its turn behind those already waiting.
TEST_F(SessionTest, GuessingOverManyConnectionsKeepsTheAddressPaceAndTheRightPasswordGetsIn) {
  MonitoringBounds& bounds = port.Bounds();
  bounds.freeFailures = 2;
  bounds.firstCheckDelay = 20ms;
  bounds.maxCheckDelay = 40ms;
  bounds.failedLoginDelay = 0ms;
  bounds.maxLoginFailures = 100000;
  bounds.maxLinesBeforeLogin = 100000;
  port.Open();
  struct Peer {
    std::unique_ptr<testsupport::FeedClient> client;
    MonitoringSession* session;
  };
  std::vector<Peer> peers;
  const auto join = [&](const std::string& text) {
    Peer peer{std::make_unique<testsupport::FeedClient>(Key), nullptr};
    EXPECT_TRUE(peer.client->Connect(std::stoi(port.GetIncomingPort())));
    peer.session =
        static_cast<MonitoringSession*>(port.SessionOpen(500 + static_cast<int>(peers.size())));
    peer.session->QueueOutgoing(peer.client->Frame(text));
    peers.push_back(std::move(peer));
  };
  std::string guesses = "user logwatcher\r\n";
  for (int i = 0; i < 200; ++i) guesses += "pass wrong\r\n";
  for (int i = 0; i < 8; ++i) join(guesses);
  // The loop's part: every connection whose held input is due gets a pass.
  const auto serve = [&] {
    for (Peer& peer : peers)
      if (peer.session->IsOpen() &&
          peer.session->HeldInputDue() <= std::chrono::steady_clock::now())
        peer.session->ResumeIncoming();
  };
  const std::string failed = "Login failed for user logwatcher from 127.0.0.1\n";
  const auto start = std::chrono::steady_clock::now();
  const auto second = start + 1s;
  while (std::chrono::steady_clock::now() < second) {
    serve();
    std::this_thread::sleep_for(1ms);
  }
  const size_t checks = testsupport::CountOf(log.Text(), failed);
  // The free failures, the growing delays, then one per longest delay.
  const size_t most = bounds.freeFailures + 2 + static_cast<size_t>(1s / bounds.maxCheckDelay);
  EXPECT_LE(checks, most);
  EXPECT_GE(checks, most / 2) << "the checks stalled";
  EXPECT_EQ(testsupport::CountOf(log.Text(), "Slowing password checks from 127.0.0.1"), 1u);

  join("user logwatcher\r\npass s3cret\r\n");
  MonitoringSession* person = peers.back().session;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::WaitUntil(3s, [&] {
    serve();
    return person->IsLoggedIn();
  }));
  // Behind the eight that waited, at one check per longest delay.
  EXPECT_LE(std::chrono::steady_clock::now() - asked, 9 * bounds.maxCheckDelay + 200ms);
  for (Peer& peer : peers) EXPECT_TRUE(peer.session->IsOpen());
  port.Close();
}

TEST_F(SessionTest, ALoggedInSessionHandlesItsShareOfCommandsPerPass) {
  Connect();
  ASSERT_NE(session, nullptr);
  Command("user logwatcher\r\npass s3cret\r\n");
  Replies();
  std::string commands;
  for (int i = 0; i < 100; ++i) commands += "stop\r\n";
  Command(commands);
  size_t answered = Replies().size();
  EXPECT_EQ(answered, port.Bounds().maxCommandsPerPass);
  EXPECT_FALSE(session->ReadyToReceiveIncoming()) << "the rest waits in the session";
  int passes = 1;
  while (session->HeldInputDue() <= std::chrono::steady_clock::now() && passes < 10) {
    session->ResumeIncoming();
    const size_t more = Replies().size();
    EXPECT_LE(more, port.Bounds().maxCommandsPerPass);
    answered += more;
    ++passes;
  }
  EXPECT_EQ(answered, 100u);
  EXPECT_EQ(passes, 4);
  EXPECT_EQ(session->HeldInputDue(), ProxySession::Never());
  EXPECT_TRUE(session->ReadyToReceiveIncoming());
}

// A session opened as the port opens it, made older than it is.
class AgedSession : public MonitoringSession {
 public:
  using MonitoringSession::MonitoringSession;
  void Age(std::chrono::steady_clock::duration by) { openedAt -= by; }
};

TEST_F(SessionTest, TheLoginDeadlineClosesOnlySessionsThatHaveNotLoggedIn) {
  port.Open();
  for (const bool logIn : {false, true}) {
    SCOPED_TRACE(logIn ? "logged in" : "not logged in");
    testsupport::FeedClient peer(Key);
    ASSERT_TRUE(peer.Connect(std::stoi(port.GetIncomingPort())));
    AgedSession aged(509, &port);
    aged.Open(port.GetListenSocket());
    if (logIn) aged.QueueOutgoing(peer.Frame("user logwatcher\r\npass s3cret\r\n"));
    aged.Age(port.Bounds().loginDeadline - 1s);
    aged.CheckActive();
    EXPECT_TRUE(aged.IsOpen());
    aged.Age(1s);
    aged.CheckActive();
    EXPECT_EQ(aged.IsOpen(), logIn);
    EXPECT_EQ(testsupport::CountOf(log.Text(),
                                   "Session 509: Not logged in within 30 s - closing session\n"),
              1u);
  }
}

// Walks are counted by the one line each writes for a dangling link.
TEST_F(SessionTest, TheCatalogueIsWalkedAtLoginAndSharedWithinTheSecond) {
  Write(root.Path("a.log"), "");
  ASSERT_EQ(symlink("nowhere", root.Path("dangling.log").c_str()), 0);
  const std::string walked = "Can't stat file: " + root.Path("dangling.log");
  port.Open();
  const int number = std::stoi(port.GetIncomingPort());
  bool sameSecond = false;
  for (int attempt = 0; attempt < 3 && !sameSecond; ++attempt) {
    const size_t before = testsupport::CountOf(log.Text(), walked);
    testsupport::FeedClient first(Key), second(Key), third(Key);
    ASSERT_TRUE(first.Connect(number));
    ASSERT_TRUE(second.Connect(number));
    ASSERT_TRUE(third.Connect(number));
    std::unique_ptr<MonitoringSession> a(new MonitoringSession(509, &port));
    std::unique_ptr<MonitoringSession> b(new MonitoringSession(508, &port));
    std::unique_ptr<MonitoringSession> c(new MonitoringSession(507, &port));
    a->Open(port.GetListenSocket());
    b->Open(port.GetListenSocket());
    c->Open(port.GetListenSocket());
    // A client without the password costs no walk.
    a->QueueOutgoing(first.Frame("user logwatcher\r\n"));
    c->QueueOutgoing(third.Frame("user logwatcher\r\npass wrong\r\n"));
    EXPECT_TRUE(a->GetCatalogue().empty());
    EXPECT_TRUE(c->GetCatalogue().empty());
    EXPECT_EQ(testsupport::CountOf(log.Text(), walked), before);

    const time_t start = time(nullptr);
    b->QueueOutgoing(second.Frame("user logwatcher\r\npass s3cret\r\n"));
    const size_t afterFirstLogin = testsupport::CountOf(log.Text(), walked);
    EXPECT_EQ(afterFirstLogin, before + 1);
    EXPECT_EQ(b->GetCatalogue(), std::list<std::string>{"a.log"});
    // The walk's lines carry the prefix of the session whose login made it.
    EXPECT_NE(log.Text().find("Session 508: " + walked), std::string::npos);
    Write(root.Path("b.log"), "");
    a->QueueOutgoing(first.Frame("pass s3cret\r\n"));
    sameSecond = time(nullptr) == start;
    if (sameSecond) {
      EXPECT_EQ(testsupport::CountOf(log.Text(), walked), afterFirstLogin)
          << "walked again within the second";
      EXPECT_EQ(a->GetCatalogue(), std::list<std::string>{"a.log"});
    }
    std::remove(root.Path("b.log").c_str());
  }
  EXPECT_TRUE(sameSecond) << "no two logins within one second";
}

// The tail of a listed entry reads the file the catalogue found, or one it
// was rotated to inside the root's tree, and nothing else: an entry
// re-pointed outside, or replaced by a FIFO, is refused and logged and keeps
// its position; rotation and a link to a directory below the root go on.
TEST_F(SessionTest, TheTailReadsOnlyTheFileListed) {
  testsupport::TempDirectory outside;
  Write(outside.Path("secret"), "root:x:0:0\n");
  ASSERT_EQ(mkdir(root.Path("www").c_str(), 0700), 0);
  ASSERT_EQ(symlink("www", root.Path("linkdir").c_str()), 0);
  const std::string x = root.Path("x.log");
  Write(x, "");
  Write(root.Path("www/y.log"), "");
  Connect();
  ASSERT_NE(session, nullptr);
  Command("user logwatcher\r\npass s3cret\r\nstart x.log\r\n");
  Replies();
  session->CheckActive();
  char* resolved = realpath(x.c_str(), nullptr);
  const std::string listed = resolved;
  std::free(resolved);
  resolved = realpath(outside.Path("secret").c_str(), nullptr);
  const std::string secret = resolved;
  std::free(resolved);
  const std::string repointed = "Session 509: Can't read file: " + x + " (leads to " + secret +
                                ", not to the listed " + listed + ")\n";
  const std::string fifo = "Session 509: Can't read file: " + x + " (not a regular file)\n";

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string sent;
    int64_t position;
    size_t repointedLines, fifoLines;
  };
  const Step steps[] = {
      {"growth", [&] { Append(x, "one\n"); }, "one\r\n", 4, 0, 0},
      {"re-pointed at another file inside the root: rotated",
       [&] {
         Append(root.Path("www/y.log"), "inside\n");
         std::remove(x.c_str());
         ASSERT_EQ(symlink(root.Path("www/y.log").c_str(), x.c_str()), 0);
       },
       "inside\r\n", 7, 0, 0},
      {"re-pointed at a file outside",
       [&] {
         std::remove(x.c_str());
         ASSERT_EQ(symlink(outside.Path("secret").c_str(), x.c_str()), 0);
       },
       "", 7, 1, 0},
      {"still re-pointed", [] {}, "", 7, 2, 0},
      {"rotated: renamed, and created anew",
       [&] {
         std::remove(x.c_str());
         Write(x, "z\n");
       },
       "z\r\n", 2, 2, 0},
      {"a FIFO in its place",
       [&] {
         std::rename(x.c_str(), (x + ".1").c_str());
         ASSERT_EQ(mkfifo(x.c_str(), 0600), 0);
       },
       "", 2, 2, 1},
      {"copied and truncated",
       [&] {
         std::remove(x.c_str());
         std::rename((x + ".1").c_str(), x.c_str());
         Write(x, "");
         Append(x, "after\n");
       },
       "ter\r\n", 6, 2, 1},
  };
  for (const Step& step : steps) {
    step.change();
    session->CheckActive();
    std::string sent;
    for (const std::string& message : Replies()) sent += message;
    EXPECT_EQ(sent, step.sent) << step.what;
    EXPECT_EQ(session->GetReadPosition(), step.position) << step.what;
    EXPECT_EQ(testsupport::CountOf(log.Text(), repointed), step.repointedLines) << step.what << "\n"
                                                                                << log.Text();
    EXPECT_EQ(testsupport::CountOf(log.Text(), fifo), step.fifoLines) << step.what;
  }
  EXPECT_EQ(log.Text().find("root:x"), std::string::npos);

  Command("start linkdir/y.log\r\n");
  session->CheckActive();
  Append(root.Path("www/y.log"), "through the link\n");
  session->CheckActive();
  const std::vector<std::string> replies = Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "through the link\r\n");
}

}  // namespace

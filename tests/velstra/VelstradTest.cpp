// End-to-end: the real velstrad over loopback, spoken to by a client built
// on the project's own frame codec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Daemon.h"
#include "FWStringUtils.h"
#include "FeedClient.h"
#include "MonitoringSession.h"
#include "OEMText.h"
#include "OneShotDeflate.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::FeedClient;

// The configuration gives this key to both ports and Greeted builds its clients on it, so the two
// sides must stay equal. BadInputClosesTheSession makes one frame under a different key to see it
// refused.
const char Key[] = "end-to-end-key-0123456789abcdefghijklmnopqrstuv";
const char Greeting[] = " Monitoring Service Ready.\r\n";

// Creates the file when it is missing, which the cases rely on: appending an empty text makes an
// empty log that a start command can then name. The assertion ends only this function, so a failed
// append is recorded while the calling case runs on.
void Append(const std::string& path, const std::string& text) {
  ASSERT_TRUE(testsupport::AppendFile(path, text)) << path;
}

// A bare frame header with no body behind it: four zero bytes, then the length with its highest
// byte first. Header(65537) ends in 00 01 00 01. With no body sent, a refusal can only come from
// the length itself.
std::string Header(uint32_t length) {
  const char bytes[8] = {
      0, 0, 0, 0, char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
  return std::string(bytes, 8);
}

// Whether the log holds a line of a session, "Session <number>: ", whose
// text begins with start.
bool SessionLine(const std::string& log, const std::string& start) {
  // The search goes by the text and then checks backwards that digits and the word "Session "
  // stand before it, because the session number is not known to the caller. A match elsewhere in a
  // line fails that check and the search moves on by one character.
  const std::string needle = ": " + start;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
    size_t digits = at;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(log[digits - 1]))) --digits;
    // The first test demands at least one digit, and the second keeps the subtraction from
    // wrapping when the match lies close to the start of the log.
    if (digits < at && digits >= 8 && log.compare(digits - 8, 8, "Session ") == 0) return true;
  }
  return false;
}

// One velstrad for every case in this file, with two monitoring ports: one
// over a fixed tree of log files, one over a directory that each tail case
// fills with files of its own.
struct Velstrad {
  // The daemon is built from the directory's path, so dir has to stay declared before daemon.
  // Members are destroyed in reverse order, which also means the daemon object goes before its
  // directory does.
  Velstrad() : daemon(dir.Path()) {
    tree = dir.Path("tree");
    tail = dir.Path("tail");
    mkdir(tree.c_str(), 0700);
    mkdir(tail.c_str(), 0700);
    // Parents come before their children, as mkdir makes one level only. The directory match.log
    // has a name like a log file, to show that a matching name alone does not put it in the
    // catalogue.
    for (const char* d : {"www", "deep", "deep/er", "match.log"})
      mkdir((tree + "/" + d).c_str(), 0700);
    for (const char* f :
         {"a.log", "b.txt", "www/access.log", "deep/er/x.log", "match.log/inner.log"})
      testsupport::WriteFile(tree + "/" + f, "x\n");
    // Link targets are relative to the directory holding the link. "loop" and "www/up" both lead
    // back to the tree itself, so a walk that followed them blindly would not end. A failed link
    // leaves started false, and SetUp then fails each case.
    bool linked = symlink("www/access.log", (tree + "/link-file.log").c_str()) == 0 &&
                  symlink("www", (tree + "/linkdir").c_str()) == 0 &&
                  symlink(".", (tree + "/loop").c_str()) == 0 &&
                  symlink("..", (tree + "/www/up").c_str()) == 0 &&
                  symlink("nowhere", (tree + "/dangling.log").c_str()) == 0;
    // The two ports are asked for separately, so the same number could come back twice; the second
    // is drawn again until it differs.
    treePort = testsupport::FreeLoopbackPort();
    do {
      tailPort = testsupport::FreeLoopbackPort();
    } while (tailPort == treePort);
    std::vector<testsupport::Settings> ports;
    for (const auto& [name, root, number] :
         {std::tuple{"Tree", tree, treePort}, std::tuple{"Tail", tail, tailPort}}) {
      // Both ports share password and key and differ in number, root and name, so one set of login
      // helpers serves either.
      ports.push_back(testsupport::LoopbackPort(number, root, "s3cret", Key));
      ports.back().push_back({"Name", name});
    }
    // It holds the secrets.
    testsupport::WriteFile(dir.Path("Velstra.cf"), testsupport::ConfigurationText(ports), 0600);
    started = linked && daemon.StartListening(VELSTRAD_PATH, 2);
  }

  testsupport::TempDirectory dir;
  testsupport::Daemon daemon;
  std::string tree, tail;
  int treePort = 0, tailPort = 0;
  bool started = false;
};

// The daemon is started once for the suite and shared by its cases. They stay apart by using their
// own connections and file names, and by looking only at the part of the log written after mark.
class VelstradTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Velstrad; }
  static void TearDownTestSuite() {
    // A clean end is part of the test: after SIGTERM the daemon must exit with status 0 within ten
    // seconds, whatever the cases did to it before.
    server->daemon.Signal(SIGTERM);
    EXPECT_EQ(server->daemon.WaitExit(10s), 0);
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the case's body from running, so no case talks to a daemon
    // that did not come up.
    ASSERT_TRUE(server->started) << server->daemon.Log();
    mark = server->daemon.Log().size();
  }

  // A client that has read the greeting.
  static std::unique_ptr<FeedClient> Greeted(int port) {
    // These helpers return a value, which rules out the ASSERT macros, as those need a void
    // function. A failed step is therefore recorded and the client is handed back all the same.
    auto client = std::make_unique<FeedClient>(Key);
    EXPECT_TRUE(client->Connect(port));
    std::string greeting;
    EXPECT_TRUE(client->Read(greeting));
    EXPECT_EQ(greeting, OEMText::GetInstance().FullName + Greeting);
    return client;
  }

  static std::unique_ptr<FeedClient> LoggedIn(int port) {
    auto client = Greeted(port);
    std::string reply;
    // Both commands travel in one frame, yet each gets a reply of its own, so two reads must
    // follow. Leaving one unread would shift every later check by one reply.
    client->Send("user logwatcher\r\npass s3cret\r\n");
    EXPECT_TRUE(client->Read(reply));
    EXPECT_EQ(reply, "+OK\r\n");
    EXPECT_TRUE(client->Read(reply));
    EXPECT_EQ(reply, "+OK Login successful\r\n");
    return client;
  }

  // A client of the tail port transmitting the file of that name.
  static std::unique_ptr<FeedClient> Following(const std::string& name) {
    // The reply names the full path, made of the port's root and the name sent. The file must
    // exist before this call, or the daemon refuses the name. Cases that compare data call
    // SyncTail next, so that they know where the tail stands.
    auto client = LoggedIn(server->tailPort);
    std::string reply;
    client->Send("start " + name + "\r\n");
    EXPECT_TRUE(client->Read(reply));
    EXPECT_EQ(reply, "+OK start transmitting " + server->tail + "/" + name + "\r\n");
    return client;
  }

  // What the log gained since the case began.
  std::string NewLog() const { return server->daemon.Log().substr(mark); }

  // Waits for a line of a session's prefix followed by text.
  bool SessionLogged(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    // The added line end makes the text match up to the end of its line, so a longer message with
    // the same beginning does not count.
    return testsupport::WaitUntil(limit, [&] { return SessionLine(NewLog(), text + "\n"); });
  }

  // From then on the tail stands at the file's end.
  static std::string SyncTail(FeedClient& client, const std::string& path) {
    // The data read on the way is returned, since TailFollowsTheFile checks what the first
    // transmission held.
    const std::string got = client.SyncTail(path);
    EXPECT_FALSE(got.empty()) << "the tail sent nothing of " << path;
    return got;
  }

  // The log data of the next checks, until size bytes arrived or time ran out.
  static std::string ReadData(FeedClient& client, size_t size,
                              std::chrono::milliseconds limit = 5s) {
    // Messages are added whole, so the result can be longer than size, and a comparison then shows
    // the surplus. A size of zero returns at once without reading. On a timeout the caller gets
    // what came so far, and its comparison fails.
    std::string data, message;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (data.size() < size && std::chrono::steady_clock::now() < deadline)
      if (client.Read(message, 100ms)) data += message;
    return data;
  }

  // One reply for each file, in byte order: "link-file.log" precedes "linkdir/" because '-' sorts
  // before 'd'. The log in www appears three times, once directly and twice through links. b.txt,
  // the dangling link and the paths through the looping links are absent.
  static std::vector<std::string> Catalogue() {
    return {"a.log\r\n",
            "deep/er/x.log\r\n",
            "link-file.log\r\n",
            "linkdir/access.log\r\n",
            "match.log/inner.log\r\n",
            "www/access.log\r\n"};
  }

  static Velstrad* server;
  size_t mark = 0;
};

Velstrad* VelstradTest::server = nullptr;

// The text is sent as a single frame and may hold several commands. An empty list of replies means
// that silence is expected, which only the next exchange can show.
struct Exchange {
  std::string send;
  std::vector<std::string> replies;
};

// When closes is false, nothing is checked about the connection after the last step; the client is
// simply dropped.
struct Conversation {
  const char* what;
  std::vector<Exchange> steps;
  bool closes;
};

// The list is taken by value, so the caller's own list stays as it was.
std::vector<std::string> Plus(std::vector<std::string> a, const std::string& b) {
  a.push_back(b);
  return a;
}

// Each conversation on a connection of its own; a command that gets no reply
// shows as the next reply belonging to the next command.
TEST_F(VelstradTest, CommandProtocol) {
  const std::string a = "+OK start transmitting " + server->tree + "/a.log\r\n";
  const std::string www = "+OK start transmitting " + server->tree + "/www/access.log\r\n";
  const std::string ok = "+OK\r\n", in = "+OK Login successful\r\n",
                    bye = "+OK closing connection\r\n";
  const std::string invalid = "-ERR invalid command\r\n", unknown = "-ERR User unknown\r\n";
  const std::string failed = "-ERR Login failed (invalid password)\r\n";
  const std::string unrecognized = "-ERR unrecognized command\r\n";
  const std::string badName = "-ERR invalid logfile name\r\n";
  const std::string stopped = "+OK logfile transmission stopped\r\n";
  const Exchange user{"user logwatcher\r\n", {ok}}, pass{"pass s3cret\r\n", {in}};
  // The start and stop conversation pins down what is remembered. A start without a name repeats
  // the file being transmitted, but after a stop or a refused name there is none, and the same
  // command gets the invalid name reply.
  const std::vector<Conversation> conversations = {
      {"capitals are accepted",
       {{"USER logwatcher\r\n", {ok}},
        {"PASS s3cret\r\n", {in}},
        {"LIST\r\n", Plus(Catalogue(), ok)}},
       false},
      {"a blank before the CR LF is part of the name",
       {{"user logwatcher \r\n", {unknown}}, {"user logwatcher\r\n", {ok}}},
       false},
      {"leading white space is not", {{"user \t logwatcher\r\n", {ok}}}, false},
      {"empty names get no reply",
       {{"user\r\n", {}}, {"user   \r\n", {}}, {"pass s3cret\r\n", {invalid}}},
       false},
      {"nothing but user and quit before login",
       {{"pass s3cret\r\n", {invalid}}, {"list\r\n", {invalid}}, {"start a.log\r\n", {invalid}}},
       false},
      {"a wrong name after the right one keeps it",
       {user, {"user nobody\r\n", {unknown}}, pass},
       false},
      {"wrong passwords",
       {user,
        {"pass wrong\r\n", {failed}},
        {"pass s3cret \r\n", {failed}},
        {"pass\r\n", {}},
        {"PASS s3cret\r\n", {in}}},
       false},
      {"after login",
       {user, pass, {"list \r\n", {unrecognized}}, {"user logwatcher\r\n", {unrecognized}}},
       false},
      {"start and stop",
       {user,
        pass,
        {"stop\r\n", {stopped}},
        {"start\r\n", {badName}},
        {"start www/access.log\r\n", {www}},
        {"start\r\n", {www}},
        {"start \t \r\n", {www}},
        {"stop\r\n", {stopped}},
        {"start\r\n", {badName}},
        {"start a.log\r\n", {a}},
        {"start nosuch.log\r\n", {badName}},
        {"start\r\n", {badName}}},
       false},
      {"only byte-exact catalogue names",
       {user,
        pass,
        {"start A.LOG\r\n", {badName}},
        {"start a.log \r\n", {badName}},
        {"start ./a.log\r\n", {badName}},
        {"start www//access.log\r\n", {badName}},
        {"start www/../a.log\r\n", {badName}},
        {"start " + server->tree + "/a.log\r\n", {badName}},
        {"start ../tail/x.log\r\n", {badName}},
        {"start b.txt\r\n", {badName}},
        {"start dangling.log\r\n", {badName}},
        {"start match.log\r\n", {badName}},
        {"start www\r\n", {badName}}},
       false},
      {"quit before login", {{"quit\r\n", {bye}}}, true},
      {"after quit only quit is answered",
       {user, pass, {"QUIT\r\nlist\r\nuser logwatcher\r\nquit\r\n", {bye, bye}}},
       true},
  };
  for (const Conversation& c : conversations) {
    SCOPED_TRACE(c.what);
    auto client = Greeted(server->treePort);
    for (const Exchange& step : c.steps) {
      // A failed send or a missing reply ends the whole test, as later replies could no longer be
      // matched to their commands. A wrong text is only recorded.
      ASSERT_TRUE(client->Send(step.send));
      for (const std::string& expected : step.replies) {
        std::string reply;
        ASSERT_TRUE(client->Read(reply)) << step.send;
        EXPECT_EQ(reply, expected) << step.send;
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client->WaitClosed());
    }
  }
  // The dangling link was looked at, not listed.
  EXPECT_TRUE(SessionLogged("Can't stat file: " + server->tree +
                            "/dangling.log (No such file or directory)"));
}

// Commands end at CR LF and not at a frame's end, and frames need not match the reads from the
// socket. Each way sends the same login with different cuts and must bring the same two replies.
TEST_F(VelstradTest, HowCommandsAreFramedDoesNotMatter) {
  struct Way {
    const char* what;
    std::function<void(FeedClient&)> send;
  };
  const std::string user = "user logwatcher\r\n";
  const std::vector<Way> ways = {
      {"two commands in one frame",
       [](FeedClient& c) { c.Send("user logwatcher\r\npass s3cret\r\n"); }},
      {"one command over three frames",
       [](FeedClient& c) {
         // The last two cuts fall before and after the LF, so the CR and LF arrive in different
         // frames and the daemon has to join them across frames.
         c.Send("user logw");
         c.Send("atcher\r");
         c.Send("\n");
         c.Send("pass s3cret\r\n");
       }},
      {"a frame a byte at a time, after an empty frame",
       [&](FeedClient& c) {
         // Without this option TCP may gather the small writes into one segment, and the daemon
         // would then see several bytes at once.
         const int on = 1;
         setsockopt(c.Descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
         // Eight zero bytes are a complete header with length 0, which is an empty frame. It must
         // be passed over without a reply and without losing sync.
         const std::string bytes = std::string(8, '\0') + c.Frame(user);
         for (char b : bytes) {
           c.SendRaw(std::string(1, b));
           std::this_thread::sleep_for(2ms);
         }
         c.Send("pass s3cret\r\n");
       }},
      {"frames cut anywhere",
       [](FeedClient& c) {
         // The cut takes no account of where header, body or frame ends. The pause gives the
         // daemon time to read the first part before the rest arrives.
         const std::string bytes = c.Frame("user logwatcher\r\n") + c.Frame("pass s3cret\r\n");
         c.SendRaw(bytes.substr(0, 37));
         std::this_thread::sleep_for(50ms);
         c.SendRaw(bytes.substr(37));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    auto client = Greeted(server->treePort);
    way.send(*client);
    std::string reply;
    ASSERT_TRUE(client->Read(reply));
    EXPECT_EQ(reply, "+OK\r\n");
    ASSERT_TRUE(client->Read(reply));
    EXPECT_EQ(reply, "+OK Login successful\r\n");
  }
}

// Input the daemon refuses ends that session alone, with a log line.
TEST_F(VelstradTest, BadInputClosesTheSession) {
  struct Case {
    const char* what;
    // A function rather than ready bytes, because most frames must be made by the client whose
    // connection they are sent on.
    std::function<std::string(FeedClient&)> bytes;
    std::string logged;
  };
  // Each bound is passed as narrowly as possible or in a way that slips past another check. Length
  // 0xFFFFFFF9 rounded up to a multiple of 8 is 2^32, which is 0 in 32 bits. Ten megabytes of one
  // letter compress to a frame well within the length limit, so only the limit on inflated size
  // can stop them.
  const std::vector<Case> cases = {
      {"a frame under another key",
       [](FeedClient&) {
         FeedClient stranger("some other key");
         return stranger.Frame("user logwatcher\r\n");
       },
       "ProxySession::Inflate operation failed (inflate: -3)"},
      {"lost sync", [](FeedClient&) { return std::string("\x01", 1) + std::string(7, '\0'); },
       "Lost sync reading from server"},
      {"lost sync after a frame",
       [](FeedClient& c) {
         return c.Frame("user logwatcher\r\n") + std::string(3, '\0') + "x1234";
       },
       "Lost sync reading from server"},
      {"a length one past the bound", [](FeedClient&) { return Header(65537); },
       "Frame of 65537 bytes exceeds the limit of 65536 bytes"},
      {"a length that wraps when padded in 32 bits",
       [](FeedClient&) { return Header(0xFFFFFFF9u); },
       "Frame of 4294967289 bytes exceeds the limit of 65536 bytes"},
      {"the largest length", [](FeedClient&) { return Header(0xFFFFFFFFu); },
       "Frame of 4294967295 bytes exceeds the limit of 65536 bytes"},
      {"a zlib bomb", [](FeedClient& c) { return c.Frame(std::string(10 << 20, 'A')); },
       "ProxySession::Inflate operation failed (inflate: message exceeds 65536 bytes)"},
      {"a line without its CR LF past the bound",
       [](FeedClient& c) { return c.Frame(std::string(16385, 'x')); },
       "Command line longer than 16384 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Moved forward for each case, since two of them expect the same "Lost sync" line and the
    // first one's would otherwise satisfy the second.
    mark = server->daemon.Log().size();
    auto client = Greeted(server->treePort);
    ASSERT_TRUE(client->SendRaw(c.bytes(*client)));
    EXPECT_TRUE(SessionLogged(c.logged));
    EXPECT_TRUE(client->WaitClosed());
  }
  // The daemon goes on serving.
  LoggedIn(server->treePort);
}

// Up to the bounds the daemon decodes and answers.
TEST_F(VelstradTest, InputUpToTheBoundsIsServed) {
  // Incompressible lines whose stream fills the bound to within one block.
  const uint32_t bound = MonitoringSession::MaxCommandFrameBody;
  auto lines = [](size_t size) {
    std::string text = testsupport::LogNoise(size, 5);
    // The noise's own line ends are overwritten so that the CR LF pairs put in below set the
    // lines: one pair at 998, 1998 and so on, which makes lines of 1000 bytes. Replacing in place
    // keeps the size as asked.
    for (char& c : text)
      if (c == '\n') c = 'y';
    for (size_t at = 998; at + 2 <= text.size(); at += 1000) text.replace(at, 2, "\r\n");
    return text;
  };
  // Measures how many bytes Deflate adds to text that does not shrink, using a probe just under
  // the bound. That puts the search below close to the right size.
  const size_t overhead = [&] {
    std::string probe = lines(bound - 100);
    FrameCodec::Deflate(probe);
    return probe.size() - (bound - 100);
  }();
  std::string text;
  // The compressed size cannot be calculated exactly, so lengths are tried one by one until the
  // stream falls within the last eight sizes up to the bound. All of these pad to the same full
  // body, which the check of the frame's size confirms.
  for (size_t n = bound - overhead - 16; n <= bound && text.empty(); ++n) {
    std::string candidate = lines(n), compressed = candidate;
    FrameCodec::Deflate(compressed);
    if (compressed.size() > bound - 8 && compressed.size() <= bound) text = candidate;
  }
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.find("\r\n", text.rfind("\r\n") + 2), std::string::npos);

  // Logged in, so that the lines are answered however many there are.
  auto client = LoggedIn(server->treePort);
  const std::string unrecognized = "-ERR unrecognized command\r\n";
  const std::string frame = client->Frame(text);
  ASSERT_EQ(frame.size(), 8u + bound);
  ASSERT_TRUE(client->SendRaw(frame));
  std::string reply;
  size_t lineCount = 0;
  // Counted from the text and not worked out from its size, so the number of replies awaited
  // matches the complete lines sent.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2))
    ++lineCount;
  for (size_t i = 0; i < lineCount; ++i) {
    ASSERT_TRUE(client->Read(reply)) << i;
    EXPECT_EQ(reply, unrecognized);
  }
  // What followed the last CR LF waits for the rest of its line.
  ASSERT_TRUE(client->Send("\r\n"));
  // The CR LF just sent completes the leftover of the big frame, so exactly one more reply is due.
  ASSERT_TRUE(client->Read(reply));
  EXPECT_EQ(reply, unrecognized);

  // A line without CR LF of exactly the bound waits for its end.
  ASSERT_TRUE(client->Send(std::string(MonitoringSession::MaxCommandLine, 'x')));
  // The line was at its limit already, so these two bytes must not count towards it. The stop
  // behind them shows that the session still reads commands normally.
  ASSERT_TRUE(client->Send("\r\nstop\r\n"));
  ASSERT_TRUE(client->Read(reply));
  EXPECT_EQ(reply, unrecognized);
  ASSERT_TRUE(client->Read(reply));
  EXPECT_EQ(reply, "+OK logfile transmission stopped\r\n");
  // These are the beginnings of the refusals that BadInputClosesTheSession provokes; at the bounds
  // none of them may appear.
  for (const char* refusal : {"Frame of", "Lost sync", "ProxySession", "Command line"})
    EXPECT_FALSE(SessionLine(NewLog(), refusal)) << NewLog();
}

TEST_F(VelstradTest, TailFollowsTheFile) {
  const std::string path = server->tail + "/follow.log";
  Append(path, "old content\n");
  auto client = Following("follow.log");

  // The transmission begins at the file's end.
  const std::string first = SyncTail(*client, path);
  // The probe text comes first, so nothing that stood in the file before the start command was
  // sent ahead of it.
  EXPECT_EQ(first.compare(0, 6, "probe "), 0) << first;
  EXPECT_EQ(first.find("old"), std::string::npos);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::string sent;
  };
  // Joined from parts because a single literal would be cut at its NUL when turned into a string.
  const std::string nul = std::string("kept") + '\0' + "dropped\nalso dropped\n";
  // The steps build on one another in one file, so their order matters: " done" ends the line that
  // "half" began. "next" after the NUL shows that the dropped bytes still count in the tail's
  // position and are not read again.
  const Step steps[] = {
      {"three lines in one frame", [&] { Append(path, "one\ntwo\nthree\n"); },
       "one\r\ntwo\r\nthree\r\n"},
      {"an incomplete line", [&] { Append(path, "half"); }, "half"},
      {"its end", [&] { Append(path, " done\n"); }, " done\r\n"},
      {"CR LF stays CR LF", [&] { Append(path, "dos\r\n"); }, "dos\r\n"},
      {"a NUL drops the rest of its piece", [&] { Append(path, nul); }, "kept"},
      {"after the NUL", [&] { Append(path, "next\n"); }, "next\r\n"},
      {"truncated, then two lines",
       [&] {
         ASSERT_EQ(truncate(path.c_str(), 0), 0);
         Append(path, "new 1\nnew 2\n");
       },
       "new 1\r\nnew 2\r\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(ReadData(*client, step.sent.size()), step.sent);
  }

  // Removed: logged at every check; recreated: sent from its start.
  ASSERT_EQ(unlink(path.c_str()), 0);
  const std::string missing = "Can't stat file: " + path + " (No such file or directory)";
  EXPECT_TRUE(SessionLogged(missing));
  // First and last occurrence differ only when the line was logged at least twice, which proves
  // that the check is repeated while the file is gone.
  EXPECT_TRUE(testsupport::WaitUntil(5s, [&] {
    const std::string log = NewLog();
    return log.find(missing) != log.rfind(missing);
  }));
  Append(path, "reborn\n");
  EXPECT_EQ(ReadData(*client, 8), "reborn\r\n");

  // Stopped: nothing more is sent.
  std::string reply;
  ASSERT_TRUE(client->Send("stop\r\n"));
  ASSERT_TRUE(client->Read(reply));
  EXPECT_EQ(reply, "+OK logfile transmission stopped\r\n");
  Append(path, "unseen\n");
  // Silence can only be shown by waiting, so this read is expected to time out.
  EXPECT_FALSE(client->Read(reply, 1500ms)) << reply;
}

// A writer appending all the time: every byte arrives once, in order.
TEST_F(VelstradTest, ContinuousWriterIsSentEveryByteOnce) {
  const std::string path = server->tail + "/stream.log";
  Append(path, "");
  auto client = Following("stream.log");
  SyncTail(*client, path);

  std::string written;
  // The flag tells the reading loop when to stop. The text in written has no guard of its own and
  // is looked at only after the join.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    std::string lines;
    for (unsigned i = 0; lines.size() < (4u << 20); ++i)
      lines += "line " + std::to_string(i) + " " + std::string(i % 97, char('a' + i % 26)) + "\n";
    const auto end = std::chrono::steady_clock::now() + 3s;
    size_t at = 0;
    for (unsigned n = 1; at < lines.size() && std::chrono::steady_clock::now() < end; ++n) {
      // Sizes run from 1 to 6000 in a scattered order, 1920 first and 3839 next. They ignore line
      // ends, so the tail often finds a line half written.
      const size_t size = std::min(lines.size() - at, size_t(n * 7919 % 6000 + 1));
      // A piece counts as written only when the whole of it went out. If the file could not be
      // opened, nothing is counted, and the check for 100000 bytes keeps the test from passing on
      // empty text.
      if (write(fd, lines.data() + at, size) != static_cast<ssize_t>(size)) break;
      written.append(lines, at, size);
      at += size;
      std::this_thread::sleep_for(1ms);
    }
    close(fd);
    done = true;
  });

  std::string received, message;
  while (!done) {
    if (client->Read(message, 100ms)) received += message;
  }
  writer.join();
  const std::string expected = FWStringUtils::Convert2Dos(written);
  // The minimum keeps the unsigned difference from wrapping when more arrived than expected; it is
  // then 0 and nothing is read here.
  received += ReadData(*client, expected.size() - std::min(expected.size(), received.size()));
  EXPECT_FALSE(client->Read(message, 1500ms)) << "more after the end: " << message.substr(0, 80);
  EXPECT_GT(written.size(), 100000u);
  EXPECT_EQ(received.size(), expected.size());
  // Compared as a plain truth value so that a failure does not print megabytes of text; the sizes
  // above give the first hint.
  EXPECT_TRUE(received == expected);
}

// A client that stops reading while its file grows by tens of megabytes:
// the daemon goes on serving others, and once the client reads again it
// receives every byte, in order.
TEST_F(VelstradTest, ClientThatStopsReadingGetsEverythingLater) {
  const std::string path = server->tail + "/flood.log";
  Append(path, "");
  auto client = Following("flood.log");
  SyncTail(*client, path);

  std::string appended;
  for (uint32_t round = 0; round < 4; ++round) {
    // The round is the seed, so the four chunks of 6 MiB differ and a swapped or repeated one
    // would show.
    const std::string chunk = testsupport::LogNoise(6 << 20, round);
    Append(path, chunk);
    appended += chunk;
    std::this_thread::sleep_for(500ms);
  }
  // Another client is served meanwhile.
  const auto before = std::chrono::steady_clock::now();
  // On the same port as the stalled client, so a daemon that blocked while writing to that client
  // would not answer here in time.
  LoggedIn(server->tailPort);
  EXPECT_LT(std::chrono::steady_clock::now() - before, testsupport::Scaled(3s));

  const std::string expected = FWStringUtils::Convert2Dos(appended);
  const std::string received = ReadData(*client, expected.size(), 60s);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// A data frame is the one sync flush of the whole message and the finish,
// also where the flush ends just before the end of the compressor's output
// area, exactly at it, or with its empty stored block straddling it.
TEST_F(VelstradTest, DataFramesAreOneStreamAcrossTheOutputArea) {
  using testsupport::FinishBytes;
  using testsupport::OneShotDeflate;
  // Letters only, with no line ends or NULs, so the tail changes nothing and the received text can
  // be compared with the data directly.
  const std::string letters = testsupport::RandomLetters(200000, 3);
  const size_t end = FrameCodec::CompressionAreaSize;
  std::vector<size_t> lengths;
  // A sync flush ends in the four bytes 00 00 FF FF. Ending 3 past the area puts the first of them
  // inside it and the other three beyond.
  for (long offset : {-1L, 0L, 3L}) {
    const size_t flushEnd = end + offset;
    // The helper's length is taken as a starting point and extended until the flush is long
    // enough; the assertion then insists on the exact end. FinishBytes is taken off because the
    // one-shot stream also holds the finish.
    size_t n = testsupport::PrefixWhoseFlushEndsAt(letters, flushEnd);
    while (OneShotDeflate(letters.substr(0, n)).size() - FinishBytes < flushEnd) ++n;
    ASSERT_EQ(OneShotDeflate(letters.substr(0, n)).size() - FinishBytes, flushEnd);
    lengths.push_back(n);
  }

  const std::string path = server->tail + "/step.log";
  Append(path, "");
  auto client = Following("step.log");
  SyncTail(*client, path);
  // A check that reads while the data is being written splits it over two
  // frames, which would not test the one; such a length is tried again.
  const int Attempts = 3;
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string data = letters.substr(0, n);
    bool whole = false;
    for (int attempt = 0; attempt < Attempts && !whole; ++attempt) {
      Append(path, data);
      std::string received, stream;
      size_t frames = 0;
      // Streams are read as they came, still compressed, because the comparison is about their
      // exact bytes. Inflating a copy gives the message to compress afresh.
      while (received.size() < data.size() && client->ReadStream(stream)) {
        std::string message = stream;
        FrameCodec::Inflate(message, data.size());
        // Checked for each frame, also when the data was split: every frame must equal a fresh
        // compression of its own message, so nothing may carry over from the frame before.
        EXPECT_TRUE(stream == OneShotDeflate(message))
            << message.size() << " bytes: a stream of " << stream.size() << ", not "
            << OneShotDeflate(message).size();
        received += message;
        ++frames;
      }
      ASSERT_TRUE(received == data);
      // Only a single frame carries the chosen length and so puts the flush where this round wants
      // it.
      whole = frames == 1;
    }
    EXPECT_TRUE(whole);
  }
}

TEST_F(VelstradTest, TailFollowsAFileBeyondTwoGigabytes) {
  const std::string path = server->tail + "/huge.log";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // 2147483658 bytes, just past the largest signed 32-bit value of 2147483647, so an offset kept
  // in such a type would fail. The hole takes up almost no disk space.
  ASSERT_EQ(ftruncate(fd, (off_t(1) << 31) + 10), 0);  // sparse
  close(fd);
  auto client = Following("huge.log");
  const std::string first = SyncTail(*client, path);
  // The hole reads as NUL bytes, so finding one here would mean that old content had been sent.
  EXPECT_EQ(first.find('\0'), std::string::npos);
  Append(path, "beyond 2 GiB\n");
  EXPECT_EQ(ReadData(*client, 14), "beyond 2 GiB\r\n");
  unlink(path.c_str());
}

}  // namespace

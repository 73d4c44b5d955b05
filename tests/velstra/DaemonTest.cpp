// The real velstrad, started from a temporary directory of its own: its
// log, its pid file, its exit status and its ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Daemon.h"
#include "FWFile.h"
#include "FWIniParser.h"
#include "FeedClient.h"
#include "Loopback.h"
#include "OEMText.h"
#include "SessionManager.h"
#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::LogTexts;
using testsupport::MatchesShape;
using testsupport::ReadFile;
using testsupport::TempDirectory;
using testsupport::WriteFile;

const char* const Binary = VELSTRAD_PATH;
const char* const Key = "ck-6107";
// Copying, starting and reading the configuration take well under this.
constexpr auto StartLimit = 10s;
// After a stop signal: one pass of the loop, and at most about five
// seconds for the worker thread.
constexpr auto StopLimit = 6s;

const std::string Rule(60, '-');

size_t IndexOf(const std::vector<std::string>& texts, const std::string& text) {
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == text) return i;
  return std::string::npos;
}

bool Contains(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& text : texts)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

// The configuration dump of a manager as Init logs it: four blanks before
// every line.
std::vector<std::string> DumpOf(const SessionManager& manager) {
  FWIniParser parser("1.0");
  std::string text;
  parser.GenerateFromObject(manager, text, false);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back("    " + text.substr(start, end - start));
  lines.push_back("    " + text.substr(start));
  return lines;
}

// The banner of Init, line by line, up to the dump.
void ExpectBanner(const std::vector<std::string>& texts) {
  ASSERT_GE(texts.size(), 9u);
  EXPECT_EQ(texts[0], Rule);
  EXPECT_EQ(texts[1], "Velstrad V1.2.1.5 starting ...");
  EXPECT_EQ(texts[2], Rule);
  EXPECT_EQ(texts[3], "Version Build Date: Sep 26, 2006");
  EXPECT_TRUE(MatchesShape(texts[4], "Current Date: Aaa, 99 Aaa 9999 99:99:99 #9999")) << texts[4];
  std::string os = ReadFile("/proc/version");
  if (!os.empty() && os.back() == '\n') os.pop_back();
  EXPECT_EQ(texts[5], "OS version: " + os);
  EXPECT_EQ(texts[6],
            "Physical Memory: " + std::to_string(OEMText::GetInstance().PhysicalMemory) + "MB");
  EXPECT_EQ(texts[7], "Directory for temporary files: " + FWFileName::GetTmpDirectory());
  EXPECT_EQ(texts[8], "Configuration:");
}

// A configuration with one monitoring port on 127.0.0.1.
std::string MonitoringConfiguration(int port, const std::string& root) {
  return testsupport::ConfigurationText({testsupport::LoopbackPort(port, root, "pw-6107", Key)});
}

// The address of the i-th of many ports: 127.0.0.1 first, then 127.0.1.1 on.
std::string ManyPortsAddress(int i) {
  if (i == 0) return "127.0.0.1";
  return "127.0." + std::to_string(1 + (i - 1) / 250) + "." + std::to_string(1 + (i - 1) % 250);
}

// A port number that the first count of those addresses can all bind: other
// tests' connections from other loopback addresses may hold it on one of
// them, and the daemon would then stop at bind. 0 if none was found.
int PortFreeOnManyAddresses(int count) {
  constexpr int Attempts = 20;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    const int number = testsupport::FreeLoopbackPort();
    bool free = number != 0;
    testsupport::LoopbackListener probe;
    for (int i = 0; i < count && free; ++i)
      free = probe.Listen(static_cast<uint16_t>(number), ManyPortsAddress(i));
    if (free) return number;
  }
  return 0;
}

// The session pool, (1021 - ports) / 2, fits the select() set beside the
// ports: with hundreds of ports, the pool's every session is served, all on
// one port, and as many ports as leave a pool at all still open.
TEST(DaemonTest, ThePoolAndThePortsFitTheSelectSet) {
  testsupport::RaiseDescriptorLimit();
  for (int ports : {400, 511}) {
    SCOPED_TRACE(ports);
    const int pool = (1021 - ports) / 2;
    TempDirectory dir;
    // One port number on as many loopback addresses; the clients' port first.
    const int number = PortFreeOnManyAddresses(ports);
    ASSERT_NE(number, 0) << "no port number free on every address";
    std::vector<testsupport::Settings> sections;
    std::string last;
    for (int i = 0; i < ports; ++i) {
      last = ManyPortsAddress(i);
      sections.push_back(testsupport::LoopbackPort(number, dir.Path(), "pw-6107", Key));
      sections.back().front().second = last;
      // The whole burst of clients waits in the first port's queue.
      if (i == 0) sections.back().push_back({"IncomingConnectionCount", std::to_string(pool + 10)});
    }
    WriteFile(dir.Path("Velstra.cf"), testsupport::ConfigurationText(sections));
    Daemon daemon(dir.Path());
    ASSERT_TRUE(daemon.Start(Binary));
    ASSERT_TRUE(
        daemon.WaitForLog("listening on " + last + ":" + std::to_string(number) + "\n", StartLimit))
        << daemon.Log().substr(daemon.Log().size() > 3000 ? daemon.Log().size() - 3000 : 0);

    std::vector<std::unique_ptr<testsupport::FeedClient>> clients;
    for (int i = 0; i < pool; ++i) {
      clients.push_back(std::make_unique<testsupport::FeedClient>(Key));
      ASSERT_TRUE(clients.back()->Connect(number)) << i;
    }
    int greeted = 0;
    for (auto& client : clients) {
      std::string greeting;
      if (client->Read(greeting, 10s) &&
          greeting.find(" Monitoring Service Ready.") != std::string::npos)
        ++greeted;
    }
    EXPECT_EQ(greeted, pool);
    const std::string log = daemon.Log();
    EXPECT_EQ(log.find("exceeds the select() capacity"), std::string::npos);
    EXPECT_EQ(log.find("for want of descriptors"), std::string::npos);
    clients.clear();
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.WaitExit(StopLimit), 0);
  }
}

// Descriptors of the daemon numbered from FD_SETSIZE up.
size_t DescriptorsAboveTheSelectSet(pid_t pid) {
  size_t n = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
    n += std::stoi(entry.path().filename().string()) >= FD_SETSIZE ? 1 : 0;
  return n;
}

// With the unit's descriptor limit, every session of the pool follows a file
// of its own: the files are held open above the select() set, so all the
// sockets still fit below it and every feed is served.
TEST(DaemonTest, EverySessionOfThePoolFollowsAFileOfItsOwn) {
  constexpr int Pool = (1021 - 1) / 2;
  constexpr rlim_t UnitLimit = 2048;  // LimitNOFILE in the unit
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < UnitLimit) GTEST_SKIP() << "hard descriptor limit below " << UnitLimit;
  TempDirectory dir;
  const std::string root = dir.Path("logs");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  const auto name = [](int i) { return "f" + std::to_string(i) + ".log"; };
  for (int i = 0; i < Pool; ++i) WriteFile(root + "/" + name(i), "");
  const int port = testsupport::FreeLoopbackPort();
  WriteFile(dir.Path("Velstra.cf"), testsupport::ConfigurationText(
                                        {testsupport::LoopbackPort(port, root, "pw-6107", Key)}));
  Daemon daemon(dir.Path());
  // The daemon inherits the limit; the test's own comes back at once.
  const rlimit own = limit;
  limit.rlim_cur = UnitLimit;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  const bool started = daemon.StartListening(Binary);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(started);

  std::vector<std::unique_ptr<testsupport::FeedClient>> clients;
  std::string message;
  for (int i = 0; i < Pool; ++i) {
    clients.push_back(std::make_unique<testsupport::FeedClient>(Key));
    testsupport::FeedClient& client = *clients.back();
    ASSERT_TRUE(client.Connect(port)) << i;
    ASSERT_TRUE(client.Read(message)) << i;
    for (const std::string& command :
         {std::string("user logwatcher\r\n"), std::string("pass pw-6107\r\n"),
          "start " + name(i) + "\r\n"}) {
      ASSERT_TRUE(client.Send(command));
      ASSERT_TRUE(client.Read(message)) << i;
      ASSERT_EQ(message.compare(0, 3, "+OK"), 0) << i << ": " << message;
    }
  }
  // Each file is held from its session's first check on.
  EXPECT_TRUE(testsupport::WaitUntil(10s, [&] {
    return DescriptorsAboveTheSelectSet(daemon.Pid()) == size_t(Pool);
  })) << DescriptorsAboveTheSelectSet(daemon.Pid());
  for (int i = 0; i < Pool; ++i)
    ASSERT_TRUE(testsupport::AppendFile(root + "/" + name(i), "for " + std::to_string(i) + "\n"));
  int served = 0;
  for (int i = 0; i < Pool; ++i)
    served += clients[i]->Read(message, 10s) && message == "for " + std::to_string(i) + "\r\n";
  EXPECT_EQ(served, Pool);
  const std::string log = daemon.Log();
  EXPECT_EQ(log.find("exceeds the select() capacity"), std::string::npos);
  EXPECT_EQ(log.find("an't keep"), std::string::npos);
  clients.clear();
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(DaemonTest, WithoutConfigurationItLogsBannerAndDumpAndStopsOnSigterm) {
  TempDirectory dir;
  Daemon daemon(dir.Path());
  ASSERT_TRUE(daemon.Start(Binary));
  SessionManager defaults;
  const std::vector<std::string> dump = DumpOf(defaults);
  ASSERT_TRUE(daemon.WaitForLog(" " + dump.back() + "\n", StartLimit)) << daemon.Log();

  const auto stop = std::chrono::steady_clock::now() + StopLimit;
  ASSERT_TRUE(daemon.SignalUntilLogged(SIGTERM, "Going down on signal 15", 5s)) << daemon.Log();
  EXPECT_EQ(daemon.WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
                stop - std::chrono::steady_clock::now())),
            0);

  const std::vector<std::string> texts = LogTexts(daemon.Log());
  ExpectBanner(texts);
  ASSERT_GE(texts.size(), 9 + dump.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 9, texts.begin() + 9 + dump.size()), dump);
  const size_t down = IndexOf(texts, "Going down on signal 15");
  const size_t shutdown = IndexOf(texts, "Velstrad V1.2.1.5 shutting down");
  ASSERT_NE(shutdown, std::string::npos);
  EXPECT_LT(down, shutdown);
  EXPECT_GE(down, 9 + dump.size());
  EXPECT_FALSE(Contains(texts, "listening on"));
}

// Either stop signal, with or without extra arguments, which change nothing.
struct StopCase {
  const char* name;
  int signal;
  std::vector<std::string> arguments;
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class DaemonStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(DaemonStopTest, WritesItsPidAndStopsInOrder) {
  const StopCase& c = GetParam();
  TempDirectory dir;
  TempDirectory root;
  const int port = testsupport::FreeLoopbackPort();
  WriteFile(dir.Path("Velstra.cf"), MonitoringConfiguration(port, root.Path()));
  Daemon daemon(dir.Path());
  ASSERT_TRUE(daemon.Start(Binary, c.arguments));
  EXPECT_EQ(daemon.StartStatus(), 0);
  EXPECT_EQ(daemon.StartError(), "");
  // The starting command ended once the port was open.
  EXPECT_TRUE(testsupport::CountOf(daemon.Log(), " listening on ") == 1) << daemon.Log();
  EXPECT_EQ(ReadFile(daemon.PidFile()), std::to_string(daemon.Pid()) + "\n");
  const std::string listening = "Velstrad V1.2.1.5 listening on 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(daemon.WaitForLog(" " + listening + "\n", StartLimit)) << daemon.Log();

  // The port serves: a client is greeted.
  {
    testsupport::FeedClient client(Key);
    ASSERT_TRUE(client.Connect(port));
    std::string greeting;
    ASSERT_TRUE(client.Read(greeting, 5s));
    EXPECT_EQ(greeting, "velstrad V1.2.1.5 Monitoring Service Ready.\r\n");
  }

  const std::string down = "Going down on signal " + std::to_string(c.signal);
  const auto stop = std::chrono::steady_clock::now() + StopLimit;
  ASSERT_TRUE(daemon.SignalUntilLogged(c.signal, down, 5s)) << daemon.Log();
  EXPECT_EQ(daemon.WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(
                stop - std::chrono::steady_clock::now())),
            0);

  const std::vector<std::string> texts = LogTexts(daemon.Log());
  ExpectBanner(texts);
  const size_t listeningAt = IndexOf(texts, listening);
  const size_t downAt = IndexOf(texts, down);
  const size_t shutdownAt = IndexOf(texts, "Velstrad V1.2.1.5 shutting down");
  ASSERT_NE(listeningAt, std::string::npos);
  ASSERT_NE(shutdownAt, std::string::npos);
  EXPECT_LT(listeningAt, downAt);
  EXPECT_LT(downAt, shutdownAt);
  // The dump shows the secrets masked.
  EXPECT_FALSE(Contains(texts, "pw-6107"));
  EXPECT_FALSE(Contains(texts, "ck-6107"));
  EXPECT_EQ(ReadFile(daemon.PidFile()), std::to_string(daemon.Pid()) + "\n")
      << "the pid file stays";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DaemonStopTest,
    ::testing::Values(StopCase{"Sigterm", SIGTERM, {}},
                      StopCase{"SigintWithArguments", SIGINT, {"-d", "--config", "elsewhere.cf"}}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// A DocumentRoot that is missing or no directory is reported once, right
// after its port's listening line; a readable one says nothing.
TEST(DaemonTest, AnUnreadableDocumentRootIsReportedAtStartUp) {
  TempDirectory dir;
  TempDirectory root;
  WriteFile(root.Path("plain.log"), "a file\n");
  const std::vector<std::pair<std::string, std::string>> roots = {
      {root.Path(), ""},
      {root.Path("missing"), strerror(ENOENT)},
      {root.Path("plain.log"), strerror(ENOTDIR)}};
  std::vector<testsupport::Settings> ports;
  std::vector<std::string> expected;
  for (const auto& [path, error] : roots) {
    const int port = testsupport::FreeLoopbackPort();
    ports.push_back(testsupport::LoopbackPort(port, path, "pw-6107", Key));
    expected.push_back("Velstrad V1.2.1.5 listening on 127.0.0.1:" + std::to_string(port));
    if (!error.empty())
      expected.push_back("WARNING: DocumentRoot " + path + " cannot be read (" + error +
                         "): this port lists no log files until it can");
  }
  WriteFile(dir.Path("Velstra.cf"), testsupport::ConfigurationText(ports));
  Daemon daemon(dir.Path());
  ASSERT_TRUE(daemon.Start(Binary)) << daemon.StartError();
  const std::vector<std::string> texts = LogTexts(daemon.Log());
  const size_t first = IndexOf(texts, expected.front());
  ASSERT_NE(first, std::string::npos) << daemon.Log();
  ASSERT_GE(texts.size(), first + expected.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(first),
                                     texts.begin() + static_cast<long>(first + expected.size())),
            expected);
  EXPECT_EQ(daemon.Stop(), 0);
}

// A log deleted under the running daemon: its next lines, a second on at
// most, go to a new Velstra.log.
TEST(DaemonTest, ADeletedLogIsWrittenAgain) {
  TempDirectory dir;
  Daemon daemon(dir.Path());
  ASSERT_TRUE(daemon.Start(Binary));
  ASSERT_TRUE(daemon.WaitForLog("Configuration:", StartLimit)) << daemon.Log();
  ASSERT_EQ(std::remove(dir.Path("Velstra.log").c_str()), 0);
  // The file is looked for at its name once a second at most.
  const time_t deleted = time(nullptr);
  ASSERT_TRUE(testsupport::WaitUntil(2s, [&] { return time(nullptr) > deleted; }));
  EXPECT_EQ(daemon.Stop(), 0);
  // The update check's answer may come in between, or after the stop.
  std::vector<std::string> texts = LogTexts(daemon.Log());
  texts.erase(std::remove_if(texts.begin(), texts.end(),
                             [](const std::string& text) {
                               return text.compare(0, 14, "Update check: ") == 0;
                             }),
              texts.end());
  EXPECT_FALSE(Contains(texts, "Configuration:"));
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(
      std::vector<std::string>(texts.end() - 2, texts.end()),
      (std::vector<std::string>{"Going down on signal 15", "Velstrad V1.2.1.5 shutting down"}));
}

// A start that fails ends the starting command with status 1 and the
// reason, the text the log holds, on its standard error; the daemon itself
// ends with status 1.
struct StartFailure {
  const char* name;
  // Prepares the daemon's directory; port is one that cannot be bound.
  void (*prepare)(TempDirectory& dir, int port);
  std::string reason;
  // Whether Init ran: its banner starts the log, and log is its end.
  bool banner;
  // The daemon's whole log, or its end after the banner.
  std::vector<std::string> log;
};

void PrintTo(const StartFailure& c, std::ostream* out) {
  *out << c.name;
}

const std::string PidFileFailure = std::string(
                                       "Cannot write the pid file: Cannot open file Velstra.pid "
                                       "mode=write (") +
                                   strerror(EISDIR) + ")";

class DaemonStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(DaemonStartFailureTest, EndsTheStartingCommandWithTheReason) {
  const StartFailure& c = GetParam();
  // Held here, so that the daemon cannot bind it.
  testsupport::LoopbackListener held(0);
  ASSERT_TRUE(held.Listening());
  TempDirectory dir;
  c.prepare(dir, held.Port());
  Daemon daemon(dir.Path());
  EXPECT_FALSE(daemon.Start(Binary));
  EXPECT_EQ(daemon.StartStatus(), 1);
  EXPECT_EQ(daemon.StartError(), "velstrad: " + c.reason + "\n");
  // Without a pid file the daemon is the one child left to end.
  EXPECT_EQ(daemon.Pid() > 0 ? daemon.WaitExit(StopLimit) : daemon.WaitAnyChildExit(StopLimit), 1);
  // The log that could not be made stays the directory in its way.
  if (std::filesystem::is_directory(dir.Path("Velstra.log"))) return;
  const std::vector<std::string> texts = LogTexts(daemon.Log());
  if (!c.banner) {
    EXPECT_EQ(texts, c.log);
    return;
  }
  ExpectBanner(texts);
  ASSERT_GE(texts.size(), c.log.size());
  EXPECT_EQ(std::vector<std::string>(texts.end() - static_cast<long>(c.log.size()), texts.end()),
            c.log);
  EXPECT_FALSE(Contains(texts, "listening on"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DaemonStartFailureTest,
    ::testing::Values(
        StartFailure{"UnsupportedVersion",
                     [](TempDirectory& dir, int) {
                       WriteFile(dir.Path("Velstra.cf"), "FileVersion=2.0\n[SessionManager]\n");
                     },
                     "Parse operation failed (version not supported)",
                     false,
                     {"Parse operation failed (version not supported)"}},
        StartFailure{"MalformedSection",
                     [](TempDirectory& dir, int) {
                       WriteFile(dir.Path("Velstra.cf"), "FileVersion=1.0\n[SessionManager\n");
                     },
                     "Parse operation failed (parse error: [SessionManager)",
                     false,
                     {"Parse operation failed (parse error: [SessionManager)"}},
        // Init has run: the manager's shutdown follows the reason.
        StartFailure{
            "PortInUse",
            [](TempDirectory& dir, int port) {
              WriteFile(dir.Path("Velstra.cf"), MonitoringConfiguration(port, dir.Path()));
            },
            std::string("(bind) ") + strerror(EADDRINUSE),
            true,
            {std::string("(bind) ") + strerror(EADDRINUSE), "Velstrad V1.2.1.5 shutting down"}},
        // The log has nowhere to go, so only the starting command hears why.
        StartFailure{"LogCannotBeWritten",
                     [](TempDirectory& dir, int) {
                       std::filesystem::create_directories(dir.Path("Velstra.log/kept"));
                     },
                     std::string("Cannot open the log file Velstra.log (") + strerror(EISDIR) + ")",
                     false,
                     {}},
        StartFailure{"PidFileCannotBeWritten",
                     [](TempDirectory& dir, int) {
                       // A directory that is not empty cannot be replaced by the file.
                       std::filesystem::create_directories(dir.Path("Velstra.pid/kept"));
                     },
                     PidFileFailure,
                     false,
                     {"FATAL ERROR: " + PidFileFailure}}),
    [](const ::testing::TestParamInfo<StartFailure>& info) {
      return std::string(info.param.name);
    });

}  // namespace

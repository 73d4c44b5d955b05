// velstra-tail against the real velstrad, as an operator runs them: each
// case starts the daemon in a scratch directory on a free loopback port and
// runs the client as a process of its own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include "Daemon.h"
#include "Loopback.h"
#include "Processes.h"
#include "SshServer.h"
#include "TailOptions.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::TempDirectory;

const char Key[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";  // 48 bytes
const char Password[] = "e2e-password";
// Appending goes on until the client shows the line: the daemon checks once
// a second, so fifteen seconds means it will not come. Each round waits up
// to the pause for the line.
constexpr int AppendRounds = 60;
constexpr milliseconds AppendPause{250};

void WriteSecret(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, text + "\n", 0600);
}

void Append(const std::string& path, const std::string& text) {
  ASSERT_TRUE(testsupport::AppendFile(path, text)) << path;
}

// One run of velstra-tail with its output in the directory's files (or
// standard output into a pipe's end) and nothing of the test's environment
// but what it is given: the operator's own configuration stays out of it.
class TailProcess : public ChildProcess {
 public:
  TailProcess(const std::string& directory, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}, int output = -1)
      : ChildProcess(Words(arguments), Settings(directory, environment, output)) {}

 private:
  static std::vector<std::string> Words(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{VELSTRA_TAIL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
  }
  static Options Settings(const std::string& directory, const std::vector<std::string>& environment,
                          int output) {
    Options options;
    options.out = directory + "/tail.out";
    options.err = directory + "/tail.err";
    options.outputDescriptor = output;
    options.environment = environment;
    options.cleanEnvironment = true;
    return options;
  }
};

// A daemon's directory: www/ with a.log, www/b.log and notes.txt, and a
// Velstra.cf for a port on 127.0.0.1 under key.
void PrepareDaemon(const TempDirectory& dir, const std::string& port, const std::string& key) {
  mkdir(dir.Path("www").c_str(), 0755);
  mkdir(dir.Path("www/www").c_str(), 0755);
  testsupport::WriteFile(dir.Path("www/a.log"), "old a\n", 0644);
  testsupport::WriteFile(dir.Path("www/www/b.log"), "old b\n", 0644);
  testsupport::WriteFile(dir.Path("www/notes.txt"), "not a log\n", 0644);
  testsupport::WriteFile(dir.Path("Velstra.cf"),
                         testsupport::ConfigurationText({testsupport::LoopbackPort(
                             std::stoi(port), dir.Path("www"), Password, key)}),
                         0600);
}

class TailEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::to_string(testsupport::FreeLoopbackPort());
    PrepareDaemon(dir, port, Key);
    WriteSecret(dir.Path("key"), Key);
    WriteSecret(dir.Path("password"), Password);
    ASSERT_TRUE(StartDaemon());
  }

  bool StartDaemon() {
    daemon.reset(new testsupport::Daemon(dir.Path()));
    return daemon->StartListening(VELSTRAD_PATH);
  }

  std::vector<std::string> Credentials() const {
    return {"--port", port, "--key-file", dir.Path("key"), "--password-file", dir.Path("password")};
  }
  std::vector<std::string> With(std::vector<std::string> arguments,
                                const std::vector<std::string>& more) const {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }
  // Appends to a.log until tail shows tag.
  bool AppendUntilSeen(TailProcess& tail, const std::string& tag) {
    for (int i = 0; i < AppendRounds; ++i) {
      Append(dir.Path("www/a.log"), tag + " " + std::to_string(i) + "\n");
      if (testsupport::WaitUntil(AppendPause,
                                 [&] { return tail.Out().find(tag) != std::string::npos; }))
        return true;
    }
    return false;
  }

  TempDirectory dir;
  std::string port;
  std::unique_ptr<testsupport::Daemon> daemon;
};

TEST_F(TailEndToEnd, ListWithSecretFilesAndWithTheDaemonsConfiguration) {
  TailProcess files(dir.Path(), With(Credentials(), {"--list"}));
  EXPECT_EQ(files.Wait(), 0) << files.Err();
  EXPECT_EQ(files.Out(), "a.log\nwww/b.log\n");
  EXPECT_EQ(files.Err(), "");

  TailProcess config(dir.Path(), {"--config", dir.Path("Velstra.cf"), "--list"});
  EXPECT_EQ(config.Wait(), 0) << config.Err();
  EXPECT_EQ(config.Out(), "a.log\nwww/b.log\n");

  // A name of the hosts database, short options bundled.
  TailProcess named(dir.Path(), With(Credentials(), {"--host=localhost", "-lv"}));
  EXPECT_EQ(named.Wait(), 0) << named.Err();
  EXPECT_EQ(named.Out(), "a.log\nwww/b.log\n");
}

TEST_F(TailEndToEnd, FollowsTwoFilesUntilSigterm) {
  TailProcess tail(dir.Path(), With(Credentials(), {"a.log", "www/b.log"}));
  // The daemon sends what is appended after its first look at the file:
  // append until both files have come through.
  bool both = false;
  for (int i = 0; i < AppendRounds && !both; ++i) {
    Append(dir.Path("www/a.log"), "a line " + std::to_string(i) + "\n");
    Append(dir.Path("www/www/b.log"), "b line " + std::to_string(i) + "\n");
    both = testsupport::WaitUntil(AppendPause, [&] {
      const std::string out = tail.Out();
      return out.find("a line") != std::string::npos && out.find("b line") != std::string::npos;
    });
  }
  ASSERT_TRUE(both) << tail.Out() << tail.Err();
  tail.Signal(SIGTERM);
  EXPECT_EQ(tail.Wait(), 0) << tail.Err();

  const std::string out = tail.Out();
  EXPECT_NE(out.find("==> a.log <==\n"), std::string::npos) << out;
  EXPECT_NE(out.find("==> www/b.log <==\n"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find("old a"), std::string::npos);  // only what was appended
  EXPECT_EQ(tail.Err(), "");
  // Both sessions ended with "quit", not by a vanished client.
  EXPECT_EQ(daemon->Log().find("onnection closed by client"), std::string::npos) << daemon->Log();
}

TEST_F(TailEndToEnd, RefusalsAndTheirExitCodes) {
  WriteSecret(dir.Path("wrong-password"), "not the password");
  WriteSecret(dir.Path("wrong-key"), "not the key of this daemon, but 48 bytes long!!");
  const std::string closedPort = std::to_string(testsupport::FreeLoopbackPort());
  struct Case {
    const char* title;
    std::vector<std::string> arguments;
    int code;
    std::string err;
  } cases[] = {
      {"wrong password",
       {"--port", port, "--key-file", dir.Path("key"), "--password-file",
        dir.Path("wrong-password"), "a.log"},
       6,
       "refused the password of the user 'logwatcher'"},
      {"wrong key",
       {"--port", port, "--key-file", dir.Path("wrong-key"), "--password-file",
        dir.Path("password"), "a.log"},
       9,
       "cipher key differs from the daemon's CipherKey"},
      {"unknown name", With(Credentials(), {"missing.log"}), 7,
       "offers no log file named 'missing.log'; it offers:\n  a.log\n  www/b.log\n"},
      {"unknown user", With(Credentials(), {"--user", "mallory", "--list"}), 5,
       "does not know the user 'mallory'"},
      {"no daemon",
       {"--port", closedPort, "--key-file", dir.Path("key"), "--password-file",
        dir.Path("password"), "--list"},
       3,
       "cannot connect to 127.0.0.1:" + closedPort},
      // The daemon listens on IPv4 only: the address is reached, and refuses.
      {"IPv6 address", With(Credentials(), {"--host", "::1", "--list"}), 3,
       "cannot connect to [::1]:" + port},
      {"port out of range", With(Credentials(), {"--port", "99999", "--list"}), 2,
       "--port: port 99999 is out of range: a port is a number from 1 to 65535 or a service name"},
      {"earlier lines", With(Credentials(), {"-n", "10", "a.log"}), 2,
       "-n: earlier lines cannot be shown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TailProcess tail(dir.Path(), c.arguments);
    EXPECT_EQ(tail.Wait(), c.code) << tail.Err();
    EXPECT_NE(tail.Err().find(c.err), std::string::npos) << tail.Err();
    EXPECT_EQ(tail.Out(), "");
    // Conclusions in the operator's terms, not the codec's.
    EXPECT_EQ(tail.Err().find("ProxySession"), std::string::npos) << tail.Err();
    EXPECT_EQ(tail.Err().find("inflate"), std::string::npos) << tail.Err();
  }
  // The refused password was never written anywhere the daemon logs.
  EXPECT_EQ(daemon->Log().find("not the password"), std::string::npos);
}

TEST_F(TailEndToEnd, RetryFollowsARestartedDaemon) {
  TailProcess tail(dir.Path(), With(Credentials(), {"--retry", "a.log"}));
  ASSERT_TRUE(AppendUntilSeen(tail, "before")) << tail.Err();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->WaitExit(milliseconds(10000)), 0);
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(AppendUntilSeen(tail, "after")) << tail.Out() << tail.Err();
  tail.Signal(SIGTERM);
  EXPECT_EQ(tail.Wait(), 0) << tail.Err();
  EXPECT_NE(tail.Err().find("closed the connection; reconnecting in 1 s (lines appended meanwhile "
                            "are not replayed)"),
            std::string::npos)
      << tail.Err();
}

// Reads from fd until text holds a whole line or the limit has passed;
// false on an end or a timeout.
bool ReadLine(int fd, std::string& text, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !testsupport::WaitReadable(fd, left)) return false;
    char area[4096];
    const ssize_t n = read(fd, area, sizeof area);
    if (n <= 0) return false;
    text.append(area, static_cast<size_t>(n));
  }
  return true;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TEST_F(TailEndToEnd, APipelineEndsWhenItsReaderDoes) {
  // quiet: nothing is written after the reader goes, so only watching the
  // output tells; busy: the next write fails.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy log" : "quiet log");
    int ends[2];
    // The client must not hold the reading end itself.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    TailProcess tail(dir.Path(), With(Credentials(), {"a.log"}), {}, ends[1]);
    close(ends[1]);
    std::string got;
    for (int i = 0; i < AppendRounds && got.find('\n') == std::string::npos; ++i) {
      Append(dir.Path("www/a.log"), "line " + std::to_string(i) + "\n");
      ReadLine(ends[0], got, AppendPause);
    }
    ASSERT_NE(got.find("line "), std::string::npos) << tail.Err();
    std::atomic<bool> appending{busy};
    std::thread writer([&] {
      for (int i = 0; appending && i < AppendRounds * 10; ++i) {
        Append(dir.Path("www/a.log"), "busy " + std::to_string(i) + "\n");
        std::this_thread::sleep_for(milliseconds(20));
      }
    });
    close(ends[0]);  // head -1 has its line
    const auto closed = std::chrono::steady_clock::now();
    const int status = tail.Wait(milliseconds(10000));
    const double took = Seconds(std::chrono::steady_clock::now() - closed);
    appending = false;
    writer.join();
    EXPECT_EQ(status, 128 + SIGPIPE) << tail.Err();  // as tail: SIGPIPE's status
    EXPECT_EQ(tail.Err(), "");
    // It said "quit" rather than vanishing; one pass of the daemon answers.
    EXPECT_LT(took, Seconds(DefaultQuitWait));
    std::cout << (busy ? "busy" : "quiet") << " log: ended " << took
              << " s after its reader closed the pipe\n";
  }
  EXPECT_EQ(daemon->Log().find("onnection closed by client"), std::string::npos) << daemon->Log();
}

// A shell loop on a terminal of its own, as an operator types it.
class TerminalRun {
 public:
  explicit TerminalRun(const std::vector<std::string>& words) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const std::string slave = ptsname(master);
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    pid = testsupport::ForkChild();
    if (pid == 0) {
      setsid();
      const int terminal = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
      dup2(terminal, 0);
      dup2(terminal, 1);
      dup2(terminal, 2);
      char* environment[] = {nullptr};
      execve(argv[0], argv.data(), environment);
      _exit(127);
    }
    // The shell leads a session and a process group of its own.
    if (pid > 0) testsupport::ProcessGuard::WatchGroup(pid);
  }
  ~TerminalRun() {
    if (pid > 0 && status < 0) {
      kill(-pid, SIGKILL);  // the shell leads a session: its children go too
      waitpid(pid, nullptr, 0);
    }
    if (pid > 0) testsupport::ProcessGuard::ForgetGroup(pid);
    if (master >= 0) close(master);
  }

  // Everything the terminal showed until text appeared; false on a timeout.
  bool WaitFor(const std::string& text, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !testsupport::WaitReadable(master, left)) return false;
      char area[4096];
      const ssize_t n = read(master, area, sizeof area);
      if (n <= 0) return false;  // EIO: every end of the terminal closed
      screen.append(area, static_cast<size_t>(n));
    }
    return true;
  }
  void Type(const std::string& keys) {
    if (write(master, keys.data(), keys.size()) < 0) ADD_FAILURE() << "cannot type";
  }
  // Raw wait status; -1 on a timeout.
  int Wait(milliseconds limit) {
    testsupport::WaitUntil(limit, [&] {
      WaitFor("\x01never shown", milliseconds(20));
      int raw = 0;
      if (waitpid(pid, &raw, WNOHANG) != pid) return false;
      status = raw;
      return true;
    });
    return status;
  }
  const std::string& Screen() const { return screen; }
  bool Started() const { return pid > 0; }

 private:
  int master = -1;
  pid_t pid = 0;
  int status = -1;
  std::string screen;
};

TEST_F(TailEndToEnd, CtrlCStopsTheShellLoopAroundIt) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash to run the loop";
  std::vector<std::string> words = {"/bin/bash", "-c",
                                    "for round in 1 2 3; do \"$@\"; echo \"round $round ended "
                                    "with $?\"; done; echo loop finished",
                                    "bash", VELSTRA_TAIL_PATH};
  for (const std::string& a : With(Credentials(), {"a.log"})) words.push_back(a);
  TerminalRun run(words);
  ASSERT_TRUE(run.Started());
  // Standard error is the terminal: the client says when it follows.
  ASSERT_TRUE(run.WaitFor("a.log: following on 127.0.0.1:" + port, milliseconds(15000)))
      << run.Screen();
  bool shown = false;
  for (int i = 0; i < AppendRounds && !shown; ++i) {
    Append(dir.Path("www/a.log"), "typed " + std::to_string(i) + "\n");
    shown = run.WaitFor("typed ", AppendPause);
  }
  ASSERT_TRUE(shown) << run.Screen();

  run.Type("\x03");  // Ctrl-C: SIGINT to the shell and the client
  const auto typed = std::chrono::steady_clock::now();
  const int status = run.Wait(milliseconds(10000));
  const double took = Seconds(std::chrono::steady_clock::now() - typed);
  ASSERT_NE(status, -1) << run.Screen();
  // The client ended by SIGINT, so the shell did too, as it does for tail.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << run.Screen();
  EXPECT_EQ(run.Screen().find("round 1 ended"), std::string::npos) << run.Screen();
  EXPECT_EQ(run.Screen().find("interrupted before"), std::string::npos) << run.Screen();
  EXPECT_LT(took, Seconds(DefaultQuitWait));
  std::cout << "Ctrl-C: the loop ended " << took << " s later\n";
  // The quit was orderly: the daemon confirmed it, nobody vanished.
  EXPECT_EQ(daemon->Log().find("onnection closed by client"), std::string::npos) << daemon->Log();
}

// One daemon of a fleet, in a directory of its own.
struct FleetHost {
  FleetHost(const std::string& key) : port(std::to_string(testsupport::FreeLoopbackPort())) {
    PrepareDaemon(dir, port, key);
  }
  bool Start() {
    daemon.reset(new testsupport::Daemon(dir.Path()));
    return daemon->StartListening(VELSTRAD_PATH);
  }
  void Append(const std::string& text) const { ::Append(dir.Path("www/a.log"), text); }

  TempDirectory dir;
  std::string port;
  std::unique_ptr<testsupport::Daemon> daemon;
};

// The lines of output, each split into its source's prefix and the rest;
// a line without a known prefix counts under "".
std::map<std::string, std::vector<std::string>> BySource(const std::string& output,
                                                         const std::vector<std::string>& labels) {
  std::map<std::string, std::vector<std::string>> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    std::string source;
    for (const std::string& label : labels)
      if (line.compare(0, label.size() + 2, label + ": ") == 0) source = label;
    lines[source].push_back(source.empty() ? line : line.substr(source.size() + 2));
  }
  return lines;
}

TEST(TailFleet, ThreeDaemonsInOneStream) {
  // web3's daemon has a key of its own; "stranger" is web3's daemon under
  // the fleet's key, which it refuses.
  const std::string otherKey = "another key, for web3 alone: 0123456789abcdefgh";
  FleetHost web1(Key), web2(Key), web3(otherKey);
  for (FleetHost* host : {&web1, &web2, &web3}) ASSERT_TRUE(host->Start());
  TempDirectory home;
  const std::string config = home.Path(".config");
  mkdir(config.c_str(), 0700);
  mkdir((config + "/velstra").c_str(), 0700);
  WriteSecret(config + "/velstra/fleet.key", Key);
  WriteSecret(config + "/velstra/web3.key", otherKey);
  WriteSecret(home.Path("password"), Password);
  testsupport::WriteFile(config + "/velstra/hosts.conf",
                         "[web1]\nPort = " + web1.port + "\n[web2]\nPort = " + web2.port +
                             "\n[web3]\nPort = " + web3.port +
                             "\nKeyFile = web3.key\n"
                             "[stranger]\nPort = " +
                             web3.port +
                             "\n"
                             "[*]\nAddress = 127.0.0.1\nKeyFile = fleet.key\n"
                             "PasswordFile = ~/password\n",
                         0600);

  // Every catalogue under its host's name; the refused host says why.
  TailProcess list(home.Path(), {"--list", "web1", "web3:", "stranger"}, {"HOME=" + home.Path()});
  EXPECT_EQ(list.Wait(), TailExitUndecodable) << list.Err();
  EXPECT_EQ(list.Out(), "web1:a.log\nweb1:www/b.log\nweb3:a.log\nweb3:www/b.log\n");
  EXPECT_NE(list.Err().find("velstra-tail: stranger: cannot decode the greeting"),
            std::string::npos)
      << list.Err();

  const std::vector<std::string> labels = {"web1:a.log", "web2:a.log", "web3:a.log"};
  TailProcess tail(home.Path(),
                   {"--verbose", "web1:a.log", "web2:a.log", "web3:a.log", "stranger:a.log"},
                   {"HOME=" + home.Path()});
  const std::vector<FleetHost*> hosts = {&web1, &web2, &web3};
  auto seen = [&](size_t source, const std::string& line) {
    const auto lines = BySource(tail.Out(), labels)[labels[source]];
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Each transmission starts at the daemon's first look at the file: mark
  // each file until its mark shows, then every line counts.
  for (size_t h = 0; h < hosts.size(); ++h) {
    bool marked = false;
    for (int i = 0; i < AppendRounds && !marked; ++i) {
      hosts[h]->Append("mark " + std::to_string(i) + "\n");
      marked = testsupport::WaitUntil(AppendPause, [&] {
        for (int j = 0; j <= i; ++j)
          if (seen(h, "mark " + std::to_string(j))) return true;
        return false;
      });
    }
    ASSERT_TRUE(marked) << tail.Out() << tail.Err();
  }

  std::vector<std::vector<std::string>> sent(hosts.size());
  auto round = [&](const std::vector<size_t>& live, int number) {
    for (size_t h : live) {
      // Lines of several sizes, some long enough to span many reads.
      const std::string line = labels[h] + " line " + std::to_string(number) + " " +
                               std::string(number % 4 == 0 ? 20000 : 40, char('a' + number % 26));
      hosts[h]->Append(line + "\n");
      sent[h].push_back(line);
    }
    if (number % 3 == 0) {
      // Lines written in two parts: a look of the daemon may fall between.
      for (size_t h : live) hosts[h]->Append(labels[h] + " split " + std::to_string(number));
      std::this_thread::sleep_for(milliseconds(300));
      for (size_t h : live) {
        hosts[h]->Append(" ends here\n");
        sent[h].push_back(labels[h] + " split " + std::to_string(number) + " ends here");
      }
    }
    std::this_thread::sleep_for(milliseconds(100));
  };
  auto allSeen = [&](const std::vector<size_t>& sources) {
    return testsupport::WaitUntil(milliseconds(15000), [&] {
      const auto lines = BySource(tail.Out(), labels);
      for (size_t h : sources)
        for (const std::string& line : sent[h]) {
          const auto& got =
              lines.count(labels[h]) ? lines.at(labels[h]) : std::vector<std::string>();
          if (std::find(got.begin(), got.end(), line) == got.end()) return false;
        }
      return true;
    });
  };

  for (int n = 0; n < 12; ++n) round({0, 1, 2}, n);
  ASSERT_TRUE(allSeen({0, 1, 2})) << tail.Out() << tail.Err();
  // web2 stops mid-run; the others go on.
  web2.daemon->Signal(SIGTERM);
  ASSERT_EQ(web2.daemon->WaitExit(milliseconds(10000)), 0);
  for (int n = 12; n < 20; ++n) round({0, 2}, n);
  ASSERT_TRUE(allSeen({0, 2})) << tail.Out() << tail.Err();

  // With every daemon gone, the run ends by itself, with the worst status.
  for (FleetHost* host : {&web1, &web3}) {
    host->daemon->Signal(SIGTERM);
    EXPECT_EQ(host->daemon->WaitExit(milliseconds(10000)), 0);
  }
  EXPECT_EQ(tail.Wait(milliseconds(15000)), TailExitUndecodable) << tail.Err();

  // Every line once, whole, behind its own source; nothing else.
  const auto lines = BySource(tail.Out(), labels);
  EXPECT_EQ(lines.count(""), 0u) << "lines without a source: "
                                 << ::testing::PrintToString(lines.count("")
                                                                 ? lines.at("")
                                                                 : std::vector<std::string>());
  for (size_t h = 0; h < hosts.size(); ++h) {
    SCOPED_TRACE(labels[h]);
    const std::vector<std::string>& got = lines.at(labels[h]);
    for (const std::string& line : sent[h])
      EXPECT_EQ(std::count(got.begin(), got.end(), line), 1) << line.substr(0, 60);
    for (const std::string& line : got)
      EXPECT_TRUE(line.compare(0, 5, "mark ") == 0 ||
                  std::find(sent[h].begin(), sent[h].end(), line) != sent[h].end())
          << "not sent: " << line.substr(0, 80);
  }

  const std::string err = tail.Err();
  for (const std::string& label : labels)
    EXPECT_NE(err.find("velstra-tail: " + label + ": following on 127.0.0.1:"), std::string::npos)
        << err;
  for (const std::pair<const char*, FleetHost*>& gone :
       {std::make_pair("web1:a.log", &web1), std::make_pair("web2:a.log", &web2),
        std::make_pair("web3:a.log", &web3)})
    EXPECT_NE(err.find(std::string("velstra-tail: ") + gone.first +
                       ": 127.0.0.1:" + gone.second->port + " closed the connection\n"),
              std::string::npos)
        << err;
  EXPECT_NE(
      err.find("velstra-tail: stranger:a.log: cannot decode the greeting of 127.0.0.1:" +
               web3.port + ": this client's cipher key differs from the daemon's CipherKey\n"),
      std::string::npos)
      << err;
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (const dirent* entry = readdir(proc)) {
    const pid_t candidate = static_cast<pid_t>(std::atol(entry->d_name));
    if (candidate <= 0) continue;
    const std::string stat = ReadFile("/proc/" + std::to_string(candidate) + "/stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int parent = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
      children.push_back(candidate);
  }
  closedir(proc);
  return children;
}

// Gone, or a zombie nobody collected yet: ended either way.
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// The daemon of TailEndToEnd, reached through a real sshd on loopback as an
// operator's fleet would be: hosts.conf says "Via = ssh", and ssh runs
// under a configuration of the test's own (VELSTRA_SSH="ssh -F ...").
class TailOverSsh : public TailEndToEnd {
 protected:
  void SetUp() override {
    const std::string missing = testsupport::SshServer::Unavailable();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TailEndToEnd::SetUp();
    ssh.reset(new testsupport::SshServer(sshDir.Path()));
    ASSERT_TRUE(ssh->Start()) << ssh->Log();
    HostsFile("");
  }

  // hosts.conf: web1 through ssh, jumped through ssh and a jump host,
  // proxied by a ProxyCommand, each the test's daemon; more at the end.
  void HostsFile(const std::string& more) {
    testsupport::WriteFile(dir.Path("hosts.conf"),
                           "[web1]\nVia = ssh\n"
                           "[jumped]\nVia = ssh jump\n"
                           "[proxied]\nAddress = 127.0.0.1\nProxyCommand = ssh -F " +
                               ssh->Config() + " -o BatchMode=yes -W %h:%p jump\n" + more +
                               "[*]\nPort = " + port + "\nKeyFile = " + dir.Path("key") +
                               "\nPasswordFile = " + dir.Path("password") + "\n",
                           0600);
  }
  std::vector<std::string> Hosts(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--hosts", dir.Path("hosts.conf")});
    return arguments;
  }
  std::vector<std::string> Environment(const std::string& config = std::string()) const {
    return {"VELSTRA_SSH=ssh -F " + (config.empty() ? ssh->Config() : config),
            "PATH=/usr/bin:/bin"};
  }
  // The ssh that tail started, once it runs.
  pid_t SshOf(const TailProcess& tail) {
    pid_t found = 0;
    testsupport::WaitUntil(milliseconds(10000), [&] {
      for (pid_t child : ChildrenOf(tail.Pid()))
        if (ReadFile("/proc/" + std::to_string(child) + "/comm") == "ssh\n") found = child;
      return found != 0;
    });
    return found;
  }

  TempDirectory sshDir;
  std::unique_ptr<testsupport::SshServer> ssh;
};

TEST_F(TailOverSsh, ListsAndFollowsThroughSsh) {
  TailProcess list(dir.Path(), Hosts({"--list", "web1", "jumped", "proxied"}), Environment());
  EXPECT_EQ(list.Wait(), 0) << list.Err();
  EXPECT_EQ(list.Out(),
            "web1:a.log\nweb1:www/b.log\njumped:a.log\njumped:www/b.log\n"
            "proxied:a.log\nproxied:www/b.log\n");
  EXPECT_EQ(list.Err(), "");

  TailProcess tail(dir.Path(), Hosts({"--verbose", "web1:a.log", "jumped:www/b.log"}),
                   Environment());
  bool both = false;
  for (int i = 0; i < AppendRounds && !both; ++i) {
    Append(dir.Path("www/a.log"), "a line " + std::to_string(i) + "\n");
    Append(dir.Path("www/www/b.log"), "b line " + std::to_string(i) + "\n");
    both = testsupport::WaitUntil(AppendPause, [&] {
      const std::string out = tail.Out();
      return out.find("web1:a.log: a line") != std::string::npos &&
             out.find("jumped:www/b.log: b line") != std::string::npos;
    });
  }
  ASSERT_TRUE(both) << tail.Out() << tail.Err();
  tail.Signal(SIGTERM);
  EXPECT_EQ(tail.Wait(), 0) << tail.Err();
  EXPECT_NE(tail.Err().find("web1:a.log: following on 127.0.0.1:" + port + " on web1 via ssh:"),
            std::string::npos)
      << tail.Err();
  EXPECT_NE(tail.Err().find("jumped:www/b.log: following on 127.0.0.1:" + port +
                            " on jumped via ssh through jump:"),
            std::string::npos)
      << tail.Err();
  // Every conversation ended with "quit" through ssh.
  EXPECT_EQ(daemon->Log().find("onnection closed by client"), std::string::npos) << daemon->Log();
}

TEST_F(TailOverSsh, SshsFailureIsTheTargetsReason) {
  const int closedPort = testsupport::FreeLoopbackPort();
  const std::string wrongKey = ssh->ClientConfig("wrong", ssh->WrongKnownHosts(), ssh->UserKey());
  const std::string noKey = ssh->ClientConfig("none", sshDir.Path("empty"), ssh->UserKey());
  const std::string stranger = ssh->ClientConfig("stranger", ssh->KnownHosts(), ssh->StrangerKey());
  const std::string noServer =
      ssh->ClientConfig("noserver", ssh->KnownHosts(), ssh->UserKey(), closedPort);
  testsupport::WriteFile(sshDir.Path("empty"), "");
  struct Case {
    const char* title;
    std::string config;
    std::vector<std::string> arguments;
    std::vector<std::string> reasons;
  } cases[] = {
      {"a host key that is not the server's",
       wrongKey,
       {"--list", "web1"},
       {"REMOTE HOST IDENTIFICATION HAS CHANGED! Host key verification failed.\n"}},
      {"an unknown host key",
       noKey,
       {"--list", "web1"},
       {"and you have requested strict checking. Host key verification failed.\n"}},
      {"a user key the server does not know",
       stranger,
       {"--list", "web1"},
       {"Permission denied (publickey"}},
      {"no sshd", noServer, {"--list", "web1"}, {"Connection refused\n"}},
      {"no daemon behind sshd",
       std::string(),
       {"--port", std::to_string(closedPort), "--list", "web1"},
       {"cannot connect to 127.0.0.1:" + std::to_string(closedPort) +
        " on web1 via ssh: channel 0: open failed: connect failed: Connection refused; stdio "
        "forwarding failed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TailProcess tail(dir.Path(), Hosts(c.arguments), Environment(c.config));
    EXPECT_EQ(tail.Wait(), TailExitNoConnection) << tail.Err();
    EXPECT_EQ(tail.Out(), "");
    const std::string err = tail.Err();
    for (const std::string& reason : c.reasons)
      EXPECT_NE(err.find(reason), std::string::npos) << err;
    // One line of the target's, ssh's words in it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("velstra-tail: web1: cannot connect to 127.0.0.1:", 0), 0u) << err;
  }
}

TEST_F(TailOverSsh, RetryFollowsARestartedDaemonThroughSsh) {
  TailProcess tail(dir.Path(), Hosts({"--retry", "web1:a.log"}), Environment());
  ASSERT_TRUE(AppendUntilSeen(tail, "before")) << tail.Err();
  const pid_t first = SshOf(tail);
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->WaitExit(milliseconds(10000)), 0);
  // The ssh of the lost connection ends with it.
  EXPECT_TRUE(testsupport::WaitUntil(milliseconds(10000), [&] { return Ended(first); }));
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(AppendUntilSeen(tail, "after")) << tail.Out() << tail.Err();
  tail.Signal(SIGTERM);
  EXPECT_EQ(tail.Wait(), 0) << tail.Err();
  EXPECT_NE(tail.Err().find("127.0.0.1:" + port +
                            " on web1 via ssh closed the connection; reconnecting in 1 s"),
            std::string::npos)
      << tail.Err();
  EXPECT_NE(tail.Err().find("reconnected to 127.0.0.1:" + port + " on web1 via ssh"),
            std::string::npos)
      << tail.Err();
}

TEST_F(TailOverSsh, SignalsEndTheClientAndItsSsh) {
  // SIGINT to the client's process group, as Ctrl-C at a terminal sends
  // it: "quit" through ssh, confirmed, then the client and its ssh end.
  {
    TailProcess tail(dir.Path(), Hosts({"web1:a.log"}), Environment());
    ASSERT_TRUE(AppendUntilSeen(tail, "typed")) << tail.Err();
    const pid_t sshPid = SshOf(tail);
    ASSERT_NE(sshPid, 0);
    kill(-tail.Pid(), SIGINT);
    EXPECT_EQ(tail.Wait(milliseconds(10000)), 128 + SIGINT) << tail.Err();
    EXPECT_TRUE(testsupport::WaitUntil(milliseconds(5000), [&] { return Ended(sshPid); }));
    EXPECT_EQ(tail.Err().find("interrupted before"), std::string::npos) << tail.Err();
    EXPECT_EQ(daemon->Log().find("onnection closed by client"), std::string::npos) << daemon->Log();
  }
  // SIGKILL: nothing of the client runs any more, and its ssh goes too.
  TailProcess tail(dir.Path(), Hosts({"web1:a.log"}), Environment());
  ASSERT_TRUE(AppendUntilSeen(tail, "killed")) << tail.Err();
  const pid_t sshPid = SshOf(tail);
  ASSERT_NE(sshPid, 0);
  tail.Signal(SIGKILL);
  EXPECT_EQ(tail.Wait(milliseconds(10000)), 128 + SIGKILL);
  EXPECT_TRUE(testsupport::WaitUntil(milliseconds(5000), [&] { return Ended(sshPid); }));

  // Killed while its ssh still waits for a server that never answers: the
  // ssh goes at once, not at its own timeout.
  testsupport::LoopbackListener silent(0);
  ASSERT_TRUE(silent.Listening());
  const std::string config =
      ssh->ClientConfig("silent", ssh->KnownHosts(), ssh->UserKey(), silent.Port());
  TailProcess waiting(dir.Path(), Hosts({"web1:a.log"}), Environment(config));
  const pid_t waitingSsh = SshOf(waiting);
  ASSERT_NE(waitingSsh, 0);
  waiting.Signal(SIGKILL);
  EXPECT_EQ(waiting.Wait(milliseconds(10000)), 128 + SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(testsupport::WaitUntil(milliseconds(5000), [&] { return Ended(waitingSsh); }));
  EXPECT_LT(std::chrono::steady_clock::now() - killed,
            testsupport::Scaled(DefaultConnectTimeout / 2));
}
}  // namespace

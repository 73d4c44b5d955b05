// velstra-tail against the real velstrad, as an operator runs them: each
// case starts the daemon in a scratch directory on a free loopback port and
// runs the client as a process of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "DaemonHarness.h"
#include "TestSupport.h"

#if defined(VELSTRAD_PATH) && defined(VELSTRA_TAIL_PATH)

namespace {

using std::chrono::milliseconds;
using testsupport::ReadFile;
using testsupport::TempDirectory;

const char Key[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";  // 48 bytes
const char Password[] = "e2e-password";
// Appending goes on until the client shows the line: the daemon checks once
// a second, so fifteen seconds means it will not come.
constexpr int AppendRounds = 60;
constexpr milliseconds AppendPause{250};

void WriteSecret(const std::string& path, const std::string& text) {
  velstra_test::WriteFile(path, text + "\n", 0600);
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// One run of velstra-tail with its output in files.
class TailProcess {
 public:
  TailProcess(const std::string& directory, const std::vector<std::string>& arguments)
      : out(directory + "/tail.out"), err(directory + "/tail.err") {
    pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VELSTRA_TAIL_PATH));
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      char* environment[] = {nullptr};
      execve(VELSTRA_TAIL_PATH, argv.data(), environment);
      _exit(127);
    }
  }
  ~TailProcess() {
    if (pid > 0 && code < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // The exit code; -1 when it ran past the limit (it is then killed).
  int Wait(milliseconds limit = milliseconds(20000)) {
    if (code >= 0) return code;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        code = -1;
        pid = 0;
        return code;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  void Signal(int number) { kill(pid, number); }
  std::string Out() const { return ReadFile(out); }
  std::string Err() const { return ReadFile(err); }

 private:
  std::string out, err;
  pid_t pid = 0;
  int code = -1;
};

class TailEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    port = std::to_string(velstra_test::FreeLoopbackPort());
    mkdir(dir.Path("www").c_str(), 0755);
    mkdir(dir.Path("www/www").c_str(), 0755);
    velstra_test::WriteFile(dir.Path("www/a.log"), "old a\n", 0644);
    velstra_test::WriteFile(dir.Path("www/www/b.log"), "old b\n", 0644);
    velstra_test::WriteFile(dir.Path("www/notes.txt"), "not a log\n", 0644);
    velstra_test::WriteFile(dir.Path("Velstra.cf"),
                            "FileVersion=1.0\n[SessionManager]\n"
                            "[SessionManager\\Ports\\MonitoringPort]\n"
                            "DocumentRoot=\"" +
                                dir.Path("www") +
                                "\"\n"
                                "IncomingServer=\"127.0.0.1\"\n"
                                "IncomingPort=\"" +
                                port +
                                "\"\n"
                                "Password=\"" +
                                Password +
                                "\"\n"
                                "CipherKey=\"" +
                                Key + "\"\n",
                            0600);
    WriteSecret(dir.Path("key"), Key);
    WriteSecret(dir.Path("password"), Password);
    ASSERT_TRUE(StartDaemon());
  }

  bool StartDaemon() {
    daemon.reset(new velstra_test::Daemon(dir.Path()));
    return daemon->Start(VELSTRAD_PATH) && daemon->WaitForLog("listening on", milliseconds(10000));
  }

  std::vector<std::string> Credentials() const {
    return {"--port", port, "--key-file", dir.Path("key"), "--password-file", dir.Path("password")};
  }
  std::vector<std::string> With(std::vector<std::string> arguments,
                                const std::vector<std::string>& more) const {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  }

  TempDirectory dir;
  std::string port;
  std::unique_ptr<velstra_test::Daemon> daemon;
};

TEST_F(TailEndToEnd, ListWithSecretFilesAndWithTheDaemonsConfiguration) {
  TailProcess files(dir.Path(), With(Credentials(), {"--list"}));
  EXPECT_EQ(files.Wait(), 0) << files.Err();
  EXPECT_EQ(files.Out(), "a.log\nwww/b.log\n");
  EXPECT_EQ(files.Err(), "");

  TailProcess config(dir.Path(), {"--config", dir.Path("Velstra.cf"), "--list"});
  EXPECT_EQ(config.Wait(), 0) << config.Err();
  EXPECT_EQ(config.Out(), "a.log\nwww/b.log\n");
}

TEST_F(TailEndToEnd, FollowsTwoFilesUntilSigterm) {
  TailProcess tail(dir.Path(), With(Credentials(), {"a.log", "www/b.log"}));
  // The daemon sends what is appended after its first look at the file:
  // append until both files have come through.
  bool both = false;
  for (int i = 0; i < AppendRounds && !both; ++i) {
    Append(dir.Path("www/a.log"), "a line " + std::to_string(i) + "\n");
    Append(dir.Path("www/www/b.log"), "b line " + std::to_string(i) + "\n");
    std::this_thread::sleep_for(AppendPause);
    const std::string out = tail.Out();
    both = out.find("a line") != std::string::npos && out.find("b line") != std::string::npos;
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
  const std::string closedPort = std::to_string(velstra_test::FreeLoopbackPort());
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TailProcess tail(dir.Path(), c.arguments);
    EXPECT_EQ(tail.Wait(), c.code) << tail.Err();
    EXPECT_NE(tail.Err().find(c.err), std::string::npos) << tail.Err();
    EXPECT_EQ(tail.Out(), "");
  }
  // The refused password was never written anywhere the daemon logs.
  EXPECT_EQ(daemon->Log().find("not the password"), std::string::npos);
}

TEST_F(TailEndToEnd, RetryFollowsARestartedDaemon) {
  TailProcess tail(dir.Path(), With(Credentials(), {"--retry", "a.log"}));
  auto appendUntilSeen = [&](const std::string& tag) {
    for (int i = 0; i < AppendRounds; ++i) {
      Append(dir.Path("www/a.log"), tag + " " + std::to_string(i) + "\n");
      std::this_thread::sleep_for(AppendPause);
      if (tail.Out().find(tag) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(appendUntilSeen("before")) << tail.Err();
  daemon->Signal(SIGTERM);
  ASSERT_EQ(daemon->WaitExit(milliseconds(10000)), 0);
  ASSERT_TRUE(StartDaemon());
  ASSERT_TRUE(appendUntilSeen("after")) << tail.Out() << tail.Err();
  tail.Signal(SIGTERM);
  EXPECT_EQ(tail.Wait(), 0) << tail.Err();
  EXPECT_NE(tail.Err().find("closed the connection; reconnecting in 1 s (lines appended meanwhile "
                            "are not replayed)"),
            std::string::npos)
      << tail.Err();
}

}  // namespace

#else
TEST(TailEndToEnd, NeedsTheDaemonAndTheClient) {
  GTEST_SKIP() << "velstrad or velstra-tail not built";
}
#endif

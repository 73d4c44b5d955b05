// Runs the real velstrad for end-to-end tests: copied into a temporary
// directory (it works in its executable's directory), started there by its
// full path, with every wait bounded, and stopped by the pid it wrote.
#ifndef TESTS_SUPPORT_DAEMONHARNESS_H
#define TESTS_SUPPORT_DAEMONHARNESS_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "LoopbackSupport.h"
#include "TestSupport.h"

namespace velstra_test {

using testsupport::FreeLoopbackPort;
using testsupport::ReadFile;
using testsupport::WaitUntil;

// Writes the whole file and gives it the mode; the daemon warns about a
// configuration that others can read, so files start private.
inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  testsupport::WriteFile(path, text);
  chmod(path.c_str(), mode);
}

// The daemon detaches (forks); the test process becomes the subreaper of
// its descendants so that it can collect the detached daemon's exit status.
class Daemon {
 public:
  explicit Daemon(const std::string& directory) : dir(directory) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  // A daemon still running is killed, so no test leaves one behind.
  ~Daemon() {
    if (pid > 0 && Alive()) {
      kill(pid, SIGKILL);
      WaitExit(std::chrono::seconds(5));
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Copies the binary into the directory and starts it there by its full
  // path with the given extra arguments; returns once the half that detaches
  // has exited, so that the daemon itself is a child of this process.
  bool Launch(const std::string& binary, const std::vector<std::string>& arguments = {}) {
    const std::string target = dir + "/velstrad";
    std::error_code error;
    std::filesystem::copy_file(binary, target, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return false;
    std::vector<std::string> words{target};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      execv(target.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Launch, then the pid the daemon wrote; false when no pid file appeared
  // in time. A pid file left by an earlier daemon is removed first, so its
  // pid is not taken for the new one's.
  bool Start(const std::string& binary, const std::vector<std::string>& arguments = {},
             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string pidFile = PidFile();
    std::error_code ignored;
    std::filesystem::remove(pidFile, ignored);
    if (!Launch(binary, arguments)) return false;
    if (!WaitUntil(limit, [&] { return ReadFile(pidFile).find('\n') != std::string::npos; }))
      return false;
    pid = std::atoi(ReadFile(pidFile).c_str());
    return pid > 0;
  }

  std::string PidFile() const { return dir + "/Velstra.pid"; }
  std::string Log() const { return ReadFile(dir + "/Velstra.log"); }

  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitUntil(limit, [&] { return Log().find(text) != std::string::npos; });
  }

  bool Alive() {
    if (pid <= 0 || exited) return false;
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      Reaped(status);
      return false;
    }
    return r == 0;
  }

  void Signal(int sig) const {
    if (pid > 0 && !exited) kill(pid, sig);
  }

  // Sends sig until text shows in the log. A signal that lands before the
  // loop runs is forgotten by the daemon, so it is sent again.
  bool SignalUntilLogged(int sig, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      Signal(sig);
      if (WaitForLog(text, std::chrono::milliseconds(300))) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Waits for the daemon to end; its exit status, or -1 on timeout.
  int WaitExit(std::chrono::milliseconds limit) {
    WaitUntil(limit, [&] { return !Alive(); });
    return exited ? exitStatus : -1;
  }

  // For a daemon that wrote no pid file: the exit status of the first child
  // of this process that ends, or -1 on timeout.
  int WaitAnyChildExit(std::chrono::milliseconds limit) {
    WaitUntil(limit, [&] {
      int status = 0;
      const pid_t r = waitpid(-1, &status, WNOHANG);
      if (r <= 0) return false;
      Reaped(status);
      return true;
    });
    return exited ? exitStatus : -1;
  }

  pid_t Pid() const { return pid; }

 private:
  void Reaped(int status) {
    exited = true;
    exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string dir;
  pid_t pid = 0;
  bool exited = false;
  int exitStatus = -1;
};

}  // namespace velstra_test

#endif  // TESTS_SUPPORT_DAEMONHARNESS_H

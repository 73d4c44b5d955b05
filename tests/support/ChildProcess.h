// A program run by a test: its own process group (so that whatever it
// starts ends with it), its output in files, every wait bounded, and the
// group killed when the object goes, whatever the test did.
#ifndef TESTS_SUPPORT_CHILDPROCESS_H
#define TESTS_SUPPORT_CHILDPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

class ChildProcess {
 public:
  // Runs argv[0] (found on PATH when it has no slash) with standard output
  // and error in the files; the environment is the test's own, with the
  // "NAME=value" settings of environment added.
  ChildProcess(const std::vector<std::string>& argv, const std::string& outFile,
               const std::string& errFile, const std::vector<std::string>& environment = {})
      : out(outFile), err(errFile) {
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      for (const std::string& setting : environment) putenv(const_cast<char*>(setting.c_str()));
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> words;
      for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
      words.push_back(nullptr);
      execvp(words[0], words.data());
      _exit(127);
    }
    // Set here too: the test may signal the group before the child ran.
    if (pid > 0) setpgid(pid, pid);
  }
  ~ChildProcess() {
    if (pid > 0 && code < 0) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  void Signal(int number) const {
    if (pid > 0 && code < 0) kill(pid, number);
  }
  // The exit code (128 + the signal for a signal); -1 when it still runs
  // after the limit.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (code < 0) {
      siginfo_t info = {};
      if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        // Until it is reaped its number stays its group's: what it left
        // running in the group ends with it.
        kill(-pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code;
  }
  std::string Out() const { return ReadFile(out); }
  std::string Err() const { return ReadFile(err); }

 private:
  std::string out, err;
  pid_t pid = -1;
  int code = -1;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_CHILDPROCESS_H

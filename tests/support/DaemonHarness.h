// Runs the real velstrad for end-to-end tests: copied into a temporary
// directory (it works in its executable's directory), on a free loopback
// port, with every wait bounded, and stopped by the pid it wrote.
#ifndef TESTS_SUPPORT_DAEMONHARNESS_H
#define TESTS_SUPPORT_DAEMONHARNESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace velstra_test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  chmod(path.c_str(), mode);
}

// A directory under /tmp, removed with everything in it when destroyed.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/velstra-test-XXXXXX";
    const char* made = mkdtemp(name);
    path = made ? made : "";
  }
  ~TempDir() {
    if (!path.empty()) {
      std::string command = "rm -rf '" + path + "'";
      if (std::system(command.c_str()) != 0) std::perror("rm");
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path; }
  std::string operator/(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// A loopback port that was free a moment ago.
inline int FreeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline bool WaitUntil(const std::chrono::milliseconds& limit, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The daemon detaches (forks); the test process becomes the subreaper of
// its descendants so it can collect the detached daemon's exit status.
class Daemon {
 public:
  explicit Daemon(const std::string& directory) : dir(directory) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~Daemon() {
    if (pid > 0 && Alive()) {
      kill(pid, SIGKILL);
      WaitExit(std::chrono::seconds(5));
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Copies the binary into the directory and starts it there by its full
  // path; returns false when no pid file appeared in time.
  bool Start(const std::string& binary, const std::chrono::milliseconds& limit = std::chrono::seconds(10)) {
    const std::string target = dir + "/velstrad";
    std::string copy = "cp '" + binary + "' '" + target + "'";
    if (std::system(copy.c_str()) != 0) return false;
    pid_t child = fork();
    if (child == 0) {
      execl(target.c_str(), target.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);  // the parent half of the detach exits at once
    const std::string pidFile = dir + "/Velstra.pid";
    if (!WaitUntil(limit, [&] { return ReadFile(pidFile).find('\n') != std::string::npos; }))
      return false;
    pid = std::atoi(ReadFile(pidFile).c_str());
    return pid > 0;
  }

  std::string Log() const { return ReadFile(dir + "/Velstra.log"); }

  bool WaitForLog(const std::string& text, const std::chrono::milliseconds& limit) const {
    return WaitUntil(limit, [&] { return Log().find(text) != std::string::npos; });
  }

  bool Alive() const {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      const_cast<Daemon*>(this)->Reaped(status);
      return false;
    }
    return r == 0;
  }

  void Signal(int sig) const {
    if (pid > 0) kill(pid, sig);
  }

  // Waits for the daemon to end; returns its exit status, or -1 on timeout.
  int WaitExit(const std::chrono::milliseconds& limit) {
    if (exited) return exitStatus;
    WaitUntil(limit, [&] { return !Alive(); });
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

// The one way tests run the real velstrad: copied into a directory of the
// test's own (it works in its executable's directory and writes its pid
// file and log there), started by its full path, every wait bounded, and
// ended when the object goes, whether the test passed or failed; the
// process guard ends it should the test program itself be killed.
#ifndef TESTS_SUPPORT_DAEMON_H
#define TESTS_SUPPORT_DAEMON_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Settings of one section of a configuration file, in the order written.
using Settings = std::vector<std::pair<std::string, std::string>>;

// The text of a configuration file: the manager's section, then one
// monitoring port section for each entry; every value is quoted.
std::string ConfigurationText(const std::vector<Settings>& ports, const Settings& manager = {});

// A monitoring port on 127.0.0.1 over the document root, with its secrets.
Settings LoopbackPort(int port, const std::string& root, const std::string& password,
                      const std::string& key);

class Daemon {
 public:
  // Start-up, the configuration and the ports take well under this.
  static constexpr std::chrono::seconds StartLimit{10};

  // The test process becomes the subreaper of its descendants, so that the
  // daemon, which detaches, stays its child and its exit status can be
  // collected.
  explicit Daemon(const std::string& directory);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Copies the binary into the directory and starts it there by its full
  // path with the given extra arguments; returns once the starting command
  // has ended, which it does when the daemon has started or failed to:
  // whether it ended with status 0. StartStatus and StartError then hold
  // its exit status (-1 if it did not end within the limit) and what it
  // wrote on standard error.
  bool Launch(const std::string& binary, const std::vector<std::string>& arguments = {},
              std::chrono::milliseconds limit = StartLimit);
  // Launch, then the pid the daemon wrote before it read its configuration
  // (read even when the start failed, so that its end can be awaited);
  // whether the start worked and the pid is known. A pid file left by an
  // earlier daemon is removed first, so its pid is not taken for the new
  // one's.
  bool Start(const std::string& binary, const std::vector<std::string>& arguments = {},
             std::chrono::milliseconds limit = StartLimit);
  int StartStatus() const { return startStatus; }
  const std::string& StartError() const { return startError; }
  // Start, and wait until the log says that every configured port listens
  // (listening is how many ports the configuration has).
  bool StartListening(const std::string& binary, int listening = 1);

  std::string PidFile() const { return dir + "/Velstra.pid"; }
  std::string Log() const;
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const;
  // How often text stands in the log.
  size_t CountInLog(const std::string& text) const;

  bool Alive();
  void Signal(int sig) const;
  // Sends sig until text shows in the log. A signal that lands before the
  // loop runs is forgotten by the daemon, so it is sent again.
  bool SignalUntilLogged(int sig, const std::string& text, std::chrono::milliseconds limit);
  // Waits for the daemon to end; its exit status, or -1 on timeout.
  int WaitExit(std::chrono::milliseconds limit);
  // SIGTERM until it goes down, then its exit status (-1 on timeout).
  int Stop();
  // For a daemon that wrote no pid file: the exit status of the first child
  // of this process that ends, or -1 on timeout.
  int WaitAnyChildExit(std::chrono::milliseconds limit);

  pid_t Pid() const { return pid; }
  const std::string& Directory() const { return dir; }

 private:
  void Reaped(int status);

  std::string dir;
  std::string binaryCopy;
  pid_t pid = 0;
  int startStatus = -1;
  std::string startError;
  bool exited = false;
  int exitStatus = -1;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_DAEMON_H

// Debian's sshd for the tests of the clients' ssh ways: its host key, a
// user key and the configurations in the test's directory, on a free
// loopback port, every wait bounded, ended when the object goes. Clients
// reach it with "ssh -F" and a configuration of the test's own, so the
// account's own ~/.ssh is neither read nor written.
#ifndef TESTS_SUPPORT_SSHSERVER_H
#define TESTS_SUPPORT_SSHSERVER_H

#include <memory>
#include <string>

#include "Processes.h"

namespace testsupport {

class SshServer {
 public:
  // Why the tests cannot run sshd here; empty when they can.
  static std::string Unavailable();

  // Makes the keys and sshd's configuration in directory.
  explicit SshServer(const std::string& directory);
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Starts sshd and waits until it listens.
  bool Start();
  // Ends it (SIGTERM, then its group is killed) and collects it.
  void Stop();
  int Port() const { return port; }
  std::string Log() const;

  // A client configuration under which every host name reaches this
  // server as the test's account, with the user key, checking the host key
  // strictly against knownHosts. Returns its path.
  std::string ClientConfig(const std::string& name, const std::string& knownHosts,
                           const std::string& identity, int serverPort = 0) const;
  // The known_hosts that holds this server's key; one that holds another
  // key for it; the user key it lets in and one it does not know.
  std::string KnownHosts() const { return dir + "/known_hosts"; }
  std::string WrongKnownHosts() const { return dir + "/wrong_known_hosts"; }
  std::string UserKey() const { return dir + "/user_key"; }
  std::string StrangerKey() const { return dir + "/stranger_key"; }
  // "ssh -F CONFIG": the command the clients are given (VELSTRA_SSH).
  std::string SshCommand() const { return "ssh -F " + config; }
  const std::string& Config() const { return config; }
  bool Ready() const { return ready; }

 private:
  std::string dir;
  std::string config;
  int port = 0;
  bool ready = false;
  std::unique_ptr<ChildProcess> server;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SSHSERVER_H

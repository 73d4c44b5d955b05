#include "SshServer.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Loopback.h"
#include "TestSupport.h"

namespace testsupport {

namespace {

const char Sshd[] = "/usr/sbin/sshd";
// Key making and start-up take well under a second each.
constexpr std::chrono::seconds KeyLimit{20};
constexpr std::chrono::seconds StartLimit{10};

bool MakeKey(const std::string& path) {
  ChildProcess keygen({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path}, "",
                      path + ".err");
  return keygen.Wait(KeyLimit) == 0;
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

std::string Account() {
  const passwd* entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "root";
}

}  // namespace

std::string SshServer::Unavailable() {
  if (access(Sshd, X_OK) != 0) return std::string(Sshd) + " is not installed (openssh-server)";
  for (const char* program : {"/usr/bin/ssh", "/usr/bin/ssh-keygen"})
    if (access(program, X_OK) != 0) return std::string(program) + " is not installed";
  // sshd separates its privileges, which takes root and its directory.
  if (geteuid() != 0) return "sshd needs root to run here";
  return std::string();
}

SshServer::SshServer(const std::string& directory)
    : dir(directory), config(directory + "/ssh_config"), port(FreeLoopbackPort()) {
  // sshd refuses to start without its privilege separation directory.
  if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return;
  for (const char* name : {"host_key", "other_host_key", "user_key", "stranger_key"})
    if (!MakeKey(dir + "/" + name)) return;
  WriteFile(dir + "/authorized_keys", ReadFile(dir + "/user_key.pub"));
  const std::string where = "[127.0.0.1]:" + std::to_string(port) + " ";
  WriteFile(KnownHosts(), where + FirstLine(ReadFile(dir + "/host_key.pub")) + "\n");
  WriteFile(WrongKnownHosts(), where + FirstLine(ReadFile(dir + "/other_host_key.pub")) + "\n");
  WriteFile(dir + "/sshd_config",
            "ListenAddress 127.0.0.1\n"
            "HostKey " +
                dir + "/host_key\n" + "PidFile " + dir + "/sshd.pid\n" + "AuthorizedKeysFile " +
                dir +
                "/authorized_keys\n"
                "StrictModes no\n"
                "UsePAM no\n"
                "PermitRootLogin prohibit-password\n"
                "PasswordAuthentication no\n"
                "KbdInteractiveAuthentication no\n"
                "AllowTcpForwarding yes\n"
                "AllowAgentForwarding no\n"
                "X11Forwarding no\n"
                "PrintMotd no\n");
  ClientConfig("ssh_config", KnownHosts(), UserKey());
  ready = true;
}

SshServer::~SshServer() {
  Stop();
}

std::string SshServer::ClientConfig(const std::string& name, const std::string& knownHosts,
                                    const std::string& identity, int serverPort) const {
  const std::string path = dir + "/" + name;
  WriteFile(path,
            "Host *\n"
            "  HostName 127.0.0.1\n"
            "  Port " +
                std::to_string(serverPort ? serverPort : port) + "\n" + "  User " + Account() +
                "\n" + "  IdentityFile " + identity +
                "\n"
                "  IdentitiesOnly yes\n"
                "  IdentityAgent none\n"
                "  UserKnownHostsFile " +
                knownHosts +
                "\n"
                "  GlobalKnownHostsFile /dev/null\n"
                "  StrictHostKeyChecking yes\n"
                "  UpdateHostKeys no\n"
                "  PasswordAuthentication no\n"
                "  KbdInteractiveAuthentication no\n"
                "  ControlMaster no\n"
                "  ControlPath none\n");
  return path;
}

bool SshServer::Start() {
  if (!ready) return false;
  Stop();
  // sshd must be started by its full path.
  server.reset(
      new ChildProcess({Sshd, "-D", "-e", "-f", dir + "/sshd_config", "-p", std::to_string(port)},
                       "", dir + "/sshd.log"));
  return server->Started() && WaitUntil(StartLimit, [&] {
           return Log().find("Server listening on 127.0.0.1 port " + std::to_string(port)) !=
                  std::string::npos;
         });
}

void SshServer::Stop() {
  if (!server) return;
  server->Signal(SIGTERM);
  server->WaitOrKill(std::chrono::seconds(5));
  server.reset();
}

std::string SshServer::Log() const {
  return ReadFile(dir + "/sshd.log");
}

}  // namespace testsupport

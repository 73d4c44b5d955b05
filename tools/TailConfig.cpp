#include "TailConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "FWException.h"
#include "FWIniParser.h"
#include "FWStringUtils.h"
#include "MonitoringPort.h"
#include "SessionManager.h"

std::string ReadTailConfiguration(const std::string& path, TailSettings& found) {
  // The daemon treats a missing file as an empty one; asked for by name,
  // it is an error here.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path + ": " + GetErrorMessage(errno);
  close(fd);

  SessionManager manager;
  try {
    FWIniParser parser("1.0", false);
    parser.ParseToObject(manager, path, true);
  } catch (const FWException& e) {
    return "cannot read " + path + ": " + e.GetText();
  }
  for (const ProxyPort* port : manager.GetPorts()) {
    const MonitoringPort* monitoring = dynamic_cast<const MonitoringPort*>(port);
    if (!monitoring) continue;
    found.port = monitoring->GetIncomingPort();
    found.user = monitoring->GetUser();
    found.key = monitoring->GetCipherKey();
    found.password = monitoring->GetPassword();
    // A port on all interfaces is reached on the loopback address.
    const std::string server = monitoring->GetIncomingServer();
    if (!server.empty() && server != "0.0.0.0") found.host = server;
    return std::string();
  }
  return path + " holds no monitoring port";
}

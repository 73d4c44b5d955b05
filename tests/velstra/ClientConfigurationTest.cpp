// velstra-tail reads a daemon's Velstra.cf without linking the daemon, so
// its reading is checked here against the daemon's own reader: whatever the
// daemon would listen on and ask for, the client takes.
#include <gtest/gtest.h>

#include <string>

#include "FWException.h"
#include "FWIniParser.h"
#include "MonitoringPort.h"
#include "SessionManager.h"
#include "TailConfig.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDirectory;
using testsupport::WriteFile;

// What the daemon makes of the file: the first monitoring port's settings,
// or false when the file holds none or does not read.
bool DaemonReads(const std::string& path, TailSettings& found) {
  SessionManager manager;
  try {
    FWIniParser parser("1.0", false);
    parser.ParseToObject(manager, path, true);
  } catch (const FWException&) {
    return false;
  }
  for (const ProxyPort* port : manager.GetPorts()) {
    const MonitoringPort* monitoring = dynamic_cast<const MonitoringPort*>(port);
    if (!monitoring) continue;
    found.port = monitoring->GetIncomingPort();
    found.user = monitoring->GetUser();
    found.key = monitoring->GetCipherKey();
    found.password = monitoring->GetPassword();
    const std::string server = monitoring->GetIncomingServer();
    if (!server.empty() && server != "0.0.0.0") found.host = server;
    return true;
  }
  return false;
}

TEST(ClientConfiguration, TheClientTakesWhatTheDaemonReads) {
  const std::string head = "FileVersion=1.0\n[SessionManager]\n";
  const std::string port = "[SessionManager\\Ports\\MonitoringPort]\n";
  const std::string files[] = {
      head + port + "CipherKey=k\nPassword=p\n",
      head + port + "IncomingPort=19555\nIncomingServer=127.0.0.2\nUser=watcher\n",
      head + port + "incomingport = 19555 \n  USER=\"a b\"  \npassword=\"\"\n",
      "FileVersion=\"1.0\"\r\n[SessionManager]\r\n" + port + "CipherKey=\"x y\"\r\nUser=u\r\n",
      "; comment\n# another\n\n" + head + "MaxLogFileDays=3\n" + port + "Password=a=b\n",
      head + "[SessionManager\\Ports\\monitoringport]\nIncomingServer=\"0.0.0.0\"\n" + port +
          "IncomingPort=2\n",
      head + port + "CipherKey=\"quoted \"inside\" too\"\nPassword='single'\n",
      head + port + "User=tab\there\nIncomingPort=\"9081\"\n",
      head + port + "Password=\"unbalanced\n",
      head,
      "FileVersion=2.0\n" + port,
      head + "[SessionManager\\Ports\\MonitoringPort\nUser=x\n",
      head + port + "User x\n",
  };
  TempDirectory dir;
  const std::string path = dir.Path("Velstra.cf");
  for (const std::string& file : files) {
    WriteFile(path, file);
    TailSettings daemon, client;
    daemon.host = client.host = "unset";
    const bool daemonPort = DaemonReads(path, daemon);
    const bool clientPort = ReadTailConfiguration(path, client).empty();
    ASSERT_EQ(clientPort, daemonPort) << file;
    if (!daemonPort) continue;
    EXPECT_EQ(client.port, daemon.port) << file;
    EXPECT_EQ(client.host, daemon.host) << file;
    EXPECT_EQ(client.user, daemon.user) << file;
    EXPECT_EQ(client.password, daemon.password) << file;
    EXPECT_EQ(client.key, daemon.key) << file;
  }
}

}  // namespace

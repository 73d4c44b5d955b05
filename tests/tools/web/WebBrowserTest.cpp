// velstra-web in headless Chromium against real velstrad daemons on
// loopback: the daemons and velstra-web run from a scratch directory, the
// browser is driven by browser-test.mjs (node, the DevTools protocol over
// a pipe), and every process started here ends by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <regex>

#include "ChildProcess.h"
#include "DaemonHarness.h"
#include "TestSupport.h"

#if defined(VELSTRAD_PATH) && defined(VELSTRA_WEB_PATH)

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ChildProcess;
using testsupport::TempDirectory;

const char Key[] = "web-test-key-0123456789abcdefghijklmnopqrstuvwxyz";
const char OtherKey[] = "another-key-of-another-fleet-0123456789abcdefgh";
const char Password[] = "web-test-password";
// The browser script's own waits are bounded; this bounds the whole run.
constexpr seconds BrowserRunLimit{100};

// One daemon with its DocumentRoot, on a free loopback port.
class Site {
 public:
  std::string port;

  Site(const TempDirectory& dir, const std::string& name, const std::string& key)
      : root(dir.Path(name + "-www")), home(dir.Path(name)), daemon(home) {
    mkdir(root.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    velstra_test::WriteFile(root + "/access.log", "", 0644);
    velstra_test::WriteFile(root + "/error.log", "", 0644);
    port = std::to_string(velstra_test::FreeLoopbackPort());
    velstra_test::WriteFile(home + "/Velstra.cf",
                            "FileVersion=1.0\n[SessionManager]\n"
                            "[SessionManager\\Ports\\MonitoringPort]\n"
                            "DocumentRoot=\"" +
                                root + "\"\nIncomingServer=\"127.0.0.1\"\n" + "IncomingPort=\"" +
                                port + "\"\nPassword=\"" + Password + "\"\nCipherKey=\"" + key +
                                "\"\n");
  }
  bool Start() {
    return daemon.Start(VELSTRAD_PATH) && daemon.WaitForLog("listening on", seconds(10));
  }
  void Stop() {
    daemon.SignalUntilLogged(SIGTERM, "Going down", seconds(10));
    daemon.WaitExit(seconds(10));
  }
  std::string Log(const std::string& name) const { return root + "/" + name; }

 private:
  std::string root;
  std::string home;
  velstra_test::Daemon daemon;
};

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(WebBrowser, PageFollowsFiltersPausesCopiesAndShowsRefusals) {
  TempDirectory dir;
  // Two web servers of one fleet, and one whose daemon has another key.
  Site web1(dir, "web1", Key), web2(dir, "web2", Key), web3(dir, "web3", OtherKey);
  for (Site* site : {&web1, &web2, &web3}) ASSERT_TRUE(site->Start());
  velstra_test::WriteFile(dir.Path("fleet.key"), std::string(Key) + "\n");
  velstra_test::WriteFile(dir.Path("fleet.password"), std::string(Password) + "\n");
  velstra_test::WriteFile(dir.Path("hosts.conf"),
                          "[web1]\nAddress = 127.0.0.1\nPort = " + web1.port +
                              "\n[web2]\nAddress = 127.0.0.1\nPort = " + web2.port +
                              "\n[web3]\nAddress = 127.0.0.1\nPort = " + web3.port +
                              "\n[web*]\nKeyFile = fleet.key\nPasswordFile = fleet.password\n");

  ChildProcess web({VELSTRA_WEB_PATH, "--listen", "127.0.0.1:0", "--hosts", dir.Path("hosts.conf"),
                    "web1:access.log", "web2:access.log"},
                   dir.Path("web.out"), dir.Path("web.err"));
  ASSERT_TRUE(web.Started());
  std::smatch found;
  const std::regex address(
      "velstra-web: open (http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]+)\n");
  std::string out;
  ASSERT_TRUE(velstra_test::WaitUntil(seconds(10),
                                      [&] {
                                        out = web.Out();
                                        return std::regex_search(out, found, address);
                                      }))
      << web.Out() << web.Err();
  const std::string url = found[1];

  const std::string config =
      "{\"url\":" + Json(url) +
      ",\"panes\":[{\"target\":\"web1:access.log\",\"log\":" + Json(web1.Log("access.log")) +
      "},{\"target\":\"web2:access.log\",\"log\":" + Json(web2.Log("access.log")) +
      "}],\"hosts\":[\"web1\",\"web2\",\"web3\"]," +
      "\"refused\":\"web3:access.log\",\"screenshot\":" + Json(VELSTRA_WEB_SCREENSHOT) + "}";
  ChildProcess browser({"node", VELSTRA_WEB_TEST_DIR "/browser-test.mjs", config},
                       dir.Path("browser.out"), dir.Path("browser.err"));
  const int code = browser.Wait(BrowserRunLimit);
  std::cout << browser.Out() << browser.Err();
  EXPECT_EQ(code, 0) << "velstra-web said:\n" << web.Err();

  // SIGTERM: "quit" to every daemon, then a clean end.
  web.Signal(SIGTERM);
  EXPECT_EQ(web.Wait(seconds(10)), 0) << web.Err();
  for (Site* site : {&web1, &web2, &web3}) site->Stop();
}

}  // namespace

#endif

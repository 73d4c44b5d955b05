// velstra-web in headless Chromium against real velstrad daemons on
// loopback: the daemons and velstra-web run from a scratch directory, the
// browser is driven by browser-test.mjs (node, the DevTools protocol over
// a pipe), and every process started here ends by its pid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "Daemon.h"
#include "Loopback.h"
#include "Processes.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::ChildProcess;
using testsupport::TempDirectory;

// Shared by web1 and web2, and written to the key file that velstra-web reads.
const char Key[] = "web-test-key-0123456789abcdefghijklmnopqrstuvwxyz";
// Only web3's daemon has this one, so velstra-web, which presents Key to every host, is refused
// there.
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
    testsupport::WriteFile(root + "/access.log", "", 0644);
    testsupport::WriteFile(root + "/error.log", "", 0644);
    port = std::to_string(testsupport::FreeLoopbackPort());
    testsupport::WriteFile(home + "/Velstra.cf",
                           testsupport::ConfigurationText(
                               {testsupport::LoopbackPort(std::stoi(port), root, Password, key)}),
                           0600);
  }
  bool Start() { return daemon.StartListening(VELSTRAD_PATH); }
  void Stop() { daemon.Stop(); }
  std::string Log(const std::string& name) const { return root + "/" + name; }
  const std::string& Root() const { return root; }

 private:
  std::string root;
  std::string home;
  testsupport::Daemon daemon;
};

// Quotes and backslashes are escaped and nothing else, so a"b becomes "a\"b". The text must hold
// no control characters, which suits the paths and addresses passed here.
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The address velstra-web printed, "SCHEME://127.0.0.1:PORT/?token=HEX",
// once it has; empty when none came.
std::string PrintedAddress(ChildProcess& web, const std::string& scheme) {
  const std::string before = "velstra-web: open ", start = scheme + "://127.0.0.1:";
  // Checks the whole form, so that a malformed address fails here and not later in the browser or
  // in node.
  const auto shaped = [&](const std::string& url) {
    const size_t slash = url.find("/?token=", start.size());
    // True if the range is not empty and holds only characters of the set. For the port the first
    // character outside the set is the slash at to itself; for the token there is none, and npos
    // is larger than to.
    const auto all = [&](size_t from, size_t to, const char* set) {
      return to > from && url.find_first_not_of(set, from) >= to;
    };
    // The order matters: slash is used as a position only after it is known not to be npos. The 8
    // added to it is the length of "/?token=".
    return url.compare(0, start.size(), start) == 0 && slash != std::string::npos &&
           all(start.size(), slash, "0123456789") && all(slash + 8, url.size(), "0123456789abcdef");
  };
  std::string url;
  // The result can be ignored: after a timeout url is still empty, which shaped rejects, and the
  // caller gets an empty string.
  testsupport::WaitUntil(seconds(10), [&] {
    const std::string out = web.Out();
    const size_t at = out.find(before);
    const size_t end = at == std::string::npos ? at : out.find('\n', at);
    // Output is read while the process writes it, so the line counts only once its line end is
    // there; otherwise a token cut in the middle could pass for a whole one.
    if (end == std::string::npos) return false;
    url = out.substr(at + before.size(), end - at - before.size());
    return true;
  });
  return shaped(url) ? url : std::string();
}

TEST(WebBrowser, PageFollowsFiltersPausesCopiesAndShowsRefusals) {
  TempDirectory dir;
  // Two web servers of one fleet, and one whose daemon has another key.
  Site web1(dir, "web1", Key), web2(dir, "web2", Key), web3(dir, "web3", OtherKey);
  for (Site* site : {&web1, &web2, &web3}) ASSERT_TRUE(site->Start());
  testsupport::WriteFile(dir.Path("fleet.key"), std::string(Key) + "\n");
  testsupport::WriteFile(dir.Path("fleet.password"), std::string(Password) + "\n");
  testsupport::WriteFile(dir.Path("hosts.conf"),
                         "[web1]\nAddress = 127.0.0.1\nPort = " + web1.port +
                             "\n[web2]\nAddress = 127.0.0.1\nPort = " + web2.port +
                             "\n[web3]\nAddress = 127.0.0.1\nPort = " + web3.port +
                             "\n[web*]\nKeyFile = fleet.key\nPasswordFile = fleet.password\n");

  ChildProcess web({VELSTRA_WEB_PATH, "--listen", "127.0.0.1:0", "--hosts", dir.Path("hosts.conf"),
                    "web1:access.log", "web2:access.log"},
                   dir.Path("web.out"), dir.Path("web.err"));
  ASSERT_TRUE(web.Started());
  const std::string url = PrintedAddress(web, "http");
  ASSERT_NE(url, "") << web.Out() << web.Err();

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

  // SIGTERM: "quit" to every daemon, then a clean end, with its CPU and
  // the part of it the charts took.
  web.Signal(SIGTERM);
  EXPECT_EQ(web.Wait(seconds(10)), 0) << web.Err();
  const std::string out = web.Out();
  const size_t said = out.find("velstra-web: stopped after ");
  double cpu = -1, charts = -1;
  ASSERT_NE(said, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + said,
                        "velstra-web: stopped after %lf s of CPU, %lf s of it for the charts", &cpu,
                        &charts),
            2)
      << out;
  EXPECT_GT(charts, 0) << out;
  EXPECT_LT(charts, cpu) << out;
  for (Site* site : {&web1, &web2, &web3}) site->Stop();
}

TEST(WebBrowser, ChartsLongAndEndlessLinesFleetPaneAndNarrowWindow) {
  TempDirectory dir;
  Site web1(dir, "web1", Key), web2(dir, "web2", Key);
  for (Site* site : {&web1, &web2}) {
    testsupport::WriteFile(site->Log("endless.log"), "", 0644);
    ASSERT_TRUE(site->Start());
  }
  testsupport::WriteFile(dir.Path("fleet.key"), std::string(Key) + "\n");
  testsupport::WriteFile(dir.Path("fleet.password"), std::string(Password) + "\n");
  testsupport::WriteFile(dir.Path("hosts.conf"),
                         "[web1]\nAddress = 127.0.0.1\nPort = " + web1.port +
                             "\n[web2]\nAddress = 127.0.0.1\nPort = " + web2.port +
                             "\n[web*]\nKeyFile = fleet.key\nPasswordFile = fleet.password\n");
  ChildProcess web({VELSTRA_WEB_PATH, "--listen", "127.0.0.1:0", "--hosts", dir.Path("hosts.conf"),
                    "web1:access.log", "web*:access.log"},
                   dir.Path("web.out"), dir.Path("web.err"));
  ASSERT_TRUE(web.Started());
  const std::string url = PrintedAddress(web, "http");
  ASSERT_NE(url, "") << web.Out() << web.Err();

  const std::string config = "{\"url\":" + Json(url) + ",\"hosts\":{\"web1\":" + Json(web1.Root()) +
                             ",\"web2\":" + Json(web2.Root()) +
                             "},\"screenshot\":" + Json(VELSTRA_WEB_SCREENSHOT) + "}";
  ChildProcess browser({"node", VELSTRA_WEB_TEST_DIR "/browser-reading.mjs", config},
                       dir.Path("reading.out"), dir.Path("reading.err"));
  const int code = browser.Wait(BrowserRunLimit);
  std::cout << browser.Out() << browser.Err();
  EXPECT_EQ(code, 0) << "velstra-web said:\n" << web.Err();

  web.Signal(SIGTERM);
  EXPECT_EQ(web.Wait(seconds(10)), 0) << web.Err();
  for (Site* site : {&web1, &web2}) site->Stop();
}

TEST(WebServer, ServesHttpsWithASecureCookieAndEndsOnSigint) {
  TempDirectory dir;
  Site web1(dir, "web1", Key);
  ASSERT_TRUE(web1.Start());
  testsupport::WriteFile(dir.Path("key"), std::string(Key) + "\n");
  testsupport::WriteFile(dir.Path("password"), std::string(Password) + "\n");
  // Self-signed and valid for a day, with the key left unencrypted so that no passphrase is asked
  // for. The subjectAltName is needed because the client connects to an IP address and Node checks
  // it against that field.
  ChildProcess certificate({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                            "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", dir.Path("tls.key"), "-out", dir.Path("tls.pem")},
                           dir.Path("openssl.out"), dir.Path("openssl.err"));
  ASSERT_EQ(certificate.Wait(seconds(30)), 0) << certificate.Err();

  // This test names its daemon by options instead of a hosts.conf, so the file is plain
  // "access.log" without a host.
  const std::vector<std::string> daemon{"--host",          "127.0.0.1",         "-p",
                                        web1.port,         "--key-file",        dir.Path("key"),
                                        "--password-file", dir.Path("password")};
  // The certificate's path must stay at index 4, which is replaced further down for the failing
  // start.
  std::vector<std::string> arguments{VELSTRA_WEB_PATH,   "--listen",          "127.0.0.1:0",
                                     "--tls-cert",       dir.Path("tls.pem"), "--tls-key",
                                     dir.Path("tls.key")};
  arguments.insert(arguments.end(), daemon.begin(), daemon.end());
  arguments.push_back("access.log");
  ChildProcess web(arguments, dir.Path("web.out"), dir.Path("web.err"));
  const std::string url = PrintedAddress(web, "https");
  ASSERT_NE(url, "") << web.Out() << web.Err();

  // Node trusts the test's certificate, and only that one.
  const std::string script =
      "const url = process.argv[1]; const base = url.replace(/\\/\\?token=.*$/, '');"
      "const denied = await fetch(base + '/');"
      "const entry = await fetch(url, {redirect: 'manual'});"
      "const cookie = entry.headers.get('set-cookie') || '';"
      "const page = await fetch(base + '/', {headers: {cookie: cookie.split(';')[0]}});"
      "console.log(denied.status, entry.status, page.status, cookie.replace(/=[0-9a-f]+/, '=T'));";
  // With -e there is no script path, so the address is process.argv[1]. Node reads
  // NODE_EXTRA_CA_CERTS when it starts, so it has to be in the environment and cannot be set by
  // the script.
  ChildProcess client({"node", "--input-type=module", "-e", script, url}, dir.Path("node.out"),
                      dir.Path("node.err"), {"NODE_EXTRA_CA_CERTS=" + dir.Path("tls.pem")});
  ASSERT_EQ(client.Wait(seconds(30)), 0) << client.Err();
  const std::string port = url.substr(url.rfind(':') + 1, url.find('/', 8) - url.rfind(':') - 1);
  // In order: no cookie is denied, the address with the token is answered directly and not by a
  // redirect, and the cookie alone then opens the page. The script replaces the token by T, since
  // it differs on each run.
  EXPECT_EQ(client.Out(),
            "401 200 200 velstra_web_" + port + "=T; Path=/; HttpOnly; SameSite=Strict; Secure\n")
      << client.Err();

  web.Signal(SIGINT);
  EXPECT_EQ(web.Wait(seconds(10)), 0) << web.Err();

  // A certificate that does not load is a usage error, said at once.
  arguments[4] = dir.Path("missing.pem");
  ChildProcess refused(arguments, dir.Path("refused.out"), dir.Path("refused.err"));
  // Exit code 2 tells a usage error from the 0 of an orderly end.
  EXPECT_EQ(refused.Wait(seconds(10)), 2);
  EXPECT_NE(refused.Err().find("cannot use the certificate"), std::string::npos) << refused.Err();
  web1.Stop();
}

}  // namespace

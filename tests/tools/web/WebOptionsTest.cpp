#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "TestSupport.h"
#include "WebOptions.h"

namespace {

using testsupport::TempDirectory;

// A scratch home with a private hosts file, and the secrets in the
// environment.
class Fleet {
 public:
  // The parent directory comes first because mkdir makes one level only. No hosts file is written
  // here, so a test that skips WriteHosts runs without a fleet.
  Fleet() {
    mkdir(dir.Path(".config").c_str(), 0700);
    mkdir(dir.Path(".config/velstra").c_str(), 0700);
    variables["HOME"] = dir.Path();
    variables["VELSTRA_CIPHER_KEY"] = "environment-key";
    variables["VELSTRA_PASSWORD"] = "environment-password";
  }
  void WriteHosts(const std::string& text) {
    testsupport::WriteFile(HostsFile(), text);
    // Set after the write, so the file ends up private to its owner whatever mode it was created
    // with.
    chmod(HostsFile().c_str(), 0600);
  }
  std::string HostsFile() const { return dir.Path(".config/velstra/hosts.conf"); }
  // The lookup keeps this and hands out pointers into the map: it must not outlive the Fleet, and
  // a pointer holds only until its variable is changed or erased. An unset name gives null, not an
  // empty string.
  EnvironmentLookup Environment() const {
    return [this](const char* name) -> const char* {
      const auto found = variables.find(name);
      return found == variables.end() ? nullptr : found->second.c_str();
    };
  }
  // The warnings are those of the latest run alone, but settings is not reset: pass a fresh one
  // for each parse.
  std::string Parse(const std::vector<std::string>& arguments, WebSettings& settings) {
    warnings.clear();
    return ParseWebOptions(arguments, Environment(), NoConfiguration, settings, warnings);
  }
  // A configuration reader that always fails: it returns an error naming the path, so a test that
  // came to read a daemon's file would show it.
  static std::string NoConfiguration(const std::string& path, TailSettings&) {
    return "no " + path;
  }

  TempDirectory dir;
  std::map<std::string, std::string> variables;
  std::vector<std::string> warnings;
};

// An empty host means loopback, not all interfaces, and port 0 is accepted, which lets the system
// pick a free one. 65536 is one past the largest port. An IPv6 address needs its brackets:
// "::1:8080" is itself a valid address, so where the port starts would be unclear.
TEST(WebOptions, ListenAddresses) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    int port;
  } const cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::1]:8443", "::1", 8443},
      {":9000", "127.0.0.1", 9000},
      {"0.0.0.0:80", "0.0.0.0", 80},
      {"localhost:8080", "localhost", 8080},
      {"8080", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:http", nullptr, 0},
      {"[::1]8080", nullptr, 0},
      {"::1:8080", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::string host;
    // No case expects -1, so a port that was never set cannot pass for the expected 0.
    int port = -1;
    const std::string error = ParseListen(c.text, host, port);
    if (!c.host) {
      EXPECT_NE(error, "") << c.text;
      continue;
    }
    EXPECT_EQ(error, "") << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

TEST(WebOptions, OnlyLoopbackAddressesCountAsLocal) {
  for (const char* host : {"127.0.0.1", "127.3.4.5", "::1", "localhost"})
    EXPECT_TRUE(IsLoopback(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "192.0.2.1", "2001:db8::1"})
    EXPECT_FALSE(IsLoopback(host)) << host;
}

TEST(WebOptions, OwnOptionsAndTheDaemonOptionsApart) {
  Fleet fleet;
  fleet.WriteHosts("[web1]\nAddress = 192.0.2.1\nPort = 19081\n");
  WebSettings settings;
  ASSERT_EQ(fleet.Parse({"--listen=127.0.0.1:0", "-p", "19080", "web1:access.log", "--token-file",
                         "/t", "-u", "bob", "error.log"},
                        settings),
            "");
  EXPECT_EQ(settings.listenPort, 0);
  EXPECT_EQ(settings.tokenFile, "/t");
  // --listen and --token-file are consumed and the two targets are sorted out; what is left keeps
  // its order, each value a word of its own after its option.
  EXPECT_EQ(settings.daemonOptions, (std::vector<std::string>{"-p", "19080", "-u", "bob"}));
  ASSERT_EQ(settings.tail.targets.size(), 2u);
  const TailTarget& web1 = settings.tail.targets[0];
  EXPECT_EQ(web1.label, "web1:access.log");
  EXPECT_EQ(web1.host, "web1");
  EXPECT_EQ(web1.address, "192.0.2.1");
  // The command line's port and user apply to every host.
  EXPECT_EQ(web1.port, "19080");
  EXPECT_EQ(web1.user, "bob");
  // The section names no key file, so the key comes from the environment.
  EXPECT_EQ(web1.key, "environment-key");
  EXPECT_EQ(settings.tail.targets[1].address, "127.0.0.1");
  // Nothing in the arguments asks for this; the web parser turns it on itself.
  EXPECT_TRUE(settings.tail.retry);
  // The targets' hosts, each once, in their order.
  ASSERT_EQ(settings.hosts.size(), 2u);
  EXPECT_EQ(settings.hosts[0].host, "web1");
  // An entry in hosts stands for the host as a whole, so it carries no log name.
  EXPECT_EQ(settings.hosts[0].name, "");
  EXPECT_EQ(settings.hosts[1].host, "");
}

TEST(WebOptions, TheFleetsHostsAreListedAndItsTargetsResolved) {
  Fleet fleet;
  fleet.WriteHosts(
      "[web1]\nAddress = 192.0.2.1\n[web2]\nAddress = 192.0.2.2\nPort = 19082\n"
      "[web*]\nUser = fleet\n[db?]\nUser = nobody\n");
  WebSettings settings;
  ASSERT_EQ(fleet.Parse({"web2:access.log"}, settings), "");
  std::vector<std::string> hosts;
  for (const TailTarget& host : settings.hosts) hosts.push_back(host.host + "=" + host.address);
  EXPECT_EQ(hosts, (std::vector<std::string>{"web2=192.0.2.2", "web1=192.0.2.1"}));

  // A target the page opens: the same rules, patterns included.
  TailTarget target;
  ASSERT_EQ(ResolveWebTarget(settings, "web7:www/a.log", fleet.Environment(),
                             Fleet::NoConfiguration, target),
            "");
  EXPECT_EQ(target.label, "web7:www/a.log");
  EXPECT_EQ(target.address, "web7");
  EXPECT_EQ(target.user, "fleet");
  EXPECT_EQ(target.name, "www/a.log");
  ASSERT_EQ(ResolveWebTarget(settings, ":odd:name.log", fleet.Environment(), Fleet::NoConfiguration,
                             target),
            "");
  EXPECT_EQ(target.host, "");
  EXPECT_EQ(target.name, "odd:name.log");
  EXPECT_NE(
      ResolveWebTarget(settings, "web1:", fleet.Environment(), Fleet::NoConfiguration, target), "");
  // Only on hosts velstra-web was told about.
  const std::string unknown = ResolveWebTarget(settings, "db1.example:a.log", fleet.Environment(),
                                               Fleet::NoConfiguration, target);
  EXPECT_NE(unknown.find("not a host velstra-web was told about"), std::string::npos) << unknown;
  // What the page sends is a target, never an option.
  ASSERT_EQ(ResolveWebTarget(settings, "--hosts=/etc/passwd", fleet.Environment(),
                             Fleet::NoConfiguration, target),
            "");
  EXPECT_EQ(target.name, "--hosts=/etc/passwd");

  // A pattern of hosts is a fleet pane, not a host to list.
  WebSettings patterned;
  ASSERT_EQ(fleet.Parse({"web*:access.log", "web2:error.log"}, patterned), "");
  hosts.clear();
  for (const TailTarget& host : patterned.hosts) hosts.push_back(host.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"web2", "web1"}));
  ASSERT_EQ(patterned.tail.targets.size(), 2u);
  EXPECT_TRUE(IsHostPattern(patterned.tail.targets[0].host));
  EXPECT_EQ(patterned.tail.targets[0].label, "web*:access.log");
  EXPECT_FALSE(IsHostPattern(patterned.tail.targets[1].host));

  // Without targets the page starts with the fleet's catalogues alone.
  WebSettings bare;
  ASSERT_EQ(fleet.Parse({}, bare), "");
  ASSERT_EQ(bare.hosts.size(), 2u);
  EXPECT_TRUE(bare.tail.targets.empty());
}

TEST(WebOptions, AHostsWayHoldsForThePagesTargetsToo) {
  Fleet fleet;
  fleet.WriteHosts("[web*]\nVia = ssh\n[*]\nProxyCommand = nc %h %p\n");
  WebSettings settings;
  ASSERT_EQ(fleet.Parse({"web1:a.log"}, settings), "");
  ASSERT_EQ(settings.hosts.size(), 1u);
  EXPECT_EQ(settings.hosts[0].way.kind, HostWay::Ssh);
  TailTarget target;
  // A host that only a pattern with a way names is one velstra-web knows.
  ASSERT_EQ(
      ResolveWebTarget(settings, "web7:a.log", fleet.Environment(), Fleet::NoConfiguration, target),
      "");
  EXPECT_EQ(target.way.kind, HostWay::Ssh);
  ASSERT_EQ(
      ResolveWebTarget(settings, "db1:a.log", fleet.Environment(), Fleet::NoConfiguration, target),
      "");
  EXPECT_EQ(target.way.kind, HostWay::Command);
  // The page's host goes into a command line: it must be a host, no more.
  for (const char* written : {"x;reboot:a.log", "$(reboot):a.log", "-oProxyCommand=x:a.log"}) {
    const std::string error =
        ResolveWebTarget(settings, written, fleet.Environment(), Fleet::NoConfiguration, target);
    EXPECT_NE(error.find("is not a host name or address"), std::string::npos)
        << written << ": " << error;
  }
}

TEST(WebOptions, Refusals) {
  struct Case {
    // Never empty, since the failure message below prints the first argument.
    std::vector<std::string> arguments;
    const char* error;  // a part of it
  } const cases[] = {
      {{"--tls-cert", "c.pem", "a.log"}, "both --tls-cert and --tls-key"},
      {{"--listen", "8080", "a.log"}, "ADDRESS:PORT"},
      {{"--listen"}, "--listen needs a value"},
      {{"--list"}, "no --list"},
      {{"--raw", "a.log"}, "pane of its own"},
      {{"--password=x", "a.log"}, "secrets are not taken from the command line"},
      {{"--bogus", "a.log"}, "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    Fleet fleet;
    WebSettings settings;
    const std::string error = fleet.Parse(c.arguments, settings);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.arguments[0] << ": " << error;
  }
  // Nothing to show at all: no targets, no fleet, no default host's key.
  Fleet fleet;
  // The same empty command line succeeds above, where the hosts file supplies something to show.
  fleet.variables.erase("VELSTRA_CIPHER_KEY");
  WebSettings settings;
  EXPECT_NE(fleet.Parse({}, settings).find("no cipher key"), std::string::npos);
}

}  // namespace

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <map>

#include "HostsConfig.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDirectory;
using testsupport::WriteFile;

// Only the first colon splits, so "web1:a:b.log" is host "web1" and name "a:b.log". A leading
// colon gives an empty host, which lets a name with colons of its own be written. Brackets enclose
// a host that contains colons, but only when a colon follows the "]": "[2024].log" is a plain
// name.
TEST(FeedTarget, HostIsWhatStandsBeforeTheFirstColon) {
  struct Case {
    std::string text, host, name;
  } cases[] = {
      {"access.log", "", "access.log"},
      {"web1:access.log", "web1", "access.log"},
      {"web2:www/access.log", "web2", "www/access.log"},
      {"web1:a:b.log", "web1", "a:b.log"},
      {":odd:name.log", "", "odd:name.log"},
      {"www/a:b.log", "", "www/a:b.log"},  // a slash first: all of it is a name
      {"[::1]:access.log", "::1", "access.log"},
      {"[fe80::1%lo]:www/x.log", "fe80::1%lo", "www/x.log"},
      {"[2024].log", "", "[2024].log"},
      {"web1:", "web1", ""},
      {"192.0.2.7:a.log", "192.0.2.7", "a.log"},
  };
  for (const Case& c : cases) {
    FeedTarget target;
    ASSERT_EQ(ParseFeedTarget(c.text, target), "") << c.text;
    EXPECT_EQ(target.host, c.host) << c.text;
    EXPECT_EQ(target.name, c.name) << c.text;
    // The target keeps the text as it was given, brackets and leading colon included.
    EXPECT_EQ(target.text, c.text);
  }
  // An opened bracket must be closed: "[::1:a.log" is refused and not split at its first colon.
  // Empty brackets and a host with a space are refused too.
  for (const char* bad : {"", "[]:a.log", "[::1:a.log", "web 1:a.log"}) {
    FeedTarget target;
    EXPECT_NE(ParseFeedTarget(bad, target), "") << bad;
  }
}

// Several colons without brackets make a bare IPv6 address, so "::1" has no port, and
// "[::1]:19080" is the way to give it one.
TEST(HostPort, SplitsAndJoins) {
  struct Case {
    std::string text, host, port;  // port "-": left as it was
  } cases[] = {
      {"web1", "web1", "-"},
      {"web1:9081", "web1", "9081"},
      {"127.0.0.1:http", "127.0.0.1", "http"},
      {"::1", "::1", "-"},
      {"2001:db8::7", "2001:db8::7", "-"},
      {"[::1]", "::1", "-"},
      {"[::1]:19080", "::1", "19080"},
  };
  for (const Case& c : cases) {
    // The port starts as "-" to show that SplitHostPort leaves it alone when the text has none; a
    // caller can therefore put a default there beforehand.
    std::string host, port = "-";
    ASSERT_EQ(SplitHostPort(c.text, host, port), "") << c.text;
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
  // A colon promises a port: "web1:" and "[::1]:" are errors, not hosts without one.
  for (const char* bad : {"", "[::1", "[]", "[::1]9080", "[::1]:", "web1:", ":9080"}) {
    std::string host, port;
    EXPECT_NE(SplitHostPort(bad, host, port), "") << bad;
  }
  // An address with colons gets its brackets back, so the joined text can be split again.
  EXPECT_EQ(HostPortText("::1", "9080"), "[::1]:9080");
  EXPECT_EQ(HostPortText("web1", "9080"), "web1:9080");
}

TEST(HostPort, PortIsANumberInRangeOrAServiceName) {
  for (const char* good : {"1", "9080", "65535"}) EXPECT_EQ(CheckPort(good), "") << good;
  // These catch conversions that wrap round: 99999 cut to 16 bits would be 34463, a valid port,
  // and the number of 21 digits does not fit 64 bits. A sign or trailing letters are refused as
  // well.
  for (const char* bad : {"0", "65536", "99999", "123456789012345678901", "-1", "+80", "80x", "",
                          "no-such-service-here"}) {
    const std::string error = CheckPort(bad);
    EXPECT_NE(error.find("a number from 1 to 65535 or a service name"), std::string::npos) << bad;
  }
  // Service names where the machine's services database has one.
  if (getservbyname("http", "tcp")) {
    EXPECT_EQ(CheckPort("http"), "");
  }
}

// Mixes the spellings the parser must accept: both comment signs, a lower-case key, a CR before
// the LF, a quoted value, and relative, absolute and home paths. The section for WEB3 stands after
// the patterns that match it too.
const char Fleet[] =
    "# the fleet\n"
    "[web1]\n"
    "Address = 192.0.2.10\n"
    "port = 19081\r\n"
    "User = \"alice\"\n"
    "KeyFile = web1.key\n"
    "\n"
    "; every web server\n"
    "[web*]\n"
    "Port = 9080\n"
    "KeyFile = /etc/velstra/fleet.key\n"
    "PasswordFile = ~/fleet.password\n"
    "\n"
    "[*]\n"
    "User = watcher\n"
    "[WEB3]\n"
    "Address = [2001:db8::3]\n";

// Each setting comes from the first matching section that has it. For web1 its own section gives
// all but the password file, which [web*] adds; its port stays 19081, not 9080. web2 takes its
// user from [*], as [web*] sets none, and db1 matches [*] alone. "Web3" finds [WEB3], so case does
// not matter.
TEST(HostsConfig, ExactSectionFirstThenPatternsInFileOrder) {
  HostsConfig config;
  // The file's own directory is the base for the relative "web1.key", and the last argument
  // replaces the "~".
  ASSERT_EQ(config.Parse(Fleet, "/home/u/.config/velstra/hosts.conf", "/home/u"), "");
  struct Case {
    std::string host, address, port, user, keyFile, passwordFile;
  } cases[] = {
      {"web1", "192.0.2.10", "19081", "alice", "/home/u/.config/velstra/web1.key",
       "/home/u/fleet.password"},
      {"web2", "", "9080", "watcher", "/etc/velstra/fleet.key", "/home/u/fleet.password"},
      {"Web3", "2001:db8::3", "9080", "watcher", "/etc/velstra/fleet.key",
       "/home/u/fleet.password"},
      {"db1", "", "", "watcher", "", ""},
  };
  for (const Case& c : cases) {
    const HostSettings found = config.Lookup(c.host);
    EXPECT_EQ(found.address, c.address) << c.host;
    EXPECT_EQ(found.port, c.port) << c.host;
    EXPECT_EQ(found.user, c.user) << c.host;
    EXPECT_EQ(found.keyFile, c.keyFile) << c.host;
    EXPECT_EQ(found.passwordFile, c.passwordFile) << c.host;
  }
}

TEST(HostsConfig, HostNamesAreTheSectionsThatAreNoPatterns) {
  HostsConfig config;
  ASSERT_EQ(config.Parse(Fleet, "/home/u/.config/velstra/hosts.conf", "/home/u"), "");
  // Names keep the file's order and spelling, though lookups ignore case.
  EXPECT_EQ(config.HostNames(), (std::vector<std::string>{"web1", "WEB3"}));
}

TEST(HostsConfig, MalformedFilesNameTheLine) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"Port = 9080\n", "hosts.conf:1: Port stands before the first [HOST] section"},
      {"[web1\n", "hosts.conf:1: a section header ends in ']'"},
      {"[ ]\n", "hosts.conf:1: a section names a host"},
      {"[web1]\nPort 9080\n", "hosts.conf:2: expected [HOST] or Setting = value"},
      {"[web1]\nPort = 99999\n", "hosts.conf:2: port 99999 is out of range"},
      {"[web1]\nPort = 9080\nport = 9081\n", "hosts.conf:3: Port is set twice"},
      {"[web1]\nUser =\n", "hosts.conf:2: User has no value"},
      {"[web1]\nHostName = x\n", "hosts.conf:2: unknown setting 'HostName'"},
      {"[web1]\nAddress = web1:9080\n", "hosts.conf:2: Address takes no port"},
      {"[web1]\n\n# c\nPassword = hunter2\n", "hosts.conf:4: Password: secrets are not kept"},
      {"[web1]\nKeyFile = ~/k\n", "KeyFile: no home directory"},
      {"[web1]\nVia = rsh\n", "hosts.conf:2: 'rsh' is no way to a host"},
      {"[web1]\nVia = ssh\nProxyCommand = x\n", "hosts.conf:3: a section gives Via or Proxy"},
      {"[web1]\nProxyCommand = nc %h %r\n", "hosts.conf:2: ProxyCommand: '%r' is not known"},
  };
  for (const Case& c : cases) {
    HostsConfig config;
    const std::string error = config.Parse(c.text, "hosts.conf", "");
    EXPECT_NE(error.find(c.error), std::string::npos) << "got \"" << error << "\"";
    EXPECT_EQ(error.find("hunter2"), std::string::npos);
  }
}

TEST(HostsConfig, TheWayIsOneSettingOfViaAndProxyCommand) {
  HostsConfig config;
  ASSERT_EQ(config.Parse("[web1]\nVia = ssh\n"
                         "[db1]\nProxyCommand = nc -X connect -x proxy:3128 %h %p\n"
                         "[local]\nVia = TCP\n"
                         "[web*]\nVia = ssh ops@bastion:2222,gate\n"
                         "[*]\nProxyCommand = never-reached %h\n",
                         "hosts.conf", ""),
            "");
  struct Case {
    std::string host, via, proxyCommand;
  } cases[] = {
      // The first section that gives either decides: a later one's other
      // setting does not join it.
      {"web1", "ssh", ""},
      {"web2", "ssh ops@bastion:2222,gate", ""},
      {"db1", "", "nc -X connect -x proxy:3128 %h %p"},
      {"local", "TCP", ""},
      {"other", "", "never-reached %h"},
  };
  for (const Case& c : cases) {
    const HostSettings found = config.Lookup(c.host);
    EXPECT_EQ(found.via, c.via) << c.host;
    EXPECT_EQ(found.proxyCommand, c.proxyCommand) << c.host;
  }

  struct Way {
    std::string text;
    HostWay::Kind kind;
    std::string jump;
  } ways[] = {
      {"tcp", HostWay::Direct, ""},
      {"ssh", HostWay::Ssh, ""},
      {"SSH  ops@jump", HostWay::Ssh, "ops@jump"},
      {"ssh a@j1:2222,j2", HostWay::Ssh, "a@j1:2222,j2"},
  };
  for (const Way& w : ways) {
    HostWay way;
    ASSERT_EQ(ParseVia(w.text, way), "") << w.text;
    EXPECT_EQ(way.kind, w.kind) << w.text;
    EXPECT_EQ(way.jump, w.jump) << w.text;
  }
  for (const char* bad :
       {"", "telnet", "tcp web1", "ssh -oProxyCommand=x", "ssh a b", "ssh j;rm", "ssh $(x)"}) {
    HostWay way;
    EXPECT_NE(ParseVia(bad, way), "") << bad;
  }
  // What goes to ssh or into a shell command line must be a host and no more.
  for (const char* good : {"web1", "web1.example.org", "192.0.2.7", "2001:db8::7", "fe80::1%lo"})
    EXPECT_EQ(CheckLinkHost(good), "") << good;
  for (const char* bad : {"", "-oProxyCommand=x", "a;b", "a b", "$(reboot)", "a`b`", "a'b"})
    EXPECT_NE(CheckLinkHost(bad), "") << bad;
}

// One config object is loaded again and again. A refused load must leave it empty, so that
// settings from an earlier good load do not live on.
TEST(HostsConfig, TheFileMustBePrivate) {
  TempDirectory dir;
  const std::string path = dir.Path("hosts.conf");
  HostsConfig config;
  EXPECT_EQ(config.Load(path, false, ""), "");  // none: no per-host settings
  EXPECT_TRUE(config.Empty());
  // With true the file is required, so the absence that was accepted above is now an error.
  EXPECT_NE(config.Load(path, true, "").find("cannot read " + path), std::string::npos);

  WriteFile(path, "[web1]\nPort = 19081\n");
  struct Case {
    mode_t mode;
    std::string error;  // empty: read
  } cases[] = {
      {0600, ""},
      {0400, ""},
      {0640, "is open to other accounts (mode 0640): it must be private (chmod 600"},
      {0602, "(mode 0602)"},
  };
  for (const Case& c : cases) {
    // Changes only the mode; the content stays the same, so the outcome depends on the permissions
    // alone. Mode 0602 shows that write access for others is enough to refuse the file.
    chmod(path.c_str(), c.mode);
    const std::string error = config.Load(path, false, "");
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(config.Lookup("web1").port, "19081");
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_TRUE(config.Empty());
    }
  }
  EXPECT_NE(config.Load(dir.Path(), true, "").find("not a regular file"), std::string::npos);
}

TEST(HostsConfig, DefaultPath) {
  auto path = [](std::map<std::string, std::string> environment) {
    // The environment comes in as a function, so the test need not change that of the process. A
    // null result stands for an unset variable, and the pointers stay valid because the map
    // outlives the call.
    return HostsConfig::DefaultPath([&](const char* name) -> const char* {
      auto it = environment.find(name);
      return it == environment.end() ? nullptr : it->second.c_str();
    });
  };
  EXPECT_EQ(path({{"HOME", "/home/u"}}), "/home/u/.config/velstra/hosts.conf");
  EXPECT_EQ(path({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}), "/cfg/velstra/hosts.conf");
  // A relative XDG_CONFIG_HOME is ignored and HOME is used in its place; with neither variable
  // there is no path at all.
  EXPECT_EQ(path({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}}),
            "/home/u/.config/velstra/hosts.conf");
  EXPECT_EQ(path({}), "");
}

// A final LF or CR LF is cut off and may be absent, but a second line, a NUL byte, an empty line
// or one byte over the size limit is refused. Mode 0644 only adds a warning here, whereas the
// hosts file is refused when others can read it.
TEST(SecretFile, OneLineOfTextAWarningWhenOthersCanReadIt) {
  TempDirectory dir;
  struct Case {
    std::string content;
    mode_t mode;
    std::string secret;  // empty: refused
    bool warned;
  } cases[] = {
      {"secret\n", 0600, "secret", false},
      {"secret\r\n", 0600, "secret", false},
      {"no line end", 0600, "no line end", false},
      {"readable\n", 0644, "readable", true},
      {"two\nlines\n", 0600, "", false},
      {std::string("nul\0byte", 8), 0600, "", false},
      {"\n", 0600, "", false},
      {std::string(MaxSecretFileSize + 1, 'k'), 0600, "", false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Path("secret");
    WriteFile(path, c.content);
    // Applied after the write, which has set the file back to 0600 from the case before.
    chmod(path.c_str(), c.mode);
    std::string secret;
    std::vector<std::string> warnings;
    const std::string error = ReadSecretFile(path, secret, warnings);
    // Both sides are truth values: the error must be empty exactly when a secret is expected. The
    // next check adds that a refused file leaves the secret empty.
    EXPECT_EQ(error.empty(), !c.secret.empty()) << c.content << ": " << error;
    EXPECT_EQ(secret, c.secret);
    EXPECT_EQ(!warnings.empty(), c.warned) << c.content;
  }
  std::string secret;
  std::vector<std::string> warnings;
  EXPECT_NE(ReadSecretFile(dir.Path("missing"), secret, warnings).find("cannot read"),
            std::string::npos);
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "TailOptions.h"
#include "TestLabels.h"
#include "TestSupport.h"

// velstra-web's server parses on several threads at once: also under
// ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using testsupport::TempDirectory;
using testsupport::WriteFile;

// What one parse leaves behind. An empty error means success, and the tests look at the settings
// only after checking that. Warnings come separately because they do not stop the parse.
struct Parsed {
  std::string error;
  TailSettings settings;
  std::vector<std::string> warnings;
};

// A configuration file as the reader would find it.
TailSettings ConfigValues(const std::string& host, const std::string& port, const std::string& user,
                          const std::string& key, const std::string& password) {
  TailSettings found;
  found.host = host;
  found.port = port;
  found.user = user;
  found.key = key;
  found.password = password;
  return found;
}

// Runs the parser without touching the real environment. Without a configuration, reading any
// configuration file fails with "cannot read" and its path, which is how the tests play a missing
// file.
Parsed Parse(const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment = {},
             const TailSettings* configuration = nullptr) {
  Parsed parsed;
  parsed.error = ParseTailOptions(
      arguments,
      [&](const char* name) -> const char* {
        auto it = environment.find(name);
        // Null stands for an unset variable, as with getenv. The returned pointer leads into the
        // caller's map, which outlives the parse.
        return it == environment.end() ? nullptr : it->second.c_str();
      },
      [&](const std::string& path, TailSettings& found) -> std::string {
        if (!configuration) return "cannot read " + path;
        found = *configuration;
        return std::string();
      },
      parsed.settings, parsed.warnings);
  return parsed;
}

// Both secrets, for the tests that are about something else. Without them the parse would stop at
// the missing key or password.
const std::map<std::string, std::string> Secrets = {{"VELSTRA_CIPHER_KEY", "env-key"},
                                                    {"VELSTRA_PASSWORD", "env-password"}};

// The first half gives nothing but --list and so shows the defaults. The second mixes the forms
// "--host=value" and "--port value".
TEST(TailOptions, DefaultsAndValues) {
  Parsed list = Parse({"--list"}, Secrets);
  ASSERT_EQ(list.error, "");
  EXPECT_TRUE(list.settings.list);
  EXPECT_EQ(list.settings.host, "127.0.0.1");
  EXPECT_EQ(list.settings.port, "9080");
  EXPECT_EQ(list.settings.user, "logwatcher");
  EXPECT_EQ(list.settings.key, "env-key");
  EXPECT_EQ(list.settings.password, "env-password");

  Parsed follow = Parse({"--host=192.0.2.7", "--port", "19080", "--user", "bob", "--raw", "--retry",
                         "a.log", "--", "-odd.log"},
                        Secrets);
  ASSERT_EQ(follow.error, "");
  EXPECT_EQ(follow.settings.host, "192.0.2.7");
  EXPECT_EQ(follow.settings.port, "19080");
  EXPECT_EQ(follow.settings.user, "bob");
  EXPECT_TRUE(follow.settings.raw);
  EXPECT_TRUE(follow.settings.retry);
  // The "--" ends the options, so "-odd.log" after it is taken as a file name despite its dash.
  EXPECT_EQ(follow.settings.names, (std::vector<std::string>{"a.log", "-odd.log"}));
}

// Each row holds arguments that must be refused and a part of the message that must say why. The
// environment is part of the row because a missing key and a missing password are refusals too.
TEST(TailOptions, Refusals) {
  const std::map<std::string, std::string> keyOnly = {{"VELSTRA_CIPHER_KEY", "k"}};
  const std::map<std::string, std::string> none;
  struct Case {
    std::vector<std::string> arguments;
    // A pointer, so that rows can share one of the three maps and choose between both secrets, the
    // key alone or nothing.
    const std::map<std::string, std::string>* environment;
    std::string message;
  } cases[] = {
      {{}, &Secrets, "name the log files to follow, or give --list"},
      {{"--list", "web1:a.log"}, &Secrets, "--list takes hosts"},
      {{"--password", "pw", "a.log"}, &Secrets, "not taken from the command line"},
      {{"--key=abc", "a.log"}, &Secrets, "not taken from the command line"},
      {{"--bogus", "a.log"}, &Secrets, "unknown option --bogus"},
      {{"a.log", "--port"}, &Secrets, "--port needs a value"},
      {{"a.log"}, &none, "no cipher key"},
      {{"a.log"}, &keyOnly, "no password"},
      {{"--user=", "a.log"}, &Secrets, "user name must be one non-empty line"},
      {{"--user=a\r\nlist", "a.log"}, &Secrets, "user name must be one non-empty line"},
      {{"a.log\r\nstart b.log"}, &Secrets, "one non-empty line"},
      {{"--config", "/nonexistent/Velstra.cf", "a.log"}, &Secrets, "cannot read"},
      {{"-n", "5", "a.log"}, &Secrets, "-n: earlier lines cannot be shown: the daemon sends only"},
      {{"--lines=5", "a.log"}, &Secrets, "--lines: earlier lines cannot be shown"},
      {{"-fn5", "a.log"}, &Secrets, "-n: earlier lines cannot be shown"},
      {{"--port", "99999", "a.log"}, &Secrets, "--port: port 99999 is out of range"},
      {{"-p0", "a.log"}, &Secrets, "port 0 is out of range"},
      {{"--port=no-such-service", "a.log"}, &Secrets, "'no-such-service' is no known service"},
      {{"--host", "web1:70000", "a.log"}, &Secrets, "port 70000 is out of range"},
      {{"--host", "h:1", "-p", "2", "a.log"}, &Secrets, "--host names port 1 and --port another"},
      {{"--host", "[::1", "a.log"}, &Secrets, "--host: '[::1': the '[' has no ']'"},
      {{"-x", "a.log"}, &Secrets, "unknown option -x (see --help)"},
      {{"-lx"}, &Secrets, "unknown option -x"},
      {{"--pass=hunter2", "a.log"},
       &Secrets,
       "ambiguous option --pass (could be --password-file, --password)"},
      {{"--password=hunter2", "a.log"}, &Secrets, "--password: secrets are not taken"},
      {{"a.log", "-u"}, &Secrets, "option -u needs a value"},
      {{"--follow=sideways", "a.log"}, &Secrets, "--follow takes 'name' or 'descriptor'"},
      {{"--headers", "--prefix", "a.log"}, &Secrets, "either --headers or --prefix"},
      {{"web1:"}, &Secrets, "'web1:' names no log file"},
      {{"--hosts", "/nonexistent/hosts.conf", "a.log"}, &Secrets, "cannot read"},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.arguments, *c.environment);
    EXPECT_NE(parsed.error.find(c.message), std::string::npos)
        << "got \"" << parsed.error << "\" for " << ::testing::PrintToString(c.arguments);
    // Two rows pass "hunter2" as a password on the command line. The refusal must name the option
    // without repeating its value, since messages end up on screens and in logs.
    EXPECT_EQ(parsed.error.find("hunter2"), std::string::npos) << parsed.error;
  }
}

// Short options, joined or with their value attached, and the ways to write a host. "-lr" means -l
// and -r, and "-uwatcher" gives the user "watcher".
TEST(TailOptions, AsPeopleTypeThem) {
  struct Case {
    std::vector<std::string> arguments;
    std::function<void(const TailSettings&)> check;
  } cases[] = {
      {{"-lr", "-p", "19080", "-uwatcher"},
       [](const TailSettings& s) {
         EXPECT_TRUE(s.list);
         EXPECT_TRUE(s.retry);
         EXPECT_EQ(s.port, "19080");
         EXPECT_EQ(s.user, "watcher");
       }},
      {{"-f", "--follow=name", "a.log", "-v", "--port=19081"},
       [](const TailSettings& s) {
         EXPECT_TRUE(s.verbose);
         EXPECT_EQ(s.port, "19081");
         // Neither -f nor --follow=name may swallow the argument after it, so "a.log" stays the
         // only file name.
         EXPECT_EQ(s.names, (std::vector<std::string>{"a.log"}));
       }},
      {{"-F", "a.log"}, [](const TailSettings& s) { EXPECT_TRUE(s.retry); }},
      {{"--host", "[::1]:19080", "a.log"},
       [](const TailSettings& s) {
         ASSERT_EQ(s.targets.size(), 1u);
         EXPECT_EQ(s.targets[0].address, "::1");
         // The brackets separate address and port here. In the next row "::1" has colons but no
         // brackets, so all of it is the address and the port stays at the default 9080.
         EXPECT_EQ(s.targets[0].port, "19080");
       }},
      {{"--host=::1", "a.log"},
       [](const TailSettings& s) {
         ASSERT_EQ(s.targets.size(), 1u);
         EXPECT_EQ(s.targets[0].address, "::1");
         EXPECT_EQ(s.targets[0].port, "9080");
       }},
      {{"--list", "--", "-odd.log"},
       [](const TailSettings& s) {
         ASSERT_EQ(s.targets.size(), 1u);
         // With --list the plain arguments are hosts and not files, so the dashed word after "--"
         // becomes an address.
         EXPECT_EQ(s.targets[0].address, "-odd.log");
       }},
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.arguments, Secrets);
    // Stops at the first row that fails to parse, since its check would look into settings that
    // were never completed and might index an empty list of targets.
    ASSERT_EQ(parsed.error, "") << ::testing::PrintToString(c.arguments);
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    c.check(parsed.settings);
  }
}

// A home with a hosts file and secret files for a fleet.
class Fleet {
 public:
  // Web1 matches both [web1] and [web*]. Its own section comes first and keeps its KeyFile, while
  // the pattern adds the user and password it lacks. A relative KeyFile is looked up beside the
  // hosts file, and "~" stands for HOME. The section [nokey] sets only a port, so its secrets must
  // come from the environment.
  Fleet() {
    mkdir(dir.Path(".config").c_str(), 0700);
    mkdir(dir.Path(".config/velstra").c_str(), 0700);
    Private(".config/velstra/hosts.conf",
            "[web1]\n"
            "Address = 127.0.0.1\n"
            "Port = 19081\n"
            "KeyFile = web1.key\n"
            "[web*]\n"
            "User = watcher\n"
            "KeyFile = fleet.key\n"
            "PasswordFile = ~/fleet.password\n"
            "[nokey]\n"
            "Port = 19083\n");
    Private(".config/velstra/web1.key", "web1-key\n");
    Private(".config/velstra/fleet.key", "fleet-key\n");
    WriteFile(dir.Path("fleet.password"), "fleet-password\n");
    chmod(dir.Path("fleet.password").c_str(), 0644);  // warned about, once
    // HOME leads the parser to this hosts file. The secrets differ from those in the files, so a
    // test can tell which source was used.
    environment = {{"HOME", dir.Path()},
                   {"VELSTRA_CIPHER_KEY", "env-key"},
                   {"VELSTRA_PASSWORD", "env-password"}};
  }
  // Writes a file and limits it to its owner. A hosts file that others may read is refused, so the
  // mode has to be set whatever the umask is.
  void Private(const std::string& name, const std::string& text) {
    WriteFile(dir.Path(name), text);
    chmod(dir.Path(name).c_str(), 0600);
  }
  Parsed Parse(const std::vector<std::string>& arguments) const {
    // The leading :: reaches the helper outside the class, since plain Parse would name this
    // method. No configuration is passed, so a test using a Fleet cannot give --config.
    return ::Parse(arguments, environment);
  }

  TempDirectory dir;
  // Open to the tests, so that one can remove a variable before parsing.
  std::map<std::string, std::string> environment;
};

TEST(TailOptions, EveryTargetGetsItsHostsSettings) {
  Fleet fleet;
  // Only the first colon separates host and file, so "web2:www/a:b.log" asks web2 for
  // "www/a:b.log". A name without a colon goes to the default host.
  Parsed parsed = fleet.Parse({"web1:access.log", "web2:www/a:b.log", "local.log", "nokey:x.log"});
  ASSERT_EQ(parsed.error, "");
  struct Expected {
    std::string label, address, port, user, key, password, name;
  } expected[] = {
      {"web1:access.log", "127.0.0.1", "19081", "watcher", "web1-key", "fleet-password",
       "access.log"},
      {"web2:www/a:b.log", "web2", "9080", "watcher", "fleet-key", "fleet-password", "www/a:b.log"},
      {"local.log", "127.0.0.1", "9080", "logwatcher", "env-key", "env-password", "local.log"},
      {"nokey:x.log", "nokey", "19083", "logwatcher", "env-key", "env-password", "x.log"},
  };
  const std::vector<TailTarget>& targets = parsed.settings.targets;
  ASSERT_EQ(targets.size(), 4u);
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(expected[i].label);
    EXPECT_EQ(targets[i].label, expected[i].label);
    EXPECT_EQ(targets[i].address, expected[i].address);
    EXPECT_EQ(targets[i].port, expected[i].port);
    EXPECT_EQ(targets[i].user, expected[i].user);
    // The environment holds a key as well, yet web1 and web2 get theirs from the hosts file: a
    // section's secret goes before the environment, which fills in only for hosts without one.
    EXPECT_EQ(targets[i].key, expected[i].key);
    EXPECT_EQ(targets[i].password, expected[i].password);
    EXPECT_EQ(targets[i].name, expected[i].name);
  }
  EXPECT_EQ(parsed.settings.layout, TailLayout::Prefix);
  // Web1 and web2 both read the password file with the open mode, but the warning may appear only
  // once.
  EXPECT_EQ(parsed.warnings.size(), 1u) << ::testing::PrintToString(parsed.warnings);

  // The command line wins for every host.
  parsed = fleet.Parse({"-p", "2000", "-u", "bob", "web1:a", "web2:b"});
  ASSERT_EQ(parsed.error, "");
  for (const TailTarget& target : parsed.settings.targets) {
    // Web1 has port 19081 and both hosts have the user "watcher" in the file, so 2000 and "bob"
    // can only come from the options.
    EXPECT_EQ(target.port, "2000");
    EXPECT_EQ(target.user, "bob");
  }
  // --host names a host of the file too.
  parsed = fleet.Parse({"--host", "web1", "a.log"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.settings.targets[0].address, "127.0.0.1");
  EXPECT_EQ(parsed.settings.targets[0].key, "web1-key");

  // Without a key anywhere, the message says where one would go.
  Fleet bare;
  // The password stays in the environment, so the key is the one thing missing and the message
  // must be about it.
  bare.environment.erase("VELSTRA_CIPHER_KEY");
  parsed = bare.Parse({"nokey:x.log"});
  EXPECT_NE(parsed.error.find("no cipher key for nokey (no section of " + bare.dir.Path() +
                              "/.config/velstra/hosts.conf for it sets one)"),
            std::string::npos)
      << parsed.error;
}

TEST(TailOptions, TheWayToEachHost) {
  Fleet fleet;
  fleet.Private(".config/velstra/hosts.conf",
                "[web1]\nVia = ssh\n"
                "[web2]\nAddress = 192.0.2.12\nVia = ssh ops@bastion\n"
                "[db1]\nProxyCommand = connect-to %h %p\n"
                "[*]\nPort = 19080\n");
  Parsed parsed = fleet.Parse({"web1:a", "web2:a", "db1:a", "plain:a"});
  ASSERT_EQ(parsed.error, "");
  struct Expected {
    HostWay::Kind kind;
    std::string jump, command, address;
  } expected[] = {
      {HostWay::Ssh, "", "", "127.0.0.1:19080 on web1 via ssh"},
      {HostWay::Ssh, "ops@bastion", "",
       "127.0.0.1:19080 on 192.0.2.12 via ssh through ops@bastion"},
      {HostWay::Command, "", "connect-to %h %p", "db1:19080 via its ProxyCommand"},
      {HostWay::Direct, "", "", "plain:19080"},
  };
  ASSERT_EQ(parsed.settings.targets.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const TailTarget& target = parsed.settings.targets[i];
    SCOPED_TRACE(target.label);
    EXPECT_EQ(target.way.kind, expected[i].kind);
    EXPECT_EQ(target.way.jump, expected[i].jump);
    EXPECT_EQ(target.way.command, expected[i].command);
    EXPECT_EQ(TargetAddressText(target), expected[i].address);
  }
  EXPECT_EQ(parsed.settings.ssh, std::vector<std::string>{"ssh"});

  // The command line wins for every host; tcp undoes a file's way.
  parsed = fleet.Parse({"--via", "tcp", "web1:a", "db1:a"});
  ASSERT_EQ(parsed.error, "");
  for (const TailTarget& target : parsed.settings.targets)
    EXPECT_EQ(target.way.kind, HostWay::Direct);
  parsed = fleet.Parse({"--proxy-command=relay %h:%p", "web1:a", "a.log"});
  ASSERT_EQ(parsed.error, "");
  for (const TailTarget& target : parsed.settings.targets) {
    EXPECT_EQ(target.way.kind, HostWay::Command);
    EXPECT_EQ(target.way.command, "relay %h:%p");
  }

  // The ssh command of the operator's, split as a shell would split it.
  Fleet withSsh;
  withSsh.environment["VELSTRA_SSH"] = "/opt/ssh -F '/a b/config'  -o \"User=x y\"";
  parsed = withSsh.Parse({"--via", "ssh", "a.log"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.settings.ssh,
            (std::vector<std::string>{"/opt/ssh", "-F", "/a b/config", "-o", "User=x y"}));

  struct Refusal {
    std::vector<std::string> arguments;
    std::string error;
  } refusals[] = {
      {{"--via", "rsh", "a.log"}, "--via: 'rsh' is no way to a host"},
      {{"--via", "ssh", "--proxy-command", "x", "a.log"}, "give --via or --proxy-command once"},
      {{"--proxy-command", "x %q", "a.log"}, "--proxy-command: ProxyCommand: '%q' is not known"},
      // A host that would be more than a host to ssh or to the shell.
      {{"--via", "ssh", "--", "-oProxyCommand=x:a.log"}, "'-oProxyCommand=x' is not a host name"},
      {{"--proxy-command", "nc %h %p", "$(reboot):a.log"}, "'$(reboot)' is not a host name"},
  };
  for (const Refusal& r : refusals) {
    parsed = fleet.Parse(r.arguments);
    EXPECT_NE(parsed.error.find(r.error), std::string::npos)
        << ::testing::PrintToString(r.arguments) << ": " << parsed.error;
  }
  withSsh.environment["VELSTRA_SSH"] = "ssh -F 'unclosed";
  EXPECT_EQ(withSsh.Parse({"a.log"}).error, "VELSTRA_SSH: a ' is not closed");
}

// One target is printed plainly, several files of one host get headers, and targets on different
// hosts get a prefix on each line. A file without a host counts as a different host from web1. The
// options --headers and --prefix override this choice, even for a single file.
TEST(TailOptions, LayoutFollowsTheTargets) {
  Fleet fleet;
  struct Case {
    std::vector<std::string> arguments;
    TailLayout layout;
  } cases[] = {
      {{"a.log"}, TailLayout::Plain},
      {{"a.log", "www/b.log"}, TailLayout::Headers},
      {{"web1:a.log", "web1:b.log"}, TailLayout::Headers},
      {{"web1:a.log", "b.log"}, TailLayout::Prefix},
      {{"--headers", "web1:a.log", "web2:a.log"}, TailLayout::Headers},
      {{"--prefix", "a.log"}, TailLayout::Prefix},
      {{"--headers", "a.log"}, TailLayout::Headers},
      {{"--list"}, TailLayout::Plain},
      {{"--list", "web1", "web2:"}, TailLayout::Prefix},
  };
  for (const Case& c : cases) {
    Parsed parsed = fleet.Parse(c.arguments);
    ASSERT_EQ(parsed.error, "") << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(parsed.settings.layout, c.layout) << ::testing::PrintToString(c.arguments);
  }
  // A listing accepts "web2:" and "[::1]" as hosts and drops the colon and the brackets. The
  // targets have empty names, since no file is followed.
  Parsed list = fleet.Parse({"--list", "web1", "web2:", "[::1]"});
  ASSERT_EQ(list.error, "");
  ASSERT_EQ(list.settings.targets.size(), 3u);
  EXPECT_EQ(list.settings.targets[0].label, "web1");
  EXPECT_EQ(list.settings.targets[1].label, "web2");
  EXPECT_EQ(list.settings.targets[2].address, "::1");
  for (const TailTarget& target : list.settings.targets) EXPECT_EQ(target.name, "");
}

TEST(TailOptions, TheHostsFileIsReadWhenAHostIsNamedAndMustBePrivate) {
  Fleet fleet;
  // Readable by others from here on. The first parse must not notice, as it names no host, while
  // the second must refuse the file.
  chmod(fleet.dir.Path(".config/velstra/hosts.conf").c_str(), 0644);
  EXPECT_EQ(fleet.Parse({"a.log"}).error, "");  // the default host alone: not read
  EXPECT_NE(fleet.Parse({"web1:a.log"}).error.find("must be private"), std::string::npos);
  // No hosts file at all: a named host is reached by its name with the defaults.
  Fleet none;
  // A missing hosts file is no error, unlike one with the wrong mode. The host's name then serves
  // as its address and the environment supplies the key.
  std::remove(none.dir.Path(".config/velstra/hosts.conf").c_str());
  Parsed parsed = none.Parse({"web1:a.log"});
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.settings.targets[0].address, "web1");
  EXPECT_EQ(parsed.settings.targets[0].key, "env-key");
}

// Arguments are taken from left to right and --help ends the parse. An unknown option before it is
// reported, one after it is never reached, and no secrets are needed.
TEST(TailOptions, HelpWinsOverEverythingElse) {
  Parsed parsed = Parse({"--bogus-later-is-not-seen", "--help"});
  EXPECT_NE(parsed.error, "");  // the unknown option came first
  parsed = Parse({"--help", "--bogus"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.settings.help);
  // The help must mention each of these words, so an option that is renamed or dropped from the
  // text shows up here.
  const std::string help = TailHelpText();
  for (const char* option :
       {"--host", "--port", "--user", "--key-file", "--password-file", "--config", "--list",
        "--raw", "--retry", "--help", "--version", "VELSTRA_CIPHER_KEY", "VELSTRA_PASSWORD",
        "not shown", "--hosts", "--headers", "--prefix", "--verbose", "HOST:"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

// The first parse has an empty environment, so every value comes from the configuration. The
// second sets several sources against each other to show which one wins.
TEST(TailOptions, PrecedenceCommandLineThenEnvironmentThenConfiguration) {
  TempDirectory dir;
  WriteFile(dir.Path("key"), "file-key\n");
  chmod(dir.Path("key").c_str(), 0600);
  const TailSettings configuration =
      ConfigValues("10.0.0.5", "9999", "cfg-user", "cfg-key", "cfg-password");

  Parsed fromConfig = Parse({"--config", "Velstra.cf", "--list"}, {}, &configuration);
  ASSERT_EQ(fromConfig.error, "");
  EXPECT_EQ(fromConfig.settings.host, "10.0.0.5");
  EXPECT_EQ(fromConfig.settings.port, "9999");
  EXPECT_EQ(fromConfig.settings.user, "cfg-user");
  EXPECT_EQ(fromConfig.settings.key, "cfg-key");
  EXPECT_EQ(fromConfig.settings.password, "cfg-password");

  Parsed mixed = Parse({"--config=Velstra.cf", "--key-file", dir.Path("key"), "--port=1234",
                        "--host", "127.0.0.1", "--list"},
                       {{"VELSTRA_CIPHER_KEY", "env-key"}, {"VELSTRA_PASSWORD", "env-password"}},
                       &configuration);
  ASSERT_EQ(mixed.error, "");
  // The key is present in all three sources and the one from --key-file wins. The password is in
  // the environment and the configuration, and the environment wins. The user is only in the
  // configuration and is kept.
  EXPECT_EQ(mixed.settings.key, "file-key");
  EXPECT_EQ(mixed.settings.password, "env-password");
  EXPECT_EQ(mixed.settings.port, "1234");
  EXPECT_EQ(mixed.settings.host, "127.0.0.1");
  EXPECT_EQ(mixed.settings.user, "cfg-user");

  // A configuration without secrets leaves them missing.
  const TailSettings bare = ConfigValues("", "9080", "", "", "");
  EXPECT_NE(Parse({"--config", "Velstra.cf", "--list"}, {}, &bare).error.find("no cipher key"),
            std::string::npos);
}

// Each parse keeps its place in the arguments to itself: the page's server
// parses on several threads at once, without a lock.
TEST(TailOptions, ParsesRunAtOnceOnSeveralThreads) {
  struct Run {
    std::vector<std::string> arguments;
    std::string port, user;
    std::vector<std::string> names;
  } runs[] = {
      {{"-lr", "-p", "19080", "-uwatcher", "web1", "--verbose"}, "19080", "watcher", {"web1"}},
      {{"a.log", "--port=19081", "-vfF", "b.log", "--user", "bob", "--", "-c.log"},
       "19081",
       "bob",
       {"a.log", "b.log", "-c.log"}},
  };
  // Enough rounds that the two scans overlap many times.
  constexpr int Rounds = 300;
  std::vector<std::string> failures[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      const Run& run = runs[t];
      for (int round = 0; round < Rounds; ++round) {
        Parsed parsed = Parse(run.arguments, Secrets);
        if (parsed.error != "" || parsed.settings.port != run.port ||
            parsed.settings.user != run.user || parsed.settings.names != run.names)
          failures[t].push_back(parsed.error + " " + parsed.settings.port + " " +
                                parsed.settings.user);
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (const auto& failed : failures)
    EXPECT_TRUE(failed.empty()) << failed.size() << " wrong parses, first: " << failed[0];
}

// A parse may run inside another's reading of its files, as velstra-web's
// parse of a target does inside its own.
TEST(TailOptions, AParseInsideAnothersResolution) {
  Parsed inner;
  const TailSettings configuration = ConfigValues("10.0.0.5", "9999", "cfg-user", "k", "p");
  Parsed outer;
  outer.error = ParseTailOptions(
      {"-v", "--config", "Velstra.cf", "a.log", "-p", "1234"},
      [](const char*) -> const char* { return nullptr; },
      [&](const std::string&, TailSettings& found) -> std::string {
        inner = Parse({"--list", "-u", "bob", "web1"}, Secrets);
        found = configuration;
        return std::string();
      },
      outer.settings, outer.warnings);
  ASSERT_EQ(outer.error, "");
  EXPECT_TRUE(outer.settings.verbose);
  EXPECT_EQ(outer.settings.port, "1234");
  EXPECT_EQ(outer.settings.names, (std::vector<std::string>{"a.log"}));
  ASSERT_EQ(inner.error, "");
  EXPECT_TRUE(inner.settings.list);
  EXPECT_EQ(inner.settings.user, "bob");
  EXPECT_EQ(inner.settings.names, (std::vector<std::string>{"web1"}));
}

// A refusal names the option it is about, wherever it stands in a cluster
// of letters and whatever option came before.
TEST(TailOptions, RefusalsNameTheirOwnOption) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--headers", "-xl", "a.log"}, "unknown option -x (see --help)"},
      {{"--raw", "-lxv"}, "unknown option -x (see --help)"},
      {{"--port=1", "-:l"}, "unknown option -: (see --help)"},
      {{"--raw", "-vn"}, "option -n needs a value"},
      {{"--list=yes"}, "unknown option --list (see --help)"},
      {{"--ho", "x", "a.log"}, "ambiguous option --ho (could be --host, --hosts)"},
      {{"--verb", "--vi=carrier", "a.log"}, "--vi: "},
  };
  for (const auto& c : cases) {
    Parsed parsed = Parse(c.arguments, Secrets);
    EXPECT_EQ(parsed.error.compare(0, c.message.size(), c.message), 0)
        << "got \"" << parsed.error << "\" for " << ::testing::PrintToString(c.arguments);
  }
}

// Doubling stops at the limit: 8000 becomes 16000, but 16000 would become 32000 and is cut to
// 30000. A current delay already above the limit comes down to it, so 50 with a limit of 40 gives
// 40.
TEST(TailOptions, RetryDelaysDoubleUpToTheCap) {
  using std::chrono::milliseconds;
  struct Case {
    long current, limit, next;
  } cases[] = {{1000, 30000, 2000},
               {8000, 30000, 16000},
               {16000, 30000, 30000},
               {30000, 30000, 30000},
               {50, 40, 40}};
  for (const Case& c : cases)
    EXPECT_EQ(NextRetryDelay(milliseconds(c.current), milliseconds(c.limit)).count(), c.next)
        << c.current;
  // Whole seconds are written in seconds, while 250 ms, being less than a second, stays in
  // milliseconds.
  EXPECT_EQ(DurationText(milliseconds(30000)), "30 s");
  EXPECT_EQ(DurationText(milliseconds(250)), "250 ms");
}

}  // namespace

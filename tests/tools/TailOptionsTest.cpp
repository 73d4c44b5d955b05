#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "TailOptions.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDirectory;
using testsupport::WriteFile;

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

Parsed Parse(const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment = {},
             const TailSettings* configuration = nullptr) {
  Parsed parsed;
  parsed.error = ParseTailOptions(
      arguments,
      [&](const char* name) -> const char* {
        auto it = environment.find(name);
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

const std::map<std::string, std::string> Secrets = {{"VELSTRA_CIPHER_KEY", "env-key"},
                                                    {"VELSTRA_PASSWORD", "env-password"}};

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
  EXPECT_EQ(follow.settings.names, (std::vector<std::string>{"a.log", "-odd.log"}));
}

TEST(TailOptions, Refusals) {
  const std::map<std::string, std::string> keyOnly = {{"VELSTRA_CIPHER_KEY", "k"}};
  const std::map<std::string, std::string> none;
  struct Case {
    std::vector<std::string> arguments;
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
  };
  for (const Case& c : cases) {
    Parsed parsed = Parse(c.arguments, *c.environment);
    EXPECT_NE(parsed.error.find(c.message), std::string::npos)
        << "got \"" << parsed.error << "\" for " << ::testing::PrintToString(c.arguments);
  }
}

TEST(TailOptions, HelpWinsOverEverythingElse) {
  Parsed parsed = Parse({"--bogus-later-is-not-seen", "--help"});
  EXPECT_NE(parsed.error, "");  // the unknown option came first
  parsed = Parse({"--help", "--bogus"});
  EXPECT_EQ(parsed.error, "");
  EXPECT_TRUE(parsed.settings.help);
  const std::string help = TailHelpText();
  for (const char* option :
       {"--host", "--port", "--user", "--key-file", "--password-file", "--config", "--list",
        "--raw", "--retry", "--help", "--version", "VELSTRA_CIPHER_KEY", "VELSTRA_PASSWORD",
        "not shown", "--hosts", "--headers", "--prefix", "--verbose", "HOST:"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
}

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
  EXPECT_EQ(DurationText(milliseconds(30000)), "30 s");
  EXPECT_EQ(DurationText(milliseconds(250)), "250 ms");
}

}  // namespace

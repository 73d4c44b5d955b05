/*
 * Checks how the tail client's settings are read from a daemon's Velstra.cf. Each test writes
 * files in a scratch directory, calls ReadTailConfiguration and looks at the string it returns,
 * empty on success and otherwise the error, and at the settings it filled.
 */
#include <gtest/gtest.h>

#include "TailConfig.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDirectory;
using testsupport::WriteFile;

// Setting names match in any case, spaces around the equals sign and enclosing quotes are dropped,
// and CRLF line ends leave no trace in the values. The second port's 19556 is ignored.
TEST(TailConfig, TakesTheFirstMonitoringPort) {
  TempDirectory dir;
  WriteFile(dir.Path("Velstra.cf"),
            "FileVersion=1.0\r\n"
            "[SessionManager]\r\n"
            "[SessionManager\\Ports\\MonitoringPort]\r\n"
            "incomingport = 19555\r\n"
            "IncomingServer=\"127.0.0.2\"\r\n"
            "User=watcher\r\n"
            "Password=\"pass word\"\r\n"
            "CipherKey=\"0123456789abcdef\"\r\n"
            "[SessionManager\\Ports\\MonitoringPort]\r\n"
            "IncomingPort=19556\r\n");
  TailSettings found;
  // Emptied first, so a host already in the settings cannot pass for one read from the file.
  found.host.clear();
  ASSERT_EQ(ReadTailConfiguration(dir.Path("Velstra.cf"), found), "");
  EXPECT_EQ(found.port, "19555");
  EXPECT_EQ(found.host, "127.0.0.2");
  EXPECT_EQ(found.user, "watcher");
  EXPECT_EQ(found.password, "pass word");
  EXPECT_EQ(found.key, "0123456789abcdef");
}

TEST(TailConfig, DefaultsAndRefusals) {
  TempDirectory dir;
  // All interfaces: the host stays unset (the client's default applies).
  WriteFile(dir.Path("defaults.cf"),
            "FileVersion=1.0\n[SessionManager]\n[SessionManager\\Ports\\MonitoringPort]\n"
            "CipherKey=k\nPassword=p\n");
  TailSettings found;
  found.host.clear();
  ASSERT_EQ(ReadTailConfiguration(dir.Path("defaults.cf"), found), "");
  EXPECT_EQ(found.host, "");
  // The file gives neither port nor user, so these are defaults.
  EXPECT_EQ(found.port, "9080");
  EXPECT_EQ(found.user, "logwatcher");

  // A missing FileVersion is refused with the same words as an unsupported one.
  struct Case {
    std::string file;  // empty: no file at all
    std::string message;
  } cases[] = {
      {"", "cannot read"},
      {"FileVersion=1.0\n[SessionManager]\n", "holds no monitoring port"},
      {"FileVersion=2.0\n", "version not supported"},
      {"FileVersion=1.0\n[SessionManager\n", "parse error"},
      {"[SessionManager]\n", "version not supported"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.Path("case.cf");
    // Clears away the file of the case before, so that an empty case finds none wherever it stands
    // in the list.
    std::remove(path.c_str());
    if (!c.file.empty()) WriteFile(path, c.file);
    TailSettings none;
    EXPECT_NE(ReadTailConfiguration(path, none).find(c.message), std::string::npos) << c.file;
  }
}

// What the daemon's reader takes besides: comments, a quoted version, a
// class name in any case; the file's first port wins even when a later one
// holds more. A malformed line is named by its number, never shown, since it
// may hold a secret.
TEST(TailConfig, ReadsWhatTheDaemonReadsAndShowsNoLine) {
  TempDirectory dir;
  WriteFile(dir.Path("Velstra.cf"),
            "; written by hand\n"
            "FileVersion=\"1.0\"\n"
            "[SessionManager]\n"
            "MaxLogFileDays=3\n"
            "# the feed\n"
            "[SessionManager\\Ports\\monitoringport]\n"
            "  CipherKey = \"the key\"  \n"
            "[SessionManager\\Ports\\MonitoringPort]\n"
            "Password=later\n");
  TailSettings found;
  ASSERT_EQ(ReadTailConfiguration(dir.Path("Velstra.cf"), found), "");
  EXPECT_EQ(found.key, "the key");
  // The later section's password is not merged into the first port, which has none.
  EXPECT_EQ(found.password, "");

  WriteFile(dir.Path("bad.cf"),
            "FileVersion=1.0\n[SessionManager]\n[SessionManager\\Ports\\MonitoringPort]\n"
            "Password s3cret\n");
  const std::string error = ReadTailConfiguration(dir.Path("bad.cf"), found);
  EXPECT_NE(error.find("parse error in line 4"), std::string::npos) << error;
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

}  // namespace

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "DaemonHarness.h"

namespace {

using testsupport::TempDirectory;
using velstra_test::Daemon;

const char* const Configuration = "FileVersion=1.0\n[SessionManager]\n";

// The configuration holds the password and the key: a copy that others can
// read is reported at start-up, and the daemon goes on. Its own group may
// read it: that is how the packaged daemon's account reads root's file.
TEST(ConfigurationWarningTest, ReadableConfigurationIsReportedAndTheDaemonRuns) {
  struct Case {
    mode_t mode;
    bool warned;
  };
  for (const Case& c : {Case{0644, true}, Case{0640, false}, Case{0600, false}}) {
    TempDirectory dir;
    velstra_test::WriteFile(dir.Path("Velstra.cf"), Configuration, c.mode);
    // The daemon runs with this process's group.
    ASSERT_EQ(chown(dir.Path("Velstra.cf").c_str(), static_cast<uid_t>(-1), getegid()), 0);
    Daemon daemon(dir.Path());
    ASSERT_TRUE(daemon.Start(VELSTRAD_PATH));
    ASSERT_TRUE(daemon.WaitForLog("Configuration:", std::chrono::seconds(10)));
    const std::string log = daemon.Log();
    EXPECT_EQ(
        log.find("WARNING: Velstra.cf can be read by its group or by others") != std::string::npos,
        c.warned)
        << "mode " << std::oct << c.mode << "\n"
        << log;
    EXPECT_NE(log.find("Velstrad V1.2.1.5 starting ..."), std::string::npos);
    // A signal that lands while Init still runs is forgotten: sent until acted on.
    EXPECT_TRUE(
        daemon.SignalUntilLogged(SIGTERM, "Going down on signal 15", std::chrono::seconds(5)));
    // Shutdown may wait up to five seconds for the update check.
    EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(15)), 0);
  }
}

}  // namespace

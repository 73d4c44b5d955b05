#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>

#include "Daemon.h"
#include "FWStringUtils.h"
#include "TestSupport.h"

namespace {

using testsupport::Daemon;
using testsupport::TempDirectory;

const char* const Configuration = "FileVersion=1.0\n[SessionManager]\n";

// Stops the daemon by SIGTERM and waits for its orderly end. A signal that
// lands while Init still runs is forgotten: sent until acted on. Shutdown
// may wait up to five seconds for the update check.
void StopInOrder(Daemon& daemon) {
  EXPECT_TRUE(
      daemon.SignalUntilLogged(SIGTERM, "Going down on signal 15", std::chrono::seconds(5)));
  EXPECT_EQ(daemon.WaitExit(std::chrono::seconds(15)), 0);
}

// Starts the daemon, lets it read its configuration, and stops it.
void StartAndStop(Daemon& daemon) {
  ASSERT_TRUE(daemon.Start(VELSTRAD_PATH));
  ASSERT_TRUE(daemon.WaitForLog("Configuration:", std::chrono::seconds(10))) << daemon.Log();
  StopInOrder(daemon);
}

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
    testsupport::WriteFile(dir.Path("Velstra.cf"), Configuration, c.mode);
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
    StopInOrder(daemon);
  }
}

// The lines logged before the configuration's log limits apply (the
// warning about the file's mode, an unknown key) stay in this start's log
// when the limits rotate the old one away.
TEST(ConfigurationWarningTest, ThisStartsWarningsStayInThisStartsLog) {
  TempDirectory dir;
  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  const long threeDaysAgo = static_cast<long>(time(nullptr)) - 3 * 86400;
  const std::string old = utils.Time2Str(threeDaysAgo, utils.GetTimeFormat(), false) + " Old\n";
  testsupport::WriteFile(dir.Path("Velstra.log"), old);
  testsupport::WriteFile(dir.Path("Velstra.cf"), std::string(Configuration) + "Foo=1\n", 0644);
  Daemon daemon(dir.Path());
  ASSERT_NO_FATAL_FAILURE(StartAndStop(daemon));

  EXPECT_EQ(testsupport::ReadFile(dir.Path("Velstra.log~")), old);
  const std::string log = daemon.Log();
  const size_t warning = log.find(" WARNING: Velstra.cf can be read by its group or by others");
  const size_t unknown = log.find(" ERROR: Invalid configuration option (Foo)\n");
  const size_t banner = log.find(" Velstrad V1.2.1.5 starting ...\n");
  EXPECT_NE(warning, std::string::npos) << log;
  EXPECT_NE(unknown, std::string::npos) << log;
  EXPECT_LT(warning, banner) << log;
  EXPECT_LT(unknown, banner) << log;
}

// A Velstra.cf that is no regular file is taken for a missing one: the
// daemon never waits on it, warns about none of them, runs without ports
// and shuts down in order.
TEST(ConfigurationWarningTest, AConfigurationThatIsNoRegularFileIsMissing) {
  // Modes that would be warned about in a regular file.
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"a FIFO without a writer",
       [](const std::string& p) {
         return mkfifo(p.c_str(), 0) == 0 && chmod(p.c_str(), 0644) == 0;
       }},
      {"a directory",
       [](const std::string& p) {
         return mkdir(p.c_str(), 0) == 0 && chmod(p.c_str(), 0755) == 0;
       }},
      {"a device", [](const std::string& p) { return symlink("/dev/null", p.c_str()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDirectory dir;
    ASSERT_TRUE(c.make(dir.Path("Velstra.cf")));
    Daemon daemon(dir.Path());
    ASSERT_NO_FATAL_FAILURE(StartAndStop(daemon));
    const std::string log = daemon.Log();
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
    EXPECT_NE(log.find("Velstrad V1.2.1.5 shutting down"), std::string::npos) << log;
  }
}

}  // namespace

/*
 * Gives WarnIfConfigurationReadable files that differ in mode, group and type, and compares the
 * captured log with one exact warning or with nothing. ForeignGroup supplies the second group that
 * some cases need; where the account has none, those cases are skipped with a note on stdout. The
 * capture must start before the call, and its text is copied out before it ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <vector>

#include "ConfigurationCheck.h"
#include "FWTestSupport.h"
#include "TestSupport.h"

namespace {

using testsupport::LogCapture;

using testsupport::TempDirectory;
using testsupport::WriteFile;

// A group other than this process's own that a file may be given, or -1:
// root may give any; another account only one it belongs to.
gid_t ForeignGroup() {
  // Root with effective group 65534 gets 65533, so the result always differs from its own group.
  if (geteuid() == 0) return getegid() == 65534 ? 65533 : 65534;
  // A size of 0 makes getgroups return just the count, which sizes the buffer for the second call.
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  for (gid_t group : groups) {
    if (group != getegid()) return group;
  }
  return static_cast<gid_t>(-1);
}

TEST(ConfigurationCheck, WarnsWhenOthersOrAForeignGroupCanRead) {
  const gid_t foreign = ForeignGroup();
  // Only read permission counts: 0620 with a foreign group stays silent, while 0640 warns for a
  // foreign group but not for the own one.
  struct Case {
    mode_t mode;
    bool ownGroup;
    bool warned;
  } cases[] = {{0600, true, false}, {0400, true, false}, {0620, false, false},
               {0602, true, false}, {0640, true, false}, {0640, false, true},
               {0604, true, true},  {0644, true, true},  {0644, false, true}};
  for (const Case& c : cases) {
    if (!c.ownGroup && foreign == static_cast<gid_t>(-1)) {
      std::cout << "no second group to give the file: mode " << std::oct << c.mode << std::dec
                << " with a foreign group is not checked\n";
      continue;
    }
    TempDirectory dir;
    const std::string path = dir.Path("Velstra.cf");
    WriteFile(path, "FileVersion=1.0\n");
    chmod(path.c_str(), c.mode);
    // An owner of -1 leaves the owner unchanged.
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), c.ownGroup ? getegid() : foreign), 0);
    std::string text;
    {
      LogCapture log;
      WarnIfConfigurationReadable(path);
      text = log.Text();
    }
    const std::string warning = "WARNING: " + path +
                                " can be read by its group or by others; it holds the password and "
                                "the cipher key (chmod 600 " +
                                path + ", or 640 with the daemon's own group)\n";
    const std::string what = (c.ownGroup ? "own group, mode " : "foreign group, mode ");
    if (c.warned) {
      // Exact length plus the match below proves that nothing else was logged.
      EXPECT_EQ(text.size(), 23 + warning.size()) << text;  // time stamp and blank first
      EXPECT_NE(text.find(warning), std::string::npos)
          << what << std::oct << c.mode << ": " << text;
    } else {
      EXPECT_EQ(text, "") << what << std::oct << c.mode;
    }
  }
}

// Neither a missing file nor one that is no regular file is read, so
// neither is warned about, however open its mode.
TEST(ConfigurationCheck, OnlyARegularFileIsWarnedAbout) {
  TempDirectory dir;
  mkdir(dir.Path("directory").c_str(), 0755);
  mkfifo(dir.Path("fifo").c_str(), 0644);
  // The umask can narrow mkfifo's mode, for example 0644 to 0600 under 077; chmod sets it exactly.
  chmod(dir.Path("fifo").c_str(), 0644);
  ASSERT_EQ(symlink("/dev/null", dir.Path("device").c_str()), 0);
  for (const char* name : {"missing", "directory", "fifo", "device"}) {
    LogCapture log;
    WarnIfConfigurationReadable(dir.Path(name));
    EXPECT_EQ(log.Text(), "") << name;
  }
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ConfigurationCheck.h"
#include "FWTestSupport.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDirectory;
using testsupport::WriteFile;

TEST(ConfigurationCheck, WarnsWhenGroupOrOthersCanRead) {
  struct Case {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0620, false}, {0602, false},
               {0640, true},  {0604, true},  {0644, true}};
  for (const Case& c : cases) {
    TempDirectory dir;
    const std::string path = dir.Path("Velstra.cf");
    WriteFile(path, "FileVersion=1.0\n");
    chmod(path.c_str(), c.mode);
    std::string text;
    {
      LogCapture log;
      WarnIfConfigurationReadable(path);
      text = log.Text();
    }
    const std::string warning = "WARNING: " + path +
                                " can be read by its group or by others; it holds the password and "
                                "the cipher key (chmod 600 " +
                                path + ")\n";
    if (c.warned) {
      EXPECT_EQ(text.size(), 23 + warning.size()) << text;  // time stamp and blank first
      EXPECT_NE(text.find(warning), std::string::npos) << std::oct << c.mode << ": " << text;
    } else {
      EXPECT_EQ(text, "") << std::oct << c.mode;
    }
  }
}

// Neither a missing file nor one that is no regular file is read, so
// neither is warned about, however open its mode.
TEST(ConfigurationCheck, OnlyARegularFileIsWarnedAbout) {
  TempDirectory dir;
  mkdir(dir.Path("directory").c_str(), 0755);
  mkfifo(dir.Path("fifo").c_str(), 0644);
  chmod(dir.Path("fifo").c_str(), 0644);
  symlink("/dev/null", dir.Path("device").c_str());
  for (const char* name : {"missing", "directory", "fifo", "device"}) {
    LogCapture log;
    WarnIfConfigurationReadable(dir.Path(name));
    EXPECT_EQ(log.Text(), "") << name;
  }
}

}  // namespace

// Files that change under the feed: rotation by rename, copytruncate,
// deletion and re-creation, a symbolic-link loop below the document root,
// and a sparse file of 3 GiB that grows at its end. The feed follows the
// tail rules and nothing hangs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "FeedScenario.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The rotation and deletion tests call this once the old file has been renamed away or unlinked,
// so the path is free and gets a new file instead of an old one rewritten.
void WriteNew(const std::string& path, const std::string& text) {
  testsupport::WriteFile(path, text, 0644);
}

// A client following the log file, past its first check (which only sets
// the position at the file's end).
struct Following {
  // Declared before the client: members are destroyed in reverse order, so the connection goes
  // before the daemon it belongs to.
  LiveDaemon daemon;
  Client client;
  // The steps run in this order and stop at the first failure; an empty result from SyncTail
  // counts as one. The name is relative to the document root, and its file must be in place before
  // the call.
  bool Ready(const std::string& name = LiveDaemon::LogName) {
    return daemon.Start() && client.Connect(daemon.Port()) && client.Greeted() && client.Login() &&
           client.Follow(daemon.Root(), name) &&
           !client.SyncTail(daemon.Root() + "/" + name).empty();
  }
};

// Leaves room for several of the once-a-second checks, stretched by the build's slowdown factor.
const milliseconds Patience = seconds(4 * Slowdown);

TEST(FileChanges, RotationByRenameSendsTheNewFileFromItsStart) {
  Following f;
  ASSERT_TRUE(f.Ready());
  const std::string before = LogLines(0, 8192);
  AppendFile(f.daemon.LogFile(), before);
  ASSERT_TRUE(f.client.Receive(WithCrLf(before), Patience));

  ASSERT_EQ(std::rename(f.daemon.LogFile().c_str(), (f.daemon.LogFile() + ".1").c_str()), 0);
  WriteNew(f.daemon.LogFile(), "first line after rotation\n");
  AppendFile(f.daemon.LogFile() + ".1", "late line in the rotated file\n");
  EXPECT_TRUE(f.client.Receive("late line in the rotated file\r\n", Patience));
  EXPECT_TRUE(f.client.Receive("first line after rotation\r\n", Patience));
  AppendFile(f.daemon.LogFile(), "second line\n");
  EXPECT_TRUE(f.client.Receive("second line\r\n", Patience));
  Figure("Files changing under the feed", "rename and create",
         "the rotated file read to its end, then the new file from its start");
}

TEST(FileChanges, CopytruncateSendsWhatFollowsTheTruncation) {
  Following f;
  ASSERT_TRUE(f.Ready());
  const std::string before = LogLines(0, 8192);
  AppendFile(f.daemon.LogFile(), before);
  ASSERT_TRUE(f.client.Receive(WithCrLf(before), Patience));

  WriteNew(f.daemon.LogFile() + ".1", testsupport::ReadFile(f.daemon.LogFile()));
  // The file stays the same one, so only its size tells. The 21 bytes appended next keep it far
  // below the old position of about 8 KiB; an append that grew past that position before the next
  // check would hide the truncation.
  ASSERT_EQ(truncate(f.daemon.LogFile().c_str(), 0), 0);
  AppendFile(f.daemon.LogFile(), "after the truncation\n");
  EXPECT_TRUE(f.client.Receive("after the truncation\r\n", Patience));
  Figure("Files changing under the feed", "copytruncate",
         "sent from the start of the truncated file");
}

TEST(FileChanges, DeletedFileIsReportedAndSentFromItsStartOnceRecreated) {
  Following f;
  ASSERT_TRUE(f.Ready());
  AppendFile(f.daemon.LogFile(), "before deletion\n");
  ASSERT_TRUE(f.client.Receive("before deletion\r\n", Patience));

  ASSERT_EQ(unlink(f.daemon.LogFile().c_str()), 0);
  // Reported at every check while it is missing.
  const std::string missing = "an't stat file: " + f.daemon.LogFile();
  // The text searched for lacks its first letter because the log upper-cases it. Two reports prove
  // that separate checks found the file missing before it is created again.
  EXPECT_TRUE(WaitUntil(seconds(4), [&] { return f.daemon.CountInLog(missing) >= 2; }));
  const size_t reported = f.daemon.CountInLog(missing);
  WriteNew(f.daemon.LogFile(), "reborn\n");
  EXPECT_TRUE(f.client.Receive("reborn\r\n", Patience));
  EXPECT_TRUE(f.daemon.Process().Alive());
  Figure("Files changing under the feed", "deletion and re-creation",
         "\"can't stat file\" logged " + std::to_string(reported) +
             " times while missing; re-created file sent from its start");
}

TEST(FileChanges, SymbolicLinkLoopsAreListedOnceAndDoNotHang) {
  LiveDaemon daemon;
  const std::string root = daemon.Root();
  // All three links lead back to the root: by itself, by the parent of www, and by absolute path.
  // Followed blindly, access.log would also turn up as loop/access.log, www/up/access.log and so
  // on without end.
  ASSERT_EQ(symlink(".", (root + "/loop").c_str()), 0);
  ASSERT_EQ(mkdir((root + "/www").c_str(), 0755), 0);
  ASSERT_EQ(symlink("..", (root + "/www/up").c_str()), 0);
  ASSERT_EQ(symlink(root.c_str(), (root + "/www/root").c_str()), 0);
  WriteNew(root + "/www/site.log", "");
  ASSERT_TRUE(daemon.Start());

  Client client;
  const auto start = Clock::now();
  ASSERT_TRUE(client.Connect(daemon.Port()));
  ASSERT_TRUE(client.Greeted(Patience)) << "the catalogue walk did not end";
  const double greeted = SecondsSince(start);
  ASSERT_TRUE(client.Login());
  ASSERT_TRUE(client.Send("list\r\n"));
  std::vector<std::string> listed;
  std::string message;
  while (client.Read(message) && message != "+OK\r\n") listed.push_back(message);
  // Compares order and number too, so a file listed a second time through a link fails here.
  EXPECT_EQ(listed, (std::vector<std::string>{"access.log\r\n", "www/site.log\r\n"}));
  Figure("Files changing under the feed", "symbolic-link loops below the document root",
         "walk ended, greeting after " + Fixed(greeted * 1000, 0) + " ms; each file listed once");
}

TEST(FileChanges, SparseFileOfThreeGibibytesIsFollowedAtItsEnd) {
  Following f;
  const std::string big = f.daemon.Root() + "/big.log";
  // The cast comes first because 3 << 30 does not fit a 32-bit int. The result, 3221225472, is
  // also beyond 2^31 = 2147483648, where a signed 32-bit position would turn negative.
  const off_t size = off_t(3) << 30;
  WriteNew(big, "");
  // Extends the file with a hole that takes up no disk blocks. It has to precede Ready, whose
  // first check then starts at 3 GiB; grown later, the whole hole would count as new data to send.
  ASSERT_EQ(truncate(big.c_str(), size), 0);
  ASSERT_TRUE(f.Ready("big.log"));
  AppendFile(big, "beyond three gibibytes\n");
  EXPECT_TRUE(f.client.Receive("beyond three gibibytes\r\n", Patience));
  // Due from position 3221225472 + 23, so the large position must also survive being advanced.
  AppendFile(big, "and on\n");
  EXPECT_TRUE(f.client.Receive("and on\r\n", Patience));
  struct stat status;
  ASSERT_EQ(stat(big.c_str(), &status), 0);
  EXPECT_GT(status.st_size, size);
  Figure("Files changing under the feed", "sparse 3 GiB file appended at its end",
         "only the appended lines sent (position past 2^31 kept)");
}

}  // namespace

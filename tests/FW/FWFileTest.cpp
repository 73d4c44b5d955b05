/*
 * Checks path handling, directory listing, and the loading and saving of whole files. The path
 * cases work on strings alone; the others set up real files in a TempDirectory and compare the
 * outcome or the exact exception text. Two helper classes produce conditions that are hard to
 * reach: FifoRelease ends a read that would otherwise hang, and FileSizeLimit makes writes fail
 * partway. FileSizeLimit affects the whole process while it lives, so keep its scope small.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "FWException.h"
#include "FWFile.h"
#include "FWStringUtils.h"
#include "TestSupport.h"

namespace {

using testsupport::TempDirectory;

TEST(FWFileNameTest, PathParts) {
  // The directory keeps its slash, so directory and name together give back the path. The
  // extension follows the last dot of the name: "a.tar.gz" splits into "a.tar" and "gz". A dot in
  // a directory does not count, as "dir.d/file" shows, and ".profile" has an empty base with
  // "profile" as its extension.
  const struct {
    const char* path;
    const char* directory;
    const char* name;
    const char* base;
    const char* ext;
  } cases[] = {
      {"/var/log/access.log", "/var/log/", "access.log", "access", "log"},
      {"a.tar.gz", "", "a.tar.gz", "a.tar", "gz"},
      {"dir.d/file", "dir.d/", "file", "file", ""},
      {".profile", "", ".profile", "", "profile"},
      {"/var/log/", "/var/log/", "", "", ""},
      {"name.", "", "name.", "name", ""},
      {"", "", "", "", ""},
      {"/", "/", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FWFileName::GetDirectory(c.path), c.directory) << c.path;
    EXPECT_EQ(FWFileName::GetName(c.path), c.name) << c.path;
    EXPECT_EQ(FWFileName::GetNameBase(c.path), c.base) << c.path;
    EXPECT_EQ(FWFileName::GetNameExt(c.path), c.ext) << c.path;
    EXPECT_EQ(FWFileName::GetShortName(c.path), c.path);
  }
}

TEST(FWFileNameTest, SlashesAndDirectories) {
  EXPECT_EQ(FWFileName::SlashForce(""), "");
  EXPECT_EQ(FWFileName::SlashForce("/var/log"), "/var/log/");
  EXPECT_EQ(FWFileName::SlashForce("/var/log/"), "/var/log/");
  // One slash is removed per call, so two at the end leave one.
  EXPECT_EQ(FWFileName::SlashStrip("/var/log//"), "/var/log/");
  EXPECT_EQ(FWFileName::SlashStrip("/var/log"), "/var/log");
  EXPECT_EQ(FWFileName::SlashStrip(""), "");
  // The trailing slash decides, and the empty path counts as a directory too.
  EXPECT_TRUE(FWFileName::IsDirectory(""));
  EXPECT_TRUE(FWFileName::IsDirectory("a/"));
  EXPECT_FALSE(FWFileName::IsDirectory("a"));
  EXPECT_EQ(FWFileName::GetTmpDirectory(), "/tmp");
  EXPECT_EQ(FWFileName::PathMax, 4096);
  EXPECT_EQ(FWFileName::PathSlash, '/');
}

TEST(FWFileNameTest, ComparePathSortsSubDirectoriesBeforeFiles) {
  // A slash becomes \x01, and a file name gets \x7f in front. These sort below and above the
  // printable ASCII characters, which puts directories before files. The literals are split
  // because a hex escape takes in the hex digits that follow: "\x01b" would be read as one
  // character.
  EXPECT_EQ(FWFileName::GetComparePath("a/b/"), std::string("a\x01"
                                                            "b\x01"));
  EXPECT_EQ(FWFileName::GetComparePath("a/c.txt"), std::string("a\x01\x7f"
                                                               "c.txt"));
  EXPECT_EQ(FWFileName::GetComparePath("top.log"), std::string("\x7f"
                                                               "top.log"));
  EXPECT_EQ(FWFileName::GetComparePath(""), "");

  std::vector<std::string> paths{"z.log", "a/c.txt", "a/b/x.log", "a/", "a/b/", "b/", "a.log"};
  // Here "a/b/x.log" and "a/c.txt" first differ at 'b' against the \x7f that marks c.txt as a
  // file, so the subdirectory's content comes first. "a.log" starts with \x7f and therefore lands
  // after "b/".
  std::sort(paths.begin(), paths.end(), [](const std::string& l, const std::string& r) {
    return FWFileName::GetComparePath(l) < FWFileName::GetComparePath(r);
  });
  const std::vector<std::string> expected{"a/", "a/b/",  "a/b/x.log", "a/c.txt",
                                          "b/", "a.log", "z.log"};
  EXPECT_EQ(paths, expected);
}

TEST(FWDirectoryTest, ListsEveryNameThenEmpty) {
  TempDirectory dir;
  testsupport::WriteFile(dir.Path("a.log"), "x");
  testsupport::WriteFile(dir.Path("b.txt"), "y");
  std::filesystem::create_directory(dir.Path("sub"));

  FWDirectory listing;
  EXPECT_EQ(listing.NextName(), "");  // nothing open yet
  listing.Open(dir.Path());
  std::set<std::string> names;
  // An empty string can mark the end because no directory entry has an empty name. The set removes
  // the order, which depends on the file system.
  for (std::string name = listing.NextName(); !name.empty(); name = listing.NextName())
    names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.log", "b.txt", "sub"}));
  EXPECT_EQ(listing.NextName(), "");
  // Closing twice in a row must be accepted, and a closed listing reads as empty.
  listing.Close();
  listing.Close();
  EXPECT_EQ(listing.NextName(), "");

  // Open again restarts the listing, on another directory too.
  listing.Open(dir.Path("sub"));
  // The set still holds the names of the first directory.
  names.clear();
  for (std::string name = listing.NextName(); !name.empty(); name = listing.NextName())
    names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".", ".."}));
}

TEST(FWDirectoryTest, OpenFailuresAreSystemExceptions) {
  TempDirectory dir;
  testsupport::WriteFile(dir.Path("file"), "x");
  const struct {
    std::string path;
    const char* text;
  } cases[] = {
      {dir.Path("file"), "Not a directory, please report this error to the software vendor"},
      {dir.Path("missing"),
       "No such file or directory, please report this error to the software vendor"},
  };
  for (const auto& c : cases) {
    FWDirectory listing;
    try {
      listing.Open(c.path);
      ADD_FAILURE() << "no exception for " << c.path;
    } catch (const FWESystemException& e) {
      EXPECT_EQ(e.GetText(), c.text);
      EXPECT_EQ(e.GetMessage().GetCode(), 10018);
      EXPECT_EQ(e.GetFile(), "FW/src/FWFile.cpp");
    }
    // A failed Open leaves nothing open, so the listing reads as empty.
    EXPECT_EQ(listing.NextName(), "");
  }
}

TEST(FWLoadFromFileTest, LimitIsInclusive) {
  TempDirectory dir;
  const std::string path = dir.Path("host");
  testsupport::WriteFile(path, std::string(1000, 'a'));
  // The old text shows that loading replaces the string instead of appending to it.
  std::string out = "stale";
  FWStringUtils::LoadFromFile(out, path, 1000);
  EXPECT_EQ(out, std::string(1000, 'a'));

  // One byte more than the limit; the 1000 bytes above just fitted.
  testsupport::WriteFile(path, std::string(1001, 'a'));
  try {
    FWStringUtils::LoadFromFile(out, path, 1000);
    ADD_FAILURE() << "no exception";
  } catch (const FWESizeExceeded& e) {
    EXPECT_EQ(e.GetText(), "Size exceeded (" + path + ")");
    EXPECT_EQ(e.GetMessage().GetCode(), 10015);
  }
}

TEST(FWLoadFromFileTest, ReadsManyChunksAndKeepsEveryByte) {
  TempDirectory dir;
  const std::string path = dir.Path("big");
  std::string content;
  // With chunks of 100000 bytes this takes two full ones and a rest of 50001. The content runs
  // through the 256 byte values, so a load that stops at a NUL or changes line ends would show.
  for (int i = 0; i < 250001; ++i) content += static_cast<char>(i % 256);  // NULs and CR LFs too
  testsupport::WriteFile(path, content);
  std::string out;
  FWStringUtils::LoadFromFile(out, path, 300000);
  EXPECT_EQ(out, content);

  testsupport::WriteFile(path, "");
  out = "stale";
  // A limit of 0 still accepts an empty file, and the old text is cleared.
  FWStringUtils::LoadFromFile(out, path, 0);
  EXPECT_EQ(out, "");
  // Exactly one chunk's worth, where the end is only seen by the next read.
  testsupport::WriteFile(path, std::string(100000, 'c'));
  FWStringUtils::LoadFromFile(out, path, 100000);
  EXPECT_EQ(out.size(), 100000u);
  EXPECT_THROW(FWStringUtils::LoadFromFile(out, path, 99999), FWESizeExceeded);
}

// Should a read of the FIFO wait for a writer, one comes after a while and
// leaves at once, so that the case fails instead of hanging.
class FifoRelease {
 public:
  explicit FifoRelease(const std::string& path)
      : waiter([this, path] {
          // Waits up to five seconds for the destructor to set done, in which case the FIFO is not
          // touched. Otherwise the write end is opened and closed at once, which lets a blocked
          // reader go on and see the end of the file. With O_NONBLOCK the open fails, rather than
          // blocks, when nobody is reading.
          std::unique_lock<std::mutex> lock(mutex);
          if (changed.wait_for(lock, std::chrono::seconds(5), [this] { return done; })) return;
          const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) close(fd);
        }) {}
  ~FifoRelease() {
    {
      // Setting done under the mutex means the waiter cannot miss it between testing the condition
      // and going to sleep. The block ends before join because the waiter needs the mutex to wake
      // up; joining with it held would deadlock.
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    changed.notify_one();
    waiter.join();
  }
  // The thread works on this very object through its captured pointer, so a copy would make no
  // sense.
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  // Declared last because members are constructed in this order: the thread starts at once and
  // uses the three members above, which must exist by then.
  std::thread waiter;
};

TEST(FWLoadFromFileTest, FailuresNameThePathAndReason) {
  TempDirectory dir;
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {dir.Path("missing"), "No such file or directory"},
      // Neither is an empty file; a FIFO without a writer must not block.
      {dir.Path(), "Is a directory"},
      {dir.Path("fifo"), "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& c : cases) {
    // Only the FIFO row could block; in the others the destructor ends the wait right away.
    FifoRelease release(dir.Path("fifo"));
    std::string out = "stale";
    try {
      FWStringUtils::LoadFromFile(out, c.path, 1000);
      ADD_FAILURE() << "no exception for " << c.path;
    } catch (const FWECantOpen& e) {
      EXPECT_EQ(e.GetText(),
                "Cannot open file " + c.path + " mode=read (" + std::string(c.reason) + ")");
      EXPECT_EQ(e.GetMessage().GetCode(), 10013);
    }
    // A failed load empties the output instead of leaving the old text in it.
    EXPECT_EQ(out, "");
  }
}

TEST(FWSaveToFileTest, ReplacesTheWholeFile) {
  TempDirectory dir;
  const std::string path = dir.Path("Velstra.pid");
  // Longer than what replaces it, so a save that does not truncate would leave a tail behind.
  testsupport::WriteFile(path, "a much longer old content\n");
  FWStringUtils::SaveToFile("1234\n", path);
  EXPECT_EQ(testsupport::ReadFile(path), "1234\n");
  // The length of 6 includes the NUL, where the string would otherwise end; the CR LF must come
  // back unchanged.
  const std::string binary("a\0b\r\nc", 6);
  FWStringUtils::SaveToFile(binary, path);
  EXPECT_EQ(testsupport::ReadFile(path), binary);
  FWStringUtils::SaveToFile("", path);
  EXPECT_TRUE(testsupport::FileExists(path));
  EXPECT_EQ(testsupport::ReadFile(path), "");
}

TEST(FWSaveToFileTest, AFileThatCannotBeCreatedRaisesCantOpen) {
  TempDirectory dir;
  // The parent directories are missing, and saving does not create them.
  const std::string path = dir.Path("no/such/dir/file");
  try {
    FWStringUtils::SaveToFile("x", path);
    ADD_FAILURE() << "no exception";
  } catch (const FWECantOpen& e) {
    EXPECT_EQ(e.GetText(), "Cannot open file " + path + " mode=write (No such file or directory)");
  }
}

// Caps the size of files this process may write, and turns SIGXFSZ into a
// plain EFBIG, for the lifetime of the object.
class FileSizeLimit {
 public:
  // The limits are read first so that the destructor can put them back. Only the soft limit is
  // lowered, since an unprivileged process can raise that again up to the hard limit, but cannot
  // raise a lowered hard limit.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved);
    // The signal is ignored before the limit drops, and its handler is restored after the limit is
    // back. In the other order a write could meet the limit while the default action, which ends
    // the process, is in force.
    previousHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previousHandler);
  }

 private:
  struct rlimit saved;
  sighandler_t previousHandler;
};

TEST(FWSaveToFileTest, AShortWriteIsAFailedWrite) {
  TempDirectory dir;
  const std::string path = dir.Path("out");
  // One large write that is cut short, and one small one that only fails
  // when the stream is flushed at close.
  for (size_t size : {size_t(200000), size_t(10)}) {
    // Both sizes go beyond 5 bytes. A write that crosses the limit is cut short there, and the
    // next one fails with EFBIG, whose system text is the expected "File too large".
    FileSizeLimit limit(5);
    try {
      FWStringUtils::SaveToFile(std::string(size, 'z'), path);
      ADD_FAILURE() << "no exception for " << size << " bytes";
    } catch (const FWEOperationFailed& e) {
      EXPECT_EQ(e.GetText(), "Write operation failed (File too large)") << size;
    }
  }
}

}  // namespace

// The catalogue walk over real directory trees: names, real paths, links
// that lead to directories already read, and the walk's bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FWTestSupport.h"
#include "LogCatalogue.h"
#include "SessionManager.h"
#include "TestSupport.h"

namespace {

using testsupport::CountOf;
using testsupport::LogCapture;

// Passing null makes realpath allocate the result, which is why it is freed here; freeing null
// after a failure does nothing. A path that cannot be resolved gives "". The tests compare with
// resolved paths because the temporary directory may itself lie behind a link.
std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved ? resolved : "";
  std::free(resolved);
  return result;
}

// Googletest builds a new fixture for each test, so every test starts with an empty tree and an
// empty log. The helpers take names relative to the root.
class LogCatalogueTest : public ::testing::Test {
 protected:
  // mkdir makes one level only, so a parent has to be made before its child. A failed assertion
  // leaves just this helper, and the test runs on.
  void Directory(const std::string& name) {
    ASSERT_EQ(mkdir(root.Path(name).c_str(), 0700), 0) << name;
  }
  void File(const std::string& name) { testsupport::WriteFile(root.Path(name), "x\n"); }
  // The target is stored as written and resolved from the directory holding the link: "../common"
  // under "c/d" leads to the root's common. It need not exist, which is how the tests make
  // dangling links.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), root.Path(name).c_str()), 0) << name;
  }
  LogCatalogue Collect() { return LogCatalogue::Collect(root.Path(), "*.log", "Session 7: "); }

  LogCapture log;
  testsupport::TempDirectory root;
};

TEST_F(LogCatalogueTest, ListsMatchingFilesByRelativeNameWithTheirRealPaths) {
  // "match.log" is a directory whose name fits the pattern: it must be walked for inner.log but
  // not listed itself.
  for (const char* d : {"www", "deep", "deep/er", "match.log"}) Directory(d);
  for (const char* f : {"a.log", "b.txt", "www/access.log", "deep/er/x.log", "match.log/inner.log"})
    File(f);
  Link("www/access.log", "link-file.log");
  Link("www", "linkdir");
  // Both this link and "www/up" lead back to the root. Followed without a check they would give
  // names such as loop/loop/a.log without end; the expected list has no entry through either.
  Link(".", "loop");
  Link("..", "www/up");
  Link("nowhere", "dangling.log");

  const LogCatalogue catalogue = Collect();
  const std::string real = RealPath(root.Path());
  // The vectors are compared element by element, so this also fixes the order by name. A linked
  // file keeps the link's name but carries the target's real path.
  const std::vector<LogCatalogue::Entry> expected = {
      {"a.log", real + "/a.log"},
      {"deep/er/x.log", real + "/deep/er/x.log"},
      {"link-file.log", real + "/www/access.log"},
      {"linkdir/access.log", real + "/www/access.log"},
      {"match.log/inner.log", real + "/match.log/inner.log"},
      {"www/access.log", real + "/www/access.log"},
  };
  EXPECT_EQ(catalogue.Entries(), expected);
  EXPECT_EQ(CountOf(log.Text(), "Session 7: Can't stat file: " + root.Path("dangling.log") +
                                    " (No such file or directory)\n"),
            1u);
  ASSERT_NE(catalogue.Find("linkdir/access.log"), nullptr);
  EXPECT_EQ(catalogue.Find("linkdir/access.log")->realPath, real + "/www/access.log");
  // A lookup needs the exact listed name: another case, a leading "./", a shortened name, a
  // directory and a file outside the pattern all find nothing.
  for (const char* unlisted : {"A.LOG", "www", "b.txt", "./a.log", "a.lo", "dangling.log"})
    EXPECT_EQ(catalogue.Find(unlisted), nullptr) << unlisted;
}

// A directory reached by three names is read once (its one unreadable
// entry is reported once) and listed under each name.
TEST_F(LogCatalogueTest, EachDirectoryIsReadOnceHoweverManyLinksLeadToIt) {
  Directory("common");
  Directory("c");
  File("common/s.log");
  Link("nowhere", "common/gone.log");
  Link("common", "a");
  Link("common", "b");
  Link("../common", "c/d");

  const LogCatalogue catalogue = Collect();
  const std::string real = RealPath(root.Path("common/s.log"));
  const std::vector<LogCatalogue::Entry> expected = {
      {"a/s.log", real}, {"b/s.log", real}, {"c/d/s.log", real}, {"common/s.log", real}};
  EXPECT_EQ(catalogue.Entries(), expected);
  // Reading the directory again for a, b and c/d would log gone.log four times.
  EXPECT_EQ(CountOf(log.Text(), "Can't stat file: "), 1u) << log.Text();
}

// 250 links to one directory of 1,000 files would list 251,000 entries.
TEST_F(LogCatalogueTest, StopsAtTheEntryBoundAndListsWhatItFound) {
  Directory("f");
  char name[32];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "f/%04d.log", i);
    File(name);
  }
  for (int i = 0; i < 250; ++i) {
    std::snprintf(name, sizeof name, "l%03d", i);
    Link("f", name);
  }

  const LogCatalogue catalogue = Collect();
  const size_t size = catalogue.Entries().size();
  EXPECT_LE(size, LogCatalogue::MaxEntries);
  // The lower limit leaves a margin of 1,000, the number of files in one listing of f.
  EXPECT_GE(size, LogCatalogue::MaxEntries - 1000);
  // Steps of 111 sample ten files from 0000 to 0999, both ends included. The directory's own names
  // must survive although the links alone could fill the list.
  for (int i = 0; i < 1000; i += 111) {
    std::snprintf(name, sizeof name, "f/%04d.log", i);
    EXPECT_NE(catalogue.Find(name), nullptr) << name;
  }
  EXPECT_EQ(CountOf(log.Text(), "Session 7: Catalogue of " + root.Path() +
                                    " stopped after 200000 directory entries; listing what "
                                    "was found\n"),
            1u)
      << log.Text().substr(0, 2000);
  EXPECT_TRUE(std::is_sorted(
      catalogue.Entries().begin(), catalogue.Entries().end(),
      [](const LogCatalogue::Entry& a, const LogCatalogue::Entry& b) { return a.name < b.name; }));
}

TEST_F(LogCatalogueTest, ReadsNoDeeperThanTheDepthBound) {
  std::string path;
  File("x.log");
  // Each round adds one level, "d", then "d/d", with one x.log in it, going eight levels past the
  // bound.
  for (int depth = 1; depth <= LogCatalogue::MaxDepth + 8; ++depth) {
    path += path.empty() ? "d" : "/d";
    Directory(path);
    File(path + "/x.log");
  }
  const LogCatalogue catalogue = Collect();
  // The extra one is the root's own x.log at depth 0: a bound of 32 gives 33 entries.
  EXPECT_EQ(catalogue.Entries().size(), static_cast<size_t>(LogCatalogue::MaxDepth) + 1);
  std::string deepest;
  for (int depth = 0; depth < LogCatalogue::MaxDepth; ++depth) deepest += "d/";
  EXPECT_NE(catalogue.Find(deepest + "x.log"), nullptr);
  EXPECT_EQ(catalogue.Find(deepest + "d/x.log"), nullptr);
  EXPECT_EQ(CountOf(log.Text(), "Session 7: Catalogue of " + root.Path() +
                                    " not walked deeper than 32 directory levels\n"),
            1u)
      << log.Text();
}

TEST_F(LogCatalogueTest, EntriesItCannotLookAtAreLoggedUpToABound) {
  // Ten links more than the bound: each failure up to it gets its own line, and the remaining ten
  // share one closing line. The readable a.log is listed all the same.
  const size_t extra = 10;
  for (size_t i = 0; i < LogCatalogue::MaxFailureLines + extra; ++i)
    Link("nowhere", "gone" + std::to_string(i) + ".log");
  File("a.log");
  EXPECT_EQ(Collect().Entries().size(), 1u);
  EXPECT_EQ(CountOf(log.Text(), "Session 7: Can't stat file: "), LogCatalogue::MaxFailureLines);
  EXPECT_EQ(
      CountOf(log.Text(), "Session 7: Catalogue of " + root.Path() + ": " + std::to_string(extra) +
                              " more entries could not be looked at\n"),
      1u);
}

TEST_F(LogCatalogueTest, ASignalEndsTheWalk) {
  File("a.log");
  // The flag is set directly and no signal is raised. It is global, so it must be back at 0 before
  // the second walk and before other tests run; that walk finds a.log, showing that the flag alone
  // emptied the first result.
  loop_terminated = SIGTERM;
  const LogCatalogue catalogue = Collect();
  loop_terminated = 0;
  EXPECT_TRUE(catalogue.Entries().empty());
  EXPECT_NE(log.Text().find("Session 7: Catalogue of " + root.Path() + " interrupted by signal 15"),
            std::string::npos);
  EXPECT_EQ(Collect().Entries().size(), 1u);
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "TailClient.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;
using testsupport::ReadFile;
using testsupport::TempDirectory;

// Times are handed to Flush and Data as arguments, so no test sleeps for these two seconds.
constexpr milliseconds Hold{2000};

// One piece of data: its source and when it arrives.
struct Piece {
  // Index into the labels given to TailOutput, so 1 with {"web1:a.log", "web2:a.log"} means web2.
  size_t source;
  int at;  // milliseconds after the start
  std::string bytes;
};

// The bytes TailOutput writes for the pieces, Flush running before each
// piece at its time, and Finish at the end.
std::string Written(TailLayout layout, const std::vector<std::string>& labels, bool raw,
                    const std::vector<Piece>& pieces) {
  TempDirectory dir;
  const std::string path = dir.Path("out");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    // The inner scope destroys output while fd is still open; the file is closed and read only
    // after that.
    TailOutput output(fd, layout, raw, labels, Hold);
    const TailClock::time_point start = TailClock::now();
    for (const Piece& piece : pieces) {
      const TailClock::time_point now = start + milliseconds(piece.at);
      // Flush comes first so that a line whose hold ends exactly now is written ahead of the new
      // piece. With "par" from 0 ms and "z" arriving at 2000 ms, the file gets par before z.
      EXPECT_TRUE(output.Flush(now));
      EXPECT_TRUE(output.Data(piece.source, piece.bytes, now));
    }
    // Data still held back, such as a CR waiting for its LF or a partial line, reaches the file
    // here.
    EXPECT_TRUE(output.Finish());
  }
  close(fd);
  return ReadFile(path);
}

// One source, as it comes.
std::string Plain(bool raw, const std::vector<std::string>& pieces) {
  std::vector<Piece> all;
  // Source 0 at time 0 throughout: the hold never runs out, so the results depend on the bytes and
  // how they are split alone.
  for (const std::string& bytes : pieces) all.push_back({0, 0, bytes});
  return Written(TailLayout::Plain, {"a.log"}, raw, all);
}

TEST(TailOutput, TurnsCrLfBackIntoLfAcrossPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {{"a\r\nb\r\n"}, "a\nb\n"},
      {{"a\r", "\nb"}, "a\nb"},  // CR LF split between two frames
      {{"a\r", "b"}, "a\rb"},    // a lone CR stays
      {{"a\rb\r\n"}, "a\rb\n"},
      {{"partial", " line\r\n"}, "partial line\n"},
      {{"ends in CR\r"}, "ends in CR\r"},  // held back, then written at the end
      {{"a\r", "\r\n"}, "a\r\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Plain(false, c.pieces), c.expected) << ::testing::PrintToString(c.pieces);
  // Raw output leaves both CR LF pairs alone, including the one split between the pieces.
  EXPECT_EQ(Plain(true, {"a\r", "\nb\r\n"}), "a\r\nb\r\n");
}

// The hold is traced by the third case: "a" arrives at 0 ms and "b" joins it at 1500. At 1999 the
// line still waits, so y passes it; at 2000 the Flush writes "ab", although b itself is only 500
// ms old. In the headers cases a header appears when the source written changes, with an empty
// line before each but the first.
TEST(TailOutput, SeveralSourcesGetWholeLinesOnly) {
  const std::vector<std::string> fleet = {"web1:a.log", "web2:a.log"};
  struct Case {
    const char* title;
    TailLayout layout;
    bool raw;
    std::vector<Piece> pieces;
    std::string expected;
  } cases[] = {
      {"a line's end completes it, behind its own source's prefix",
       TailLayout::Prefix,
       false,
       {{0, 0, "one\r\ntw"}, {1, 10, "x\r\n"}, {0, 900, "o\r\n"}},
       "web1:a.log: one\nweb2:a.log: x\nweb1:a.log: two\n"},
      {"a partial line goes out after the hold, its rest on a line of its own",
       TailLayout::Prefix,
       false,
       {{0, 0, "par"}, {1, 100, "y\r\n"}, {1, 2000, "z\r\n"}, {0, 2100, "tial\r\n"}},
       "web2:a.log: y\nweb1:a.log: par\nweb2:a.log: z\nweb1:a.log: tial\n"},
      {"the hold counts from the line's first byte",
       TailLayout::Prefix,
       false,
       {{0, 0, "a"}, {0, 1500, "b"}, {1, 1999, "y\r\n"}, {1, 2000, "z\r\n"}},
       "web2:a.log: y\nweb1:a.log: ab\nweb2:a.log: z\n"},
      {"what still waits at the end is written",
       TailLayout::Prefix,
       false,
       {{0, 0, "x\r\nend"}},
       "web1:a.log: x\nweb1:a.log: end\n"},
      {"raw keeps CR LF", TailLayout::Prefix, true, {{1, 0, "x\r\n"}}, "web2:a.log: x\r\n"},
      {"headers: the partial line waits too",
       TailLayout::Headers,
       false,
       {{0, 0, "a1\r\na2"}, {1, 0, "b1\r\n"}, {0, 10, "\r\n"}},
       "==> web1:a.log <==\na1\n\n==> web2:a.log <==\nb1\n\n==> web1:a.log <==\na2\n"},
      {"headers: a CR LF split at a switch of sources",
       TailLayout::Headers,
       false,
       {{0, 0, "x\r"}, {1, 0, "z\r\n"}, {0, 0, "\ny\r\n"}},
       "==> web2:a.log <==\nz\n\n==> web1:a.log <==\nx\ny\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Written(c.layout, fleet, c.raw, c.pieces), c.expected) << c.title;
}

TEST(TailOutput, NextFlushIsWhenTheOldestPartialLineHasWaitedTheHold) {
  TempDirectory dir;
  const int fd = open(dir.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  TailOutput output(fd, TailLayout::Prefix, false, {"a", "b"}, Hold);
  const TailClock::time_point start = TailClock::now();
  // With nothing waiting there is no deadline, and the latest possible time point stands for that.
  EXPECT_EQ(output.NextFlush(), TailClock::time_point::max());
  // The higher index gets the earlier time, so an answer taken from the order of the sources would
  // fail: the expected time is 300 + 2000 = 2300 ms, not 2500.
  output.Data(1, "b", start + milliseconds(300));
  output.Data(0, "a", start + milliseconds(500));
  EXPECT_EQ(output.NextFlush(), start + milliseconds(300) + Hold);
  // The deadline itself already counts as waited, so b is written now and a, due at 2500 ms, is
  // left.
  output.Flush(start + milliseconds(300) + Hold);
  EXPECT_EQ(output.NextFlush(), start + milliseconds(500) + Hold);
  close(fd);
  // Read before output is destroyed and without Finish, so a is still waiting and must be absent.
  EXPECT_EQ(ReadFile(dir.Path("out")), "b: b\n");
}

TEST(TailOutput, HeadersWithOneSourceAndCatalogues) {
  // A single source's unfinished "y" ends the file without a line end, unlike the case of two
  // sources above, where Finish completes "end" with one.
  EXPECT_EQ(Written(TailLayout::Headers, {"a.log"}, false, {{0, 0, "x\r\ny"}}),
            "==> a.log <==\nx\ny");

  struct Case {
    TailLayout layout;
    std::string expected;
  } cases[] = {
      {TailLayout::Plain, "access.log\nwww/b.log\n"},
      {TailLayout::Prefix, "web1:access.log\nweb2:www/b.log\n"},
      {TailLayout::Headers, "==> web1 <==\naccess.log\n\n==> web2 <==\nwww/b.log\n"},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    const int fd = open(dir.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    TailOutput output(fd, c.layout, false, {"web1", "web2"}, Hold);
    // A catalogue name is passed without a line end and comes out as a line. The prefix here is
    // "web1:" with no space, so the line reads as a target, where lines of data get "web1:a.log:
    // ".
    EXPECT_TRUE(output.Entry(0, "access.log"));
    EXPECT_TRUE(output.Entry(1, "www/b.log"));
    close(fd);
    EXPECT_EQ(ReadFile(dir.Path("out")), c.expected);
  }
}

// What a terminal is shown: controls other than TAB and LF, and bytes that
// are no UTF-8, escaped in data and in names; a pipe and --raw keep the
// bytes; a name is escaped wherever it goes, and a UTF-8 character cut
// between two pieces stays whole.
TEST(TailOutput, ATerminalIsShownNoControlBytes) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios mode;
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  cfmakeraw(&mode);
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
  const auto shown = [&](bool raw, const std::vector<std::string>& pieces, bool entry) {
    {
      TailOutput output(terminal, TailLayout::Plain, raw, {"a.log"}, Hold);
      for (const std::string& piece : pieces)
        EXPECT_TRUE(entry ? output.Entry(0, piece) : output.Data(0, piece, TailClock::now()));
      EXPECT_TRUE(output.Finish());
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
      pollfd more = {master, POLLIN, 0};
      if (poll(&more, 1, 100) <= 0) break;
    }
    return text;
  };
  const struct {
    bool raw, entry;
    std::vector<std::string> pieces;
    std::string expected;
  } cases[] = {
      {false, false, {"title \x1b]0;owned\x07 bell\r\n"}, "title \\e]0;owned\\x07 bell\n"},
      {false, false, {"tab\there\r\nclear\x1b[2J\r\n"}, "tab\there\nclear\\e[2J\n"},
      {false, false, {"bad \xff byte\r\n"}, "bad \\xff byte\n"},
      {false, false, {"cut \xe2\x82", "\xac whole\r\n"}, "cut \xe2\x82\xac whole\n"},
      {false, false, {"lone\rcr"}, "lone\\rcr"},
      {false, false, {"back\\slash\r\n"}, "back\\slash\n"},
      {true, false, {"raw \x1b[2J\r\n"}, "raw \x1b[2J\r\n"},
      {false,
       true,
       {"name\x1b]0;x\x07.log", "two\nlines.log"},
       "name\\e]0;x\\x07.log\ntwo\\nlines.log\n"},
      {true, true, {"raw\x1b.log"}, "raw\\e.log\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(c.raw, c.pieces, c.entry), c.expected) << c.expected;
  close(terminal);
  close(master);

  // A pipe (here a file) keeps the data's bytes; names are escaped.
  EXPECT_EQ(Plain(false, {"keep \x1b[2J\x07\r\n"}), "keep \x1b[2J\x07\n");
  TempDirectory dir;
  const int fd = open(dir.Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  {
    TailOutput output(fd, TailLayout::Prefix, false, {"web1"}, Hold);
    EXPECT_TRUE(output.Entry(0, "a\nweb1:forged.log"));
  }
  close(fd);
  EXPECT_EQ(ReadFile(dir.Path("out")), "web1:a\\nweb1:forged.log\n");
}

}  // namespace

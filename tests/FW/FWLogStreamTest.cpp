#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "FWLogStream.h"
#include "FWStringUtils.h"
#include "TestSupport.h"

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

const FWStringUtils& Utils() {
  return FWStringUtils::GetDefaultInstance();
}

long Now() {
  return static_cast<long>(time(nullptr));
}

// Builds the head of a planted log line in the form AfterStamp reads back. The age tests shift the
// time by multiples of 86400 seconds, which are whole days because the fixture sets UTC.
std::string Stamp(long t) {
  return Utils().Time2Str(t, Utils().GetTimeFormat(), false);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  FWStringUtils::Str2Lines(text, lines);
  return lines;
}

// A log file in a fresh directory, under a fixed zone so that day numbers
// are whole UTC days.
class FWLogStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { log.Close(); }

  // Checks the 22-character stamp at the head of the line, read back into
  // [before, after], and returns what follows the blank.
  std::string AfterStamp(const std::string& line, long before, long after) {
    EXPECT_GE(line.size(), 23u) << line;
    // The expectation above only records a failure and runs on, so this return keeps the accesses
    // below in range. A line of exactly 23 characters is valid and gives an empty rest.
    if (line.size() < 23) return std::string();
    EXPECT_TRUE(testsupport::MatchesShape(line.substr(0, 22), "Aaa 99, 9999, 99:99:99")) << line;
    const long t = Utils().Str2Time(line.substr(0, 22), Utils().GetDateOrder(), false);
    // Both bounds belong to the range, since the stamp and Now() count whole seconds and a fast
    // test has all three equal.
    EXPECT_GE(t, before) << line;
    EXPECT_LE(t, after) << line;
    EXPECT_EQ(line[22], ' ');
    return line.substr(23);
  }

  // The order of these members matters. The path needs the directory and the backup needs the
  // path, and destruction runs backwards, so the stream goes first and the zone last.
  testsupport::ScopedTimeZone zone{testsupport::UtcZone};
  testsupport::TempDirectory dir;
  const std::string path = dir.Path("Velstra.log");
  const std::string backup = path + "~";
  FWLogStream log;
};

TEST_F(FWLogStreamTest, OneLineWithStampAndCapital) {
  const long before = Now();
  log.OpenFile(path, false);
  ASSERT_TRUE(log.IsOpen());
  log.Log("connection closed");
  const long after = Now();
  const std::string content = ReadFile(path);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  const auto lines = Lines(content);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0], before, after), "Connection closed");
  // The parts are stamp, blank, the 17 characters of the text and LF, 41 bytes in all; a CR before
  // the LF would show up here.
  EXPECT_EQ(content.size(), 22u + 1u + 17u + 1u);
}

TEST_F(FWLogStreamTest, MultiLineTextRepeatsTheHead) {
  log.OpenFile(path, false);
  const long before = Now();
  // CR LF counts as one break and a final break opens no further line, so this gives two lines.
  // The next call gives three with an empty one in the middle, and the empty text still gives one
  // line with its prefix: six in all. The capital goes to the first line of each call only.
  log.Log("a\r\nb\n", "P: ");
  log.Log("first\n\nthird", "Session 3: ");
  log.Log("", "Update check: ");
  const long after = Now();
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 6u);
  const char* expected[] = {
      "P: A", "P: b", "Session 3: First", "Session 3: ", "Session 3: third", "Update check: "};
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(AfterStamp(lines[i], before, after), expected[i]) << i;
  // Every line of one call carries the same stamp.
  EXPECT_EQ(lines[0].substr(0, 22), lines[1].substr(0, 22));
}

TEST_F(FWLogStreamTest, LineBreaksInAPrefixBecomeBlanks) {
  log.OpenFile(path, false);
  const long before = Now();
  // CR and LF each become one blank, so the prefix keeps its length and one call with a one-line
  // text stays one line in the file.
  log.Log("x", "P\r\n: ");
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(AfterStamp(lines[0], before, Now()), "P  : X");
}

TEST_F(FWLogStreamTest, NotificationsCarryTheirSeverityWord) {
  // The severity word goes in front of the text, and the text still gets its own capital. Plain
  // messages, thread events and numbers outside the known range have no word at all.
  const struct {
    int type;
    const char* text;
  } cases[] = {
      {FWNFatalError, "FATAL ERROR: Shutdown incomplete"},
      {FWNError, "ERROR: Shutdown incomplete"},
      {FWNWarning, "WARNING: Shutdown incomplete"},
      {FWNMessage, "Shutdown incomplete"},
      {FWNDebug, "DEBUG: Shutdown incomplete"},
      {FWNTrace, "TRACE: Shutdown incomplete"},
      {FWNThreadEvent, "Shutdown incomplete"},
      {99, "Shutdown incomplete"},
      {-1, "Shutdown incomplete"},
  };
  log.OpenFile(path, false);
  const long before = Now();
  for (const auto& c : cases) log.Log(FWNotification("shutdown incomplete", 0, c.type));
  const long after = Now();
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(AfterStamp(lines[i], before, after), cases[i].text) << cases[i].type;
}

TEST_F(FWLogStreamTest, RotatesBySizeBeforeTheBlockThatWouldFollowTheLimit) {
  // The line is 22 stamp characters, a blank, 966 letters and LF, which makes 990 bytes. It
  // carries the present time so that only its size can cause a rotation.
  const std::string old = Stamp(Now()) + " " + std::string(990 - 24, 'o') + "\n";
  ASSERT_EQ(old.size(), 990u);
  WriteFile(path, old);
  log.SetMaxSize(1000);
  log.OpenFile(path, false);
  EXPECT_FALSE(FileExists(backup));

  log.Log("still here");  // 990 < 1000: written to the same file
  std::string content = ReadFile(path);
  // The new record has 34 bytes and takes the file to 1024, past the limit. The check looks at the
  // size before writing, so a file may exceed the limit by its last block.
  EXPECT_EQ(content.substr(0, 990), old);
  EXPECT_EQ(Lines(content).size(), 2u);
  EXPECT_FALSE(FileExists(backup));

  log.Log("after rotation");  // the file now holds 1000 bytes or more
  EXPECT_EQ(ReadFile(backup), content);
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(23), "After rotation");
}

TEST_F(FWLogStreamTest, ABlockThatReachesTheLimitExactlyIsTheLastOne) {
  log.OpenFile(path, false);
  log.Log("0123456789");  // 22 + 1 + 10 + 1 bytes
  ASSERT_EQ(ReadFile(path).size(), 34u);
  // The limit is changed while the file is open and counts from the next record on.
  log.SetMaxSize(68);
  log.Log("0123456789");  // now exactly at the limit
  EXPECT_FALSE(FileExists(backup));
  // The second record was allowed because the file held 34 bytes, under 68. Now it holds 68, and a
  // size equal to the limit is enough to rotate.
  log.Log("next");
  EXPECT_EQ(ReadFile(backup).size(), 68u);
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
}

TEST_F(FWLogStreamTest, OpenFileRotatesAFileAlreadyAtTheLimit) {
  WriteFile(path, Stamp(Now()) + " " + std::string(999 - 24, 'o') + "\n");
  log.SetMaxSize(1000);
  log.OpenFile(path, false);
  EXPECT_FALSE(FileExists(backup));  // 999 bytes: kept
  log.Close();

  // Written only after the stream has been closed, and replaces the 999-byte file that was kept.
  WriteFile(path, Stamp(Now()) + " " + std::string(1000 - 24, 'o') + "\n");
  log.OpenFile(path, false);
  EXPECT_TRUE(FileExists(backup));
  EXPECT_EQ(ReadFile(backup).size(), 1000u);
  // Opening alone rotates and leaves a new, empty file; no record is needed.
  EXPECT_EQ(ReadFile(path), "");

  log.Close();
  log.SetMaxSize(0);  // never by size
  WriteFile(path, Stamp(Now()) + " " + std::string(5000, 'o') + "\n");
  log.OpenFile(path, false);
  log.Log("kept");
  // The backup from the step above still exists, so its presence proves nothing here. Two lines in
  // the file show that the long one was kept.
  EXPECT_EQ(Lines(ReadFile(path)).size(), 2u);
}

TEST_F(FWLogStreamTest, RotatesByAge) {
  // The file itself is written now, so its age can only come from the date in its first line and
  // not from the file system.
  const std::string yesterday = Stamp(Now() - 86400) + " Started\n";
  WriteFile(path, yesterday);
  log.SetMaxDays(2);
  log.OpenFile(path, false);  // one day old, limit two: kept
  EXPECT_FALSE(FileExists(backup));
  log.Close();

  log.SetMaxDays(1);
  // The same one-day-old file reaches a limit of one day, since an age equal to the limit counts
  // as reached.
  log.OpenFile(path, false);
  EXPECT_EQ(ReadFile(backup), yesterday);
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(FWLogStreamTest, LogRotatesAFileThatHasAged) {
  const std::string yesterday = Stamp(Now() - 86400) + " Started\n";
  WriteFile(path, yesterday);
  log.OpenFile(path, false);  // no age limit yet
  EXPECT_FALSE(FileExists(backup));
  log.SetMaxDays(1);  // as the session manager does after reading the settings
  log.Log("new day");
  // The age is checked before the record is written: the backup holds only yesterday's line and
  // the new text opens the new file.
  EXPECT_EQ(ReadFile(backup), yesterday);
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(23), "New day");
}

// Lines held until the limits arrive go to the file those limits choose,
// in order, before the lines that follow; Close writes what is still held.
TEST_F(FWLogStreamTest, HeldLinesWaitForTheLimits) {
  // Three days lie between the two limits, so a limit of 1 rotates this file and a limit of 7
  // keeps it.
  const std::string old = Stamp(Now() - 3 * 86400) + " Started\n";
  for (int limit : {1, 7}) {
    SCOPED_TRACE(limit);
    WriteFile(path, old);
    // Removes the backup of the round before; otherwise the check for an empty backup at a limit
    // of 7 would find the old one.
    std::remove(backup.c_str());
    log.OpenFile(path, false);  // no age limit yet
    log.Hold();
    log.Log("warning before the limits");
    EXPECT_EQ(ReadFile(path), old) << "held, not written";
    // The limit has to be set before Release, because releasing the held lines is what picks the
    // file they go to.
    log.SetMaxDays(limit);
    log.Release();
    log.Log("after");
    log.Close();
    // Takes the limit off again, or the next round would rotate the old file on opening, before
    // anything could be held.
    log.SetMaxDays(0);
    const std::string current = ReadFile(path);
    // At a limit of 7 the old line is still at the head of the file and is cut off, so both rounds
    // can expect the same two lines.
    const std::string kept = limit == 1 ? current : current.substr(old.size());
    const auto lines = Lines(kept);
    ASSERT_EQ(lines.size(), 2u) << current;
    EXPECT_EQ(lines[0].substr(23), "Warning before the limits");
    EXPECT_EQ(lines[1].substr(23), "After");
    EXPECT_EQ(ReadFile(backup), limit == 1 ? old : "");
  }

  WriteFile(path, "");
  log.OpenFile(path, false);
  log.Hold();
  log.Log("held at the end");
  log.Close();
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
}

TEST_F(FWLogStreamTest, AFileFromTheFutureIsRotated) {
  // Such a file has a negative age, which no day limit could reach until the date has passed.
  const std::string future = Stamp(Now() + 2 * 86400) + " Started\n";
  WriteFile(path, future);
  log.OpenFile(path, false);  // rotated although no limit is set
  EXPECT_EQ(ReadFile(backup), future);
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(FWLogStreamTest, AFileWithoutADateCountsAsLongPast) {
  WriteFile(path, "garbage without any date\n");
  log.SetMaxDays(1);
  log.OpenFile(path, false);
  EXPECT_EQ(ReadFile(backup), "garbage without any date\n");

  log.Close();
  WriteFile(path, "");  // empty file
  log.OpenFile(path, false);
  // The backup held the garbage line a moment ago. That it now reads as empty shows that an empty
  // file, too, counts as old and pushes out the earlier backup.
  EXPECT_EQ(ReadFile(backup), "");
  EXPECT_TRUE(FileExists(path));
}

TEST_F(FWLogStreamTest, ThereIsOneBackup) {
  WriteFile(backup, "oldest\n");
  const std::string first = Stamp(Now()) + " First\n";
  WriteFile(path, first);
  log.OpenFile(path, true);  // rotates although no limit is reached
  // The "oldest" content is gone: each rotation overwrites the backup, so only one earlier file is
  // kept.
  EXPECT_EQ(ReadFile(backup), first);
  EXPECT_EQ(ReadFile(path), "");
  log.Log("second");
  const std::string second = ReadFile(path);
  // Opens again without a Close in between; what was written so far must still arrive whole in the
  // backup.
  log.OpenFile(path, true);
  EXPECT_EQ(ReadFile(backup), second);
  EXPECT_EQ(ReadFile(path), "");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Velstra.log", "Velstra.log~"}));
}

TEST_F(FWLogStreamTest, ABackupSurvivesWhenThereIsNoCurrentFile) {
  WriteFile(backup, "previous run\n");
  // With no current file there is nothing to move, and the existing backup must not be removed on
  // the way.
  log.OpenFile(path, false);
  EXPECT_TRUE(log.IsOpen());
  EXPECT_EQ(ReadFile(backup), "previous run\n");
  log.Log("fresh");
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
}

TEST_F(FWLogStreamTest, CloseStopsWriting) {
  log.OpenFile(path, false);
  log.Log("one");
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  log.Log("two");
  log.Close();  // twice is harmless
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(Lines(ReadFile(path)).size(), 1u);
}

TEST_F(FWLogStreamTest, AFileThatCannotBeOpenedLeavesTheStreamClosed) {
  log.OpenFile(dir.Path("missing/Velstra.log"), false);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(log.GetOpenError(), ENOENT);
  log.Log("dropped");  // and counted
  EXPECT_EQ(log.GetLostLines(), 1u);
  EXPECT_FALSE(FileExists(dir.Path("missing")));
}

// The file is checked against its name at most once a second, so lines go
// on until the next second's first line finds the file gone.
const auto ReopenLimit = std::chrono::seconds(5);

// Deleted, or moved away by an outside rotation: the next second's lines
// go to a new file at the name, and the moved file keeps what it had.
TEST_F(FWLogStreamTest, AFileGoneFromItsNameIsOpenedAgainThere) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "deleted");
    const std::string aside = path + ".1";
    log.OpenFile(path, false);
    log.Log("before");
    if (moved) {
      ASSERT_EQ(std::rename(path.c_str(), aside.c_str()), 0);
    } else {
      ASSERT_EQ(std::remove(path.c_str()), 0);
    }
    int n = 0;
    ASSERT_TRUE(testsupport::WaitUntil(ReopenLimit, [&] {
      log.Log("after " + std::to_string(++n));
      return FileExists(path);
    }));
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(23), "After " + std::to_string(n));
    log.Log("next");
    EXPECT_EQ(Lines(ReadFile(path)).size(), 2u);
    if (moved) {
      EXPECT_EQ(Lines(ReadFile(aside)).front().substr(23), "Before");
    }
    EXPECT_EQ(log.GetLostLines(), 0u);
    log.Close();
    std::remove(path.c_str());
    std::remove(aside.c_str());
  }
}

// A full disk: every line that could not be written is counted, and the
// count is the first line once writing works again (here, once the full
// device at the name gives way to a file).
TEST_F(FWLogStreamTest, LinesLostToAFullDiskAreCountedAndTheCountLogged) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  std::filesystem::create_symlink("/dev/full", path);
  log.OpenFile(path, false);
  ASSERT_TRUE(log.IsOpen());
  log.Log("lost");
  log.Log("two\nlines");
  EXPECT_EQ(log.GetLostLines(), 3u);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  unsigned long lost = 0;
  ASSERT_TRUE(testsupport::WaitUntil(ReopenLimit, [&] {
    lost = log.GetLostLines();
    log.Log("written");
    return FileExists(path);
  }));
  EXPECT_GE(lost, 3u);
  const auto lines = Lines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(23), "WARNING: " + std::to_string(lost) +
                                     " log lines could not be written (" + strerror(ENOSPC) + ")");
  EXPECT_EQ(lines[1].substr(23), "Written");
  EXPECT_EQ(log.GetLostLines(), 0u);
}

TEST_F(FWLogStreamTest, TailBufferWriterModeKeepsWholeNewestLines) {
  // No file: with the buffer on, lines still reach it.
  log.SetBufferLimit(60);
  EXPECT_FALSE(log.IsUpdated());
  log.Log("first line");
  EXPECT_TRUE(log.IsUpdated());
  // Asking clears the mark, so a second question without a new record in between is answered with
  // false.
  EXPECT_FALSE(log.IsUpdated());
  EXPECT_EQ(log.GetBuffer().substr(23), "First line\n");

  log.Log("second line");  // 2 x 35 bytes > 60: the first line goes
  // The cut keeps the LF that ended the dropped line. The next line's text therefore starts at 24
  // and not 23: LF, 22 stamp characters and a blank.
  EXPECT_EQ(log.GetBuffer().substr(0, 1), "\n");
  EXPECT_EQ(log.GetBuffer().substr(24), "Second line\n");
  log.Log("third line");
  EXPECT_EQ(log.GetBuffer().substr(24), "Third line\n");
  EXPECT_LE(log.GetBuffer().size(), 60u);

  log.ClearLogBuffer();
  EXPECT_EQ(log.GetBuffer(), "");
  // Two records came in since the last question, and clearing the text does not take that mark
  // away.
  EXPECT_TRUE(log.IsUpdated());  // updated stays across a clear

  // A block longer than the limit leaves only its closing LF.
  log.SetBufferLimit(5);
  log.Log("long line");
  EXPECT_EQ(log.GetBuffer(), "\n");
}

TEST_F(FWLogStreamTest, TailBufferWriterModeAlsoWritesTheFile) {
  log.SetBufferLimit(1000);
  log.OpenFile(path, false);
  log.Log("both");
  // Compares the two byte for byte, so the tail holds the same stamp and line end as the file.
  EXPECT_EQ(log.GetBuffer(), ReadFile(path));
}

TEST_F(FWLogStreamTest, TailBufferReaderModeFollowsAnotherWriter) {
  // Only names the file to follow. In this mode IsUpdated does the work: it reads what has been
  // added since the last call and appends it to the buffer.
  log.SetFileName(path);
  EXPECT_FALSE(log.IsUpdated());  // no file yet

  WriteFile(path, "abc\n");
  EXPECT_TRUE(log.IsUpdated());
  EXPECT_EQ(log.GetBuffer(), "abc\n");
  EXPECT_FALSE(log.IsUpdated());  // nothing new

  {
    // The block closes this writer, so its bytes are in the file before the stream looks at it.
    std::ofstream append(path, std::ios::app | std::ios::binary);
    append << "def" << std::string(2500, 'g');  // more than two chunks
  }
  // One call must read on to the end of the file: all 2503 new bytes arrive together, whatever the
  // size of a chunk.
  EXPECT_TRUE(log.IsUpdated());
  EXPECT_EQ(log.GetBuffer(), "abc\ndef" + std::string(2500, 'g'));

  log.ClearLogBuffer();
  EXPECT_FALSE(log.IsUpdated());  // the follow position is kept

  // The file had been read up to byte 2507 and now has two. The shorter length makes the stream
  // start again from the beginning.
  WriteFile(path, "xy");  // rotated: shorter than what was read
  EXPECT_TRUE(log.IsUpdated());
  EXPECT_EQ(log.GetBuffer(), "xy");

  {
    std::ofstream append(path, std::ios::app | std::ios::binary);
    // The length is given because a string made from the bare literal would end at the NUL.
    append << std::string("p\0q", 3) << "\n";
  }
  log.ClearLogBuffer();
  EXPECT_TRUE(log.IsUpdated());
  EXPECT_EQ(log.GetBuffer(), "p");  // a chunk is kept up to its first NUL
}

TEST(FWLogStreamGlobalTest, TheProcessLogStartsClosed) {
  // Checks the process-wide object in its starting state, so no test that runs earlier in the same
  // process may open or configure it.
  EXPECT_FALSE(LogStream.IsOpen());
  EXPECT_EQ(LogStream.GetMaxSize(), 2147483647);
  EXPECT_EQ(LogStream.GetMaxDays(), 0);
  EXPECT_EQ(LogStream.GetFlags(), 0u);
  EXPECT_EQ(LogStream.GetBufferLimit(), 0);
  LogStream.Log("goes nowhere");
  // With no file open and a buffer limit of 0 a record has nowhere to go and is dropped without an
  // error.
  EXPECT_EQ(LogStream.GetBuffer(), "");
}

}  // namespace

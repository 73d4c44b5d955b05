// Log rotation under a steady writer: numbered lines appended at 2,000 a
// second through the writer's own descriptor, as a web server writes, and
// the file rotated under it the ways rotation tools do. The client checks
// that every number arrives once and in order, or counts what was lost
// where polling cannot see it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <thread>

#include "FeedScenario.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

// Appends "line N ..." lines, LinesPerRound every Round, through a
// descriptor it keeps open, and runs each scenario step when the line of
// that step is due, so every step happens at a known point of the stream.
class NumberedWriter {
 public:
  static constexpr int LinesPerRound = 10;
  static constexpr milliseconds Round{5};
  static constexpr int LinesPerSecond = LinesPerRound * 1000 / 5;

  struct Step {
    uint64_t atLine;
    std::function<void(NumberedWriter&)> action;
  };

  // appending: O_APPEND, as web servers open their logs; otherwise the
  // writer goes to the end once and then writes at its own offset.
  NumberedWriter(std::string path, uint64_t lines, std::vector<Step> steps, bool appending = true)
      : path(std::move(path)), lines(lines), steps(std::move(steps)), appending(appending) {}
  ~NumberedWriter() {
    if (worker.joinable()) worker.join();
    if (fd >= 0) close(fd);
  }

  // Opens the path again, as after the signal a rotation sends.
  void Reopen(const std::string& to) {
    if (fd >= 0) close(fd);
    path = to;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (appending ? O_APPEND : 0), 0644);
    if (fd < 0 || (!appending && lseek(fd, 0, SEEK_END) < 0)) failed = true;
  }
  void Reopen() { Reopen(path); }

  void Run() {
    Reopen();
    worker = std::thread([this] {
      size_t next = 0;
      const auto start = Clock::now();
      for (uint64_t n = 0; n < lines;) {
        std::string text;
        for (int i = 0; i < LinesPerRound && n < lines; ++i, ++n) {
          while (next < steps.size() && steps[next].atLine == n) steps[next++].action(*this);
          char line[96];
          const int used = std::snprintf(line, sizeof line,
                                         "line %010" PRIu64 " GET /index.html HTTP/1.1 200\n", n);
          text.append(line, static_cast<size_t>(used));
        }
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failed = true;
        written = n;
        // Paced against the start, so the rate holds however long a step took.
        std::this_thread::sleep_until(start + Round * (n / LinesPerRound));
      }
    });
  }
  void Join() { worker.join(); }
  uint64_t Written() const { return written; }
  bool Failed() const { return failed; }

 private:
  std::string path;
  uint64_t lines;
  std::vector<Step> steps;
  bool appending;
  int fd = -1;
  std::thread worker;
  std::atomic<uint64_t> written{0};
  std::atomic<bool> failed{false};
};

// What the client made of the numbered lines it got.
struct LineCheck {
  std::string partial;
  uint64_t next = 0;
  uint64_t lost = 0;
  uint64_t repeated = 0;
  uint64_t gaps = 0;

  void Feed(const std::string& text) {
    partial += text;
    size_t start = 0;
    for (size_t end; (end = partial.find("\r\n", start)) != std::string::npos; start = end + 2) {
      uint64_t n;
      // The probes that synchronise the start are no numbered lines.
      if (std::sscanf(partial.c_str() + start, "line %" SCNu64, &n) != 1) continue;
      if (n == next) {
        ++next;
      } else if (n > next) {
        lost += n - next;
        ++gaps;
        next = n + 1;
      } else {
        ++repeated;
      }
    }
    partial.erase(0, start);
  }
};

struct Scenario {
  const char* name;
  // The entry followed, and the file the writer writes first (below the
  // document root); a link entry leads to the file.
  std::string entry;
  std::string file;
  uint64_t lines;
  std::vector<NumberedWriter::Step> steps;
  // Every line once and in order; otherwise at most maxLost lost.
  bool promised;
  uint64_t maxLost;
  bool appending = true;
};

std::string Below(const std::string& root, const std::string& name) {
  return root + "/" + name;
}

void RunScenario(const Scenario& scenario, LiveDaemon& daemon) {
  SCOPED_TRACE(scenario.name);
  const std::string root = daemon.Root();
  ASSERT_TRUE(daemon.Start());
  Client client;
  ASSERT_TRUE(client.Connect(daemon.Port()) && client.Greeted() && client.Login() &&
              client.Follow(root, scenario.entry));
  ASSERT_FALSE(client.SyncTail(Below(root, scenario.file)).empty());

  NumberedWriter writer(Below(root, scenario.file), scenario.lines, scenario.steps,
                        scenario.appending);
  LineCheck check;
  const auto started = Clock::now();
  writer.Run();
  // The writer runs lines / 2,000 seconds; the feed needs a check or two
  // after it, and after a rotation the held file's wait at most.
  const auto deadline = started + milliseconds(scenario.lines * 1000 / 2000) +
                        Scaled(MonitoringSession::RotateWait + std::chrono::seconds(3));
  std::string message;
  while (check.next < scenario.lines && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !client.Read(message, left)) break;
    check.Feed(message);
  }
  writer.Join();
  EXPECT_FALSE(writer.Failed());
  EXPECT_EQ(check.next, scenario.lines) << "the last line did not arrive";
  EXPECT_EQ(check.repeated, 0u);
  if (scenario.promised) {
    EXPECT_EQ(check.lost, 0u);
  } else {
    EXPECT_LE(check.lost, scenario.maxLost);
  }
  EXPECT_TRUE(daemon.Process().Alive());
  Figure("Rotation under a steady writer (2,000 lines/s)", scenario.name,
         std::to_string(check.lost) + " of " + std::to_string(scenario.lines) + " lines lost in " +
             std::to_string(check.gaps) + " gaps, " + std::to_string(check.repeated) +
             " repeated; last line after " + Fixed(SecondsSince(started), 1) + " s");
}

class Rotation : public ::testing::TestWithParam<int> {};

// The rotation 1.5 s into the stream, between two checks after some data
// has been sent; the writer's reopen 50 ms later.
constexpr uint64_t At = 3 * NumberedWriter::LinesPerSecond / 2;
constexpr uint64_t Later = At + NumberedWriter::LinesPerSecond / 20;
constexpr uint64_t Lines = 3 * NumberedWriter::LinesPerSecond;

std::vector<Scenario> Scenarios(const std::string& root) {
  const std::string log = Below(root, LiveDaemon::LogName);
  const auto rename = [](const std::string& from, const std::string& to) {
    return [from, to](NumberedWriter&) { EXPECT_EQ(std::rename(from.c_str(), to.c_str()), 0); };
  };
  const auto create = [](const std::string& path) {
    return [path](NumberedWriter&) { WriteFile(path, "", 0644); };
  };
  const auto reopen = [](NumberedWriter& w) { w.Reopen(); };
  const auto copyTruncate = [log](NumberedWriter&) {
    WriteFile(log + ".1", ReadFile(log), 0644);
    EXPECT_EQ(truncate(log.c_str(), 0), 0);
  };
  const std::string gen1 = Below(root, "gen1.log"), gen2 = Below(root, "gen2.log");
  const std::string link = Below(root, "current.log");
  return {
      {"rename and create (the writer reopens 50 ms later)",
       LiveDaemon::LogName,
       LiveDaemon::LogName,
       Lines,
       {{At, rename(log, log + ".1")}, {At, create(log)}, {Later, reopen}},
       true,
       0},
      {"delete and recreate (50 ms later)",
       LiveDaemon::LogName,
       LiveDaemon::LogName,
       Lines,
       {{At, [log](NumberedWriter&) { EXPECT_EQ(unlink(log.c_str()), 0); }}, {Later, reopen}},
       true,
       0},
      {"a link re-pointed to a new file",
       "current.log",
       "gen1.log",
       Lines,
       {{At, create(gen2)},
        {At,
         [link, gen2](NumberedWriter&) {
           EXPECT_EQ(symlink(gen2.c_str(), (link + ".new").c_str()), 0);
           EXPECT_EQ(std::rename((link + ".new").c_str(), link.c_str()), 0);
         }},
        {Later, [gen2](NumberedWriter& w) { w.Reopen(gen2); }}},
       true,
       0},
      {"the directory away for 1.5 s and back",
       "www/site.log",
       "www/site.log",
       2 * Lines,
       {{At, rename(Below(root, "www"), Below(root, "www.away"))},
        {At + 3 * NumberedWriter::LinesPerSecond / 2,
         rename(Below(root, "www.away"), Below(root, "www"))}},
       true,
       0},
      {"renamed, the writer reopening only 3 s later",
       LiveDaemon::LogName,
       LiveDaemon::LogName,
       5 * NumberedWriter::LinesPerSecond,
       {{At, rename(log, log + ".1")},
        {At, create(log)},
        {At + 3 * NumberedWriter::LinesPerSecond, reopen}},
       true,
       0},
      // The lines written between the last check and the copy are only in
      // the copy: a check's worth at most.
      {"copytruncate, the writer appending",
       LiveDaemon::LogName,
       LiveDaemon::LogName,
       Lines,
       {{At, copyTruncate}},
       false,
       uint64_t(Scaled(2 * NumberedWriter::LinesPerSecond))},
      // Writing on at its old offset, the writer leaves a hole of NULs
      // before its next line: the pieces the hole reaches into are dropped,
      // and with them the start of what follows it.
      {"copytruncate, the writer not appending",
       LiveDaemon::LogName,
       LiveDaemon::LogName,
       Lines,
       {{At, copyTruncate}},
       false,
       uint64_t(Scaled(2 * NumberedWriter::LinesPerSecond)) + 64,
       false},
      // The file in the middle lives 100 ms: read only if a check falls
      // into them.
      {"two rotations 100 ms apart",
       LiveDaemon::LogName,
       LiveDaemon::LogName,
       Lines,
       {{At, rename(log, log + ".1")},
        {At, create(log)},
        {Later, reopen},
        {At + NumberedWriter::LinesPerSecond / 10, rename(log, log + ".2")},
        {At + NumberedWriter::LinesPerSecond / 10, create(log)},
        {Later + NumberedWriter::LinesPerSecond / 10, reopen}},
       false,
       uint64_t(NumberedWriter::LinesPerSecond / 10)},
  };
}

TEST_P(Rotation, EveryLineOnceAndInOrderWherePromised) {
  LiveDaemon daemon;
  const std::string root = daemon.Root();
  ASSERT_EQ(mkdir(Below(root, "www").c_str(), 0755), 0);
  WriteFile(Below(root, "www/site.log"), "", 0644);
  WriteFile(Below(root, "gen1.log"), "", 0644);
  ASSERT_EQ(symlink(Below(root, "gen1.log").c_str(), Below(root, "current.log").c_str()), 0);
  const std::vector<Scenario> scenarios = Scenarios(root);
  RunScenario(scenarios[static_cast<size_t>(GetParam())], daemon);
}

std::string ScenarioName(const ::testing::TestParamInfo<int>& info) {
  static const char* const names[] = {
      "RenameAndCreate",          "DeleteAndRecreate",    "LinkRepointed",
      "DirectoryAwayAndBack",     "LateReopen",           "CopytruncateAppending",
      "CopytruncateNotAppending", "TwoRotationsInASecond"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Rotation, ::testing::Range(0, 8), ScenarioName);

// A quiet file rotated, and the new one larger at once than the old: read
// from its start, not from the old file's length.
TEST(RotationOfAQuietFile, TheNewFileIsReadFromItsStartWhateverItsSize) {
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  Client client;
  ASSERT_TRUE(client.Open(daemon));
  const std::string log = daemon.LogFile();
  ASSERT_FALSE(client.SyncTail(log).empty());
  const std::string old = LogLines(0, 20 * 80);
  AppendFile(log, old);
  ASSERT_TRUE(client.Receive(WithCrLf(old), Scaled(std::chrono::seconds(4))));
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  const std::string fresh = LogLines(1000, 200 * 80);
  WriteFile(log, fresh, 0644);
  EXPECT_TRUE(client.Receive(WithCrLf(fresh), Scaled(std::chrono::seconds(4))));
}

}  // namespace

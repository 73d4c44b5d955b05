// The start-up's word between a daemon and its starting command, each in a
// process of its own as in velstrad.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "StartVerdict.h"

namespace {

struct WordCase {
  const char* name;
  // What the daemon's side does before it ends.
  void (*daemon)(StartVerdict& verdict);
  bool started;
  std::string reason;
};

void PrintTo(const WordCase& c, std::ostream* out) {
  *out << c.name;
}

// Longer than a pipe holds at once.
const std::string LongReason(100000, 'r');

class StartVerdictTest : public ::testing::TestWithParam<WordCase> {};

TEST_P(StartVerdictTest, TheStarterHearsTheFirstWord) {
  const WordCase& c = GetParam();
  StartVerdict verdict;
  ASSERT_TRUE(verdict.Open());
  const pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    verdict.CloseReadEnd();
    c.daemon(verdict);
    _exit(0);
  }
  std::string reason;
  EXPECT_EQ(verdict.AwaitWord(reason), c.started);
  EXPECT_EQ(reason, c.reason);
  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Words, StartVerdictTest,
    ::testing::Values(WordCase{"Started", [](StartVerdict& v) { v.Started(); }, true, ""},
                      WordCase{"Failed",
                               [](StartVerdict& v) { v.Failed("(bind) Address already in use"); },
                               false, "(bind) Address already in use"},
                      WordCase{"FailedAtLength", [](StartVerdict& v) { v.Failed(LongReason); },
                               false, LongReason},
                      // A failure while running, after the start, is no start's word.
                      WordCase{"StartedThenFailed",
                               [](StartVerdict& v) {
                                 v.Started();
                                 v.Failed("select");
                               },
                               true, ""},
                      WordCase{"EndedWithoutAWord", [](StartVerdict&) {}, false,
                               "the daemon ended before it had started"}),
    [](const ::testing::TestParamInfo<WordCase>& info) { return std::string(info.param.name); });

// A starting command that is gone (killed) must not end the daemon.
TEST(StartVerdictAloneTest, AWordToAStarterThatIsGoneIsDropped) {
  StartVerdict verdict;
  ASSERT_TRUE(verdict.Open());
  verdict.CloseReadEnd();
  verdict.Failed("nobody listens");
  struct sigaction now;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "SIGPIPE keeps its default action";
}

}  // namespace

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "HostLink.h"
#include "Loopback.h"
#include "TestSupport.h"

namespace {

using std::chrono::milliseconds;

// What the link's program sends until it closes its output, or the limit.
std::string ReadAll(HostLink& link, milliseconds limit = milliseconds(5000)) {
  std::string text;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (!closed && testsupport::ReceiveSome(link.Descriptor(), deadline, text, closed)) {
  }
  return text;
}

bool Running(pid_t pid) {
  return kill(pid, 0) == 0;
}

TEST(HostLink, TheCommandLineOfEachWay) {
  HostWay ssh;
  ssh.kind = HostWay::Ssh;
  EXPECT_EQ(
      LinkCommandLine(ssh, "web1", "9080", {"ssh", "-F", "cfg"}, milliseconds(10000)),
      (std::vector<std::string>{"ssh", "-F", "cfg", "-o", "BatchMode=yes", "-o",
                                "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o",
                                "ServerAliveCountMax=3", "-W", "127.0.0.1:9080", "--", "web1"}));
  ssh.jump = "ops@bastion";
  const std::vector<std::string> jumped =
      LinkCommandLine(ssh, "web1", "9080", {"ssh"}, milliseconds(2500));
  EXPECT_EQ(std::vector<std::string>(jumped.begin() + 1, jumped.begin() + 3),
            (std::vector<std::string>{"-o", "BatchMode=yes"}));
  EXPECT_EQ(jumped[4], "ConnectTimeout=3");
  EXPECT_EQ(std::vector<std::string>(jumped.end() - 6, jumped.end()),
            (std::vector<std::string>{"-J", "ops@bastion", "-W", "127.0.0.1:9080", "--", "web1"}));

  HostWay command;
  command.kind = HostWay::Command;
  command.command = "relay %h:%p --pct 100%% %p";
  EXPECT_EQ(LinkCommandLine(command, "db1", "9081", {"ssh"}, milliseconds(1000)),
            (std::vector<std::string>{"/bin/sh", "-c", "exec relay db1:9081 --pct 100% 9081"}));
  EXPECT_TRUE(LinkCommandLine(HostWay(), "db1", "9081", {"ssh"}, milliseconds(1000)).empty());
}

TEST(HostLink, ItsOutputIsTheConnection) {
  HostLink link;
  ASSERT_EQ(link.Start({"/bin/sh", "-c", "read line; echo \"got $line\""}), "");
  ASSERT_TRUE(testsupport::SendAll(link.Descriptor(), "hello\n"));
  EXPECT_EQ(ReadAll(link), "got hello\n");
  ASSERT_TRUE(testsupport::WaitReadable(link.EndDescriptor(), milliseconds(5000)));
  EXPECT_TRUE(link.Ended());
  EXPECT_FALSE(link.Failed());
  EXPECT_EQ(link.Words(), "");
}

TEST(HostLink, AFailureInTheProgramsOwnWords) {
  struct Case {
    std::string script;
    std::string words;
    std::string status;
  } cases[] = {
      {"echo 'Permission denied (publickey).' >&2; exit 255", "Permission denied (publickey).",
       "exit status 255"},
      // ssh's frame around a warning is no part of its words; the first and
      // the last line say what happened.
      {"printf '@@@@@@\\n@  WARNING: CHANGED!  @\\n@@@@@@\\ndetails\\nHost key verification "
       "failed.\\n' >&2; exit 255",
       "WARNING: CHANGED! Host key verification failed.", "exit status 255"},
      {"echo 'channel 0: open failed' >&2; echo 'stdio forwarding failed' >&2; exit 1",
       "channel 0: open failed; stdio forwarding failed", "exit status 1"},
      {"kill -9 $$", "", "ended by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    HostLink link;
    ASSERT_EQ(link.Start({"/bin/sh", "-c", c.script}), "");
    EXPECT_EQ(ReadAll(link), "");
    ASSERT_TRUE(testsupport::WaitReadable(link.EndDescriptor(), milliseconds(5000)));
    ASSERT_TRUE(link.Ended());
    EXPECT_TRUE(link.Failed());
    EXPECT_EQ(link.Words(), c.words);
    EXPECT_EQ(link.StatusText(), c.status);
  }
  // A chatty program is kept to its beginning and its end.
  HostLink chatty;
  ASSERT_EQ(chatty.Start({"/bin/sh", "-c",
                          "echo first >&2; i=0; while [ $i -lt 3000 ]; do echo \"line $i\" >&2; "
                          "i=$((i+1)); done; echo last >&2; exit 2"}),
            "");
  ASSERT_TRUE(testsupport::WaitUntil(milliseconds(10000), [&] {
    chatty.Drain();
    return chatty.Ended();
  }));
  EXPECT_EQ(chatty.Words(), "first; last");
}

TEST(HostLink, TheProgramEndsWithTheLink) {
  pid_t quiet = 0, stubborn = 0;
  {
    HostLink link;
    ASSERT_EQ(link.Start({"/bin/sh", "-c", "exec sleep 60"}), "");
    quiet = link.Pid();
    // A session of its own: a Ctrl-C at the client's terminal is the
    // client's alone, and the program has no terminal to prompt on.
    EXPECT_TRUE(testsupport::WaitUntil(milliseconds(5000), [&] { return getsid(quiet) == quiet; }));
  }
  EXPECT_FALSE(Running(quiet));
  const auto start = std::chrono::steady_clock::now();
  {
    HostLink link;
    ASSERT_EQ(link.Start({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}), "");
    stubborn = link.Pid();
    EXPECT_EQ(ReadAll(link, milliseconds(200)).substr(0, 6), "ready\n");
  }
  EXPECT_FALSE(Running(stubborn));
  // SIGKILL after the wait for SIGTERM, not later.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::Scaled(HostLink::EndWait + milliseconds(2000)));
}

TEST(HostLink, TheProgramGetsNoSecretsAndSaysWhenItCannotRun) {
  setenv("VELSTRA_PASSWORD", "hunter2", 1);
  setenv("VELSTRA_CIPHER_KEY", "the key", 1);
  setenv("VELSTRA_LINK_TEST", "kept", 1);
  HostLink link;
  const std::string error = link.Start({"env"});
  unsetenv("VELSTRA_PASSWORD");
  unsetenv("VELSTRA_CIPHER_KEY");
  unsetenv("VELSTRA_LINK_TEST");
  ASSERT_EQ(error, "");
  const std::string environment = ReadAll(link);
  EXPECT_NE(environment.find("VELSTRA_LINK_TEST=kept\n"), std::string::npos) << environment;
  EXPECT_EQ(environment.find("hunter2"), std::string::npos);
  EXPECT_EQ(environment.find("the key"), std::string::npos);

  HostLink missing;
  EXPECT_EQ(missing.Start({"velstra-no-such-program"}),
            "velstra-no-such-program is not installed (not found on PATH)");
}

}  // namespace

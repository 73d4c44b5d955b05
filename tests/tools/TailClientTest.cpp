#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "FeedDriver.h"
#include "Loopback.h"
#include "ScriptedDaemon.h"
#include "TailClient.h"
#include "TestSupport.h"

namespace {

// A deadline already past is no wait at all, however far past: "now" may
// be written as the clock's earliest time.
TEST(FeedDriver, ADeadlineLongPastIsNoWait) {
  FeedDriver driver;
  std::string woken;
  for (const TailClock::time_point deadline :
       {TailClock::time_point::min(), TailClock::now() - std::chrono::hours(1)}) {
    const TailClock::time_point started = TailClock::now();
    ASSERT_TRUE(driver.Wait({}, deadline, woken));
    // Well short of the longest poll (a second).
    EXPECT_LT(TailClock::now() - started, std::chrono::milliseconds(500));
  }
  EXPECT_EQ(woken, "");
}

using std::chrono::milliseconds;
using testsupport::PeerConnection;
using testsupport::PlainWire;
using testsupport::ReadFile;
using testsupport::ScriptedDaemon;
using testsupport::TempDirectory;
using testsupport::WaitUntil;

using testsupport::ConfirmQuit;
using testsupport::Greeting;
using testsupport::Login;

// One connection to the scripted daemon; an empty name lists.
TailTarget Target(const std::string& port, const std::string& name) {
  return testsupport::ScriptedTarget(port, name);
}

// Sets only the settings-wide port. Each test still fills in targets, and every target carries a
// port of its own, so one run can reach several daemons.
TailSettings Settings(const std::string& port) {
  TailSettings settings = testsupport::QuickSettings();
  settings.port = port;
  return settings;
}

// Runs a client on its own thread with output and errors in files.
class ClientRun {
 public:
  // The client is given this->settings because plain settings would name the parameter here, which
  // belongs to the caller and may be gone while the thread still runs.
  explicit ClientRun(const TailSettings& settings)
      : settings(settings),
        out(open(dir.Path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)),
        err(open(dir.Path("err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)),
        client(this->settings, PlainWire::Factory(), out, err) {
    // Started in the body, not in the initializer list, because the thread uses client through
    // this and needs every member built, including code, which is declared last.
    result = std::async(std::launch::async, [this] { return client.Run(); });
  }
  // Waits for the client thread before closing the descriptors it writes to. This also covers a
  // test that leaves early through an ASSERT: the client gets the default 15 seconds, is then
  // interrupted, and the wait is reported as a failure.
  ~ClientRun() {
    Code();
    close(out);
    close(err);
  }

  // The exit code; a client still running after the bound is interrupted
  // twice (which ends it at once) and the test fails.
  int Code(milliseconds limit = milliseconds(15000)) {
    // A future gives its value only once, so the first call stores it and later calls, the
    // destructor's included, return the stored code without waiting.
    if (!code.has_value()) {
      if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "client still running";
        client.Interrupt();
        client.Interrupt();
      }
      // After a timeout this blocks until Run() returns, so it relies on the second interrupt
      // ending the client.
      code = result.get();
    }
    return *code;
  }
  std::string Out() const { return ReadFile(dir.Path("out")); }
  std::string Err() const { return ReadFile(dir.Path("err")); }
  bool WaitForOut(const std::string& text, milliseconds limit = milliseconds(5000)) {
    // Reads the whole file again on each poll, so a text that reached it in several writes is
    // still found. Returns false once the limit has passed, and callers assert on that.
    return WaitUntil(limit, [&] { return Out().find(text) != std::string::npos; });
  }
  void Interrupt(int signal = SIGTERM) { client.Interrupt(signal); }
  int EndingSignal() const { return client.EndingSignal(); }

 private:
  // The order of these members matters. The files are opened inside dir, and client takes
  // settings, out and err, so each must come after what it needs. Destruction runs the other way,
  // which removes the directory last.
  TempDirectory dir;
  TailSettings settings;
  int out;
  int err;
  TailClient client;
  std::future<int> result;
  // Empty until Code() has taken the result out of the future.
  std::optional<int> code;
};

// Answers one 'list' command with two names and the closing +OK line. The client should print this
// as "a.log\nwww/b.log\n", without the +OK.
void ServeList(PeerConnection& c) {
  EXPECT_EQ(c.Read(), "list\r\n");
  c.Send("a.log\r\n");
  c.Send("www/b.log\r\n");
  c.Send("+OK\r\n");
}

// One row of the table below: what the daemon does and how a run against it must end. Standard
// output is compared whole, standard error by a part, and an empty err demands that nothing was
// written there.
struct Conversation {
  const char* title;
  bool list;  // --list, else follow c.log
  ScriptedDaemon::Script script;
  int code;
  std::string out;
  std::string err;  // a part of standard error
};

// Takes the client through one conversation per row, from a complete listing to a peer that never
// greets. Failures at different stages must give different exit codes, so that a caller can tell a
// wrong password from an unknown user or a differing key.
TEST(TailClient, ConversationOutcomes) {
  const Conversation cases[] = {
      {"list", true,
       [](PeerConnection& c) {
         if (!Login(c)) return;
         ServeList(c);
         ConfirmQuit(c);
       },
       TailExitOk, "a.log\nwww/b.log\n", ""},
      {"list, quit never confirmed", true,
       [](PeerConnection& c) {
         if (!Login(c)) return;
         ServeList(c);
         // Reads the quit but does not answer it. The listing was already complete, so the run
         // still counts as a success and prints no error.
         EXPECT_EQ(c.Read(), "quit\r\n");
         c.WaitClosed();
       },
       TailExitOk, "a.log\nwww/b.log\n", ""},
      {"unknown user", true,
       [](PeerConnection& c) {
         c.Send(Greeting);
         // Takes the client's first command without checking it, since this row is about the
         // answer to it.
         c.Read();
         c.Send("-ERR User unknown\r\n");
         c.WaitClosed();
       },
       TailExitUnknownUser, "", "does not know the user 'logwatcher'"},
      {"wrong password", true, testsupport::RefusePassword, TailExitWrongPassword, "",
       "refused the password of the user 'logwatcher'"},
      {"unknown name", false,
       [](PeerConnection& c) {
         if (!Login(c)) return;
         EXPECT_EQ(c.Read(), "start c.log\r\n");
         c.Send("-ERR invalid logfile name\r\n");
         // After the refusal the client asks for the list on the same connection, so that its
         // error can show the names on offer.
         ServeList(c);
         ConfirmQuit(c);
       },
       TailExitUnknownName, "",
       "offers no log file named 'c.log'; it offers:\n  a.log\n  www/b.log\n"},
      {"a catalogue longer than a daemon lists", true,
       [](PeerConnection& c) {
         if (!Login(c)) return;
         EXPECT_EQ(c.Read(), "list\r\n");
         std::string names;
         testsupport::PlainWire wire;
         // The loop includes its upper bound and so makes 200001 names, one more than the limit in
         // the message. At 7 bytes each before encoding that is about 1.4 million bytes, far below
         // the byte limit, so the count is what trips.
         for (int i = 0; i <= 200000; ++i) wire.Encode("x.log\r\n", names);
         // The names are already encoded, so they go out raw and in one piece. Send would encode
         // them a second time.
         c.SendRaw(names);
         c.WaitClosed();
       },
       TailExitFailure, "", "lists more than 200000 log files or 67108864 bytes of names"},
      {"closed right after a command", true,
       [](PeerConnection& c) {
         // The greeting has been sent and one command read before the close. That is what
         // separates this row from the next one, where the close comes first and the exit code is
         // TailExitNoGreeting.
         c.Send(Greeting);
         c.Read();
         c.Close();
       },
       TailExitClosed, "",
       "closed the connection right after the 'user' command: its CipherKey most likely differs"},
      {"closed before the greeting", true, [](PeerConnection& c) { c.Close(); }, TailExitNoGreeting,
       "", "closed the connection before its greeting"},
      {"silent daemon", true, [](PeerConnection& c) { c.WaitClosed(milliseconds(5000)); },
       TailExitNoGreeting, "", "no greeting from 127.0.0.1:"},
      {"another service", true,
       [](PeerConnection& c) {
         c.Send("+OK POP3 server ready\r\n");
         c.WaitClosed();
       },
       TailExitNoGreeting, "", "unexpected greeting from 127.0.0.1:"},
      {"frames that do not decode", true,
       [](PeerConnection& c) {
         // Sent past the wire's encoding, so the client gets bytes that are no valid frame instead
         // of an encoded message holding them.
         c.SendRaw(std::string(8, '\xff'));
         c.WaitClosed();
       },
       TailExitUndecodable, "", "cipher key differs from the daemon's CipherKey"},
  };
  for (const Conversation& c : cases) {
    SCOPED_TRACE(c.title);
    // A new daemon for every row, with a script for a single connection, so no row can see what an
    // earlier one left behind.
    ScriptedDaemon daemon({c.script});
    TailSettings settings = Settings(daemon.Port());
    settings.list = c.list;
    settings.targets = {Target(daemon.Port(), c.list ? "" : "c.log")};
    ClientRun run(settings);
    EXPECT_EQ(run.Code(), c.code);
    EXPECT_EQ(run.Out(), c.out);
    EXPECT_NE(run.Err().find(c.err), std::string::npos) << run.Err();
    // Searching for an empty string succeeds in any text, so the check above proves nothing for
    // rows without an expected error. They need this comparison.
    if (c.err.empty()) {
      EXPECT_EQ(run.Err(), "");
    }
  }
}

TEST(TailClient, NoConnection) {
  std::string port;
  {
    ScriptedDaemon gone({});  // a port that was free and is closed again
    port = gone.Port();
  }
  TailSettings settings = Settings(port);
  settings.list = true;
  settings.targets = {Target(port, "")};
  ClientRun run(settings);
  // Retry is not switched on here, so one refused connection is enough to end the run.
  EXPECT_EQ(run.Code(), TailExitNoConnection);
  EXPECT_NE(run.Err().find("cannot connect to 127.0.0.1:" + port), std::string::npos) << run.Err();
}

// The daemon's side of a transmission: login, start, then data pieces.
void Transmit(PeerConnection& c, const std::vector<std::string>& pieces) {
  // A failed login ends the script here, so the connection does not go on to report a missing
  // start command as well.
  if (!Login(c)) return;
  EXPECT_EQ(c.Read(), "start a.log\r\n");
  c.Send("+OK start transmitting /srv/logs/a.log\r\n");
  // Each piece is a send of its own, so a test can cut a line between two of them. "line t"
  // followed by "wo\r\n" must come out as the single line "line two".
  for (const std::string& piece : pieces) c.Send(piece);
}

// The orderly end: one signal makes the client send quit, keep printing what still arrives, and
// finish with TailExitOk once the daemon confirms.
TEST(TailClient, SignalSendsQuitAndWaitsForTheConfirmation) {
  // Atomic because the script sets it while the test's own thread waits for the client.
  std::atomic<bool> quitSeen{false};
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    Transmit(c, {"line one\r\nline t", "wo\r\n"});
    // Data still in flight when the quit arrives is printed too.
    EXPECT_EQ(c.Read(), "quit\r\n");
    quitSeen = true;
    c.Send("late line\r\n");
    c.Send("+OK closing connection\r\n");
    c.Close();
  }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  ClientRun run(settings);
  // Both lines must be out before the interrupt. Otherwise the signal could arrive during login,
  // and the script would not find the quit where it expects it.
  ASSERT_TRUE(run.WaitForOut("line one\nline two\n")) << run.Out() << run.Err();
  run.Interrupt(SIGINT);
  EXPECT_EQ(run.Code(), TailExitOk);
  // The process goes on to end by the signal, once the quit is done.
  EXPECT_EQ(run.EndingSignal(), SIGINT);
  EXPECT_TRUE(quitSeen);
  EXPECT_EQ(run.Out(), "line one\nline two\nlate line\n");
  EXPECT_EQ(run.Err(), "");
}

// The counterpart without a confirmation: the client gives up after quitWait, returns
// TailExitInterrupted and reports no ending signal, where the confirmed case reports SIGINT.
TEST(TailClient, UnconfirmedQuitIsAnInterruption) {
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    Transmit(c, {"x\r\n"});
    EXPECT_EQ(c.Read(), "quit\r\n");
    c.WaitClosed();  // never confirms
  }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  ClientRun run(settings);
  ASSERT_TRUE(run.WaitForOut("x\n"));
  // Taken before the interrupt, so the measured time covers the whole wait for the confirmation
  // and can be held against quitWait as a lower bound.
  const auto start = std::chrono::steady_clock::now();
  run.Interrupt();
  EXPECT_EQ(run.Code(), TailExitInterrupted);
  EXPECT_EQ(run.EndingSignal(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, settings.quitWait);
  EXPECT_NE(run.Err().find("interrupted before the daemon confirmed 'quit'"), std::string::npos);
}

TEST(TailClient, SecondSignalEndsAtOnce) {
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    Transmit(c, {"x\r\n"});
    c.WaitClosed();
  }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  // A minute of waiting for the confirmation, against the 5 seconds allowed below, so that only
  // the second interrupt can explain an end in time.
  settings.quitWait = milliseconds(60000);
  ClientRun run(settings);
  ASSERT_TRUE(run.WaitForOut("x\n"));
  run.Interrupt();
  run.Interrupt();
  EXPECT_EQ(run.Code(milliseconds(5000)), TailExitInterrupted);
}

// Three connections in a row: one that transmits and drops, one that closes before its greeting,
// and one that transmits again. The client must send the same start command on the third, which
// Transmit checks.
TEST(TailClient, RetryReconnectsAndStartsTheSameFileAgain) {
  auto first = [](PeerConnection& c) {
    Transmit(c, {"one\r\n"});
    std::this_thread::sleep_for(milliseconds(100));
    c.Close();  // the daemon went away
  };
  auto refused = [](PeerConnection& c) { c.Close(); };  // restarting: closes at once
  ScriptedDaemon daemon({first, refused, [](PeerConnection& c) {
                           Transmit(c, {"two\r\n"});
                           ConfirmQuit(c);
                         }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  settings.retry = true;
  settings.announce = true;
  ClientRun run(settings);
  ASSERT_TRUE(run.WaitForOut("one\ntwo\n")) << run.Out() << run.Err();
  run.Interrupt();
  EXPECT_EQ(run.Code(), TailExitOk);
  // The dropped, the refused and the final connection. A higher count would mean an attempt the
  // scripts did not plan for.
  EXPECT_EQ(daemon.Accepted(), 3);
  const std::string err = run.Err();
  EXPECT_NE(err.find("a.log: 127.0.0.1:" + settings.port +
                     " closed the connection; reconnecting in 50 ms (lines appended meanwhile "
                     "are not replayed)"),
            std::string::npos)
      << err;
  // The failed attempt in between doubled the delay.
  EXPECT_NE(err.find("before its greeting; reconnecting in 100 ms"), std::string::npos) << err;
  // Following is said once; coming back, what was missed.
  const std::string following =
      "a.log: following on 127.0.0.1:" + settings.port + ": lines appended";
  EXPECT_NE(err.find(following), std::string::npos) << err;
  // Finding the same position from the front and from the back means the text occurs exactly once.
  EXPECT_EQ(err.find(following), err.rfind(following)) << err;
  EXPECT_NE(err.find("a.log: reconnected to 127.0.0.1:" + settings.port +
                     ", following again; lines appended while disconnected are not shown"),
            std::string::npos)
      << err;
}

// Traced through the scripts: the first brief connection is followed by a delay of 50 ms, and the
// second, too short to count as stable, by the doubled 100 ms. The third lasts 400 ms, longer than
// the stable limit of 250 ms, so the delay starts again at 50.
TEST(TailClient, OnlyAConnectionThatLastedResetsTheRetryDelay) {
  // Each connection transmits, then the daemon goes away after "lasted".
  auto transmitFor = [](milliseconds lasted) {
    return [lasted](PeerConnection& c) {
      Transmit(c, {"x\r\n"});
      std::this_thread::sleep_for(lasted);
      c.Close();
    };
  };
  const milliseconds brief(0), lasting(400);
  ScriptedDaemon daemon(
      {transmitFor(brief), transmitFor(brief), transmitFor(lasting), [](PeerConnection& c) {
         Transmit(c, {"end\r\n"});
         ConfirmQuit(c);
       }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  settings.retry = true;
  settings.stableConnection = milliseconds(250);
  ClientRun run(settings);
  ASSERT_TRUE(run.WaitForOut("end\n")) << run.Out() << run.Err();
  run.Interrupt();
  EXPECT_EQ(run.Code(), TailExitOk);
  const std::string err = run.Err();
  std::vector<std::string> delays;
  // Collects the number after each "reconnecting in ", a text of 16 characters. The number starts
  // at at + 16 and ends at the next space, so "reconnecting in 100 ms" gives "100".
  for (size_t at = err.find("reconnecting in "); at != std::string::npos;
       at = err.find("reconnecting in ", at + 1))
    delays.push_back(err.substr(at + 16, err.find(' ', at + 16) - at - 16));
  EXPECT_EQ(delays, (std::vector<std::string>{"50", "100", "50"})) << err;
}

// Three targets in one run: the first follows, the second is refused as an unknown user, the third
// has no listener. The first must go on printing regardless. The run ends with
// TailExitUnknownUser, which outranks both the first target's success and the third's failed
// connection.
TEST(TailClient, TargetsThatFailLeaveTheOthersGoingAndTheWorstIsTheStatus) {
  ScriptedDaemon following({[](PeerConnection& c) {
    // The second line is cut between two sends. With the prefix layout it must still come out
    // whole, with one label in front and none in the middle.
    Transmit(c, {"one\r\ntw", "o\r\n"});
    ConfirmQuit(c);
  }});
  ScriptedDaemon refusing({[](PeerConnection& c) {
    c.Send(Greeting);
    c.Read();
    c.Send("-ERR User unknown\r\n");
    c.WaitClosed();
  }});
  std::string closedPort;
  {
    ScriptedDaemon gone({});
    closedPort = gone.Port();
  }
  TailSettings settings = Settings(following.Port());
  settings.targets = {Target(following.Port(), "a.log"), Target(refusing.Port(), "a.log"),
                      Target(closedPort, "a.log")};
  settings.targets[0].label = "web1:a.log";
  settings.targets[1].label = "web2:a.log";
  settings.targets[2].label = "web3:a.log";
  settings.layout = TailLayout::Prefix;
  ClientRun run(settings);
  ASSERT_TRUE(run.WaitForOut("web1:a.log: one\nweb1:a.log: two\n")) << run.Out() << run.Err();
  // The third target fails on its own schedule, so its message is awaited before the interrupt,
  // which could otherwise end the run ahead of it.
  ASSERT_TRUE(WaitUntil(milliseconds(5000), [&] {
    return run.Err().find("web3:a.log: cannot connect") != std::string::npos;
  })) << run.Err();
  run.Interrupt();
  EXPECT_EQ(run.Code(), TailExitUnknownUser);
  const std::string err = run.Err();
  EXPECT_NE(err.find("velstra-tail: web2:a.log: 127.0.0.1:" + refusing.Port() +
                     " does not know the user 'logwatcher'\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("velstra-tail: web3:a.log: cannot connect to 127.0.0.1:" + closedPort +
                     ": Connection refused\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(run.Out(), "web1:a.log: one\nweb1:a.log: two\n");
}

// Lists from an IPv6 address and from a host name in one run, then checks how a refused IPv6
// address is written. A machine without an IPv6 loopback skips the test.
TEST(TailClient, ReachesIpv6AndNamedHosts) {
  auto list = [](PeerConnection& c) {
    if (!Login(c)) return;
    ServeList(c);
    ConfirmQuit(c);
  };
  ScriptedDaemon v6({list}, AF_INET6);
  if (!v6.Listening()) GTEST_SKIP() << "no IPv6 loopback here";
  ScriptedDaemon named({list});
  TailSettings settings = Settings(v6.Port());
  settings.list = true;
  settings.targets = {Target(v6.Port(), ""), Target(named.Port(), "")};
  settings.targets[0].address = "::1";
  settings.targets[0].label = "::1";
  settings.targets[1].address = "localhost";
  settings.targets[1].label = "local";
  settings.layout = TailLayout::Prefix;
  ClientRun run(settings);
  EXPECT_EQ(run.Code(), TailExitOk) << run.Err();
  const std::string out = run.Out();
  // Each line is searched for by itself, because two daemons answer in the same run and their
  // order is not part of what is tested.
  for (const char* line : {"::1:a.log\n", "::1:www/b.log\n", "local:a.log\n", "local:www/b.log\n"})
    EXPECT_NE(out.find(line), std::string::npos) << out;

  // A refusal names the address as it is written with a port.
  std::string closedPort;
  {
    ScriptedDaemon gone({}, AF_INET6);
    closedPort = gone.Port();
  }
  settings.targets = {Target(closedPort, "")};
  // The message must put brackets around the address, as in [::1]:port, since the colons of the
  // address would otherwise run into the one before the port.
  settings.targets[0].address = "::1";
  ClientRun refused(settings);
  EXPECT_EQ(refused.Code(), TailExitNoConnection);
  EXPECT_NE(refused.Err().find("cannot connect to [::1]:" + closedPort + ": Connection refused"),
            std::string::npos)
      << refused.Err();
}

// Covers a reader such as head that leaves while no new lines arrive. No write can fail then, so
// the client has to notice the closed pipe by itself, send quit and report SIGPIPE as its ending
// signal.
TEST(TailClient, AReaderThatWentAwayEndsTheRunWhileTheFeedIsQuiet) {
  std::atomic<bool> quitSeen{false};
  ScriptedDaemon daemon({[&](PeerConnection& c) {
    Transmit(c, {"first\r\n"});
    // Quiet from here on: only the closed output can end the run.
    EXPECT_EQ(c.Read(milliseconds(10000)), "quit\r\n");
    quitSeen = true;
    c.Send("+OK closing connection\r\n");
    c.Close();
  }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  // As in the program: a write to the closed pipe fails instead of ending
  // the process.
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  // The disposition belongs to the whole process, so the old one is kept and put back at the end
  // of the test.
  sigaction(SIGPIPE, &ignore, &previous);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  TempDirectory dir;
  const int err = open(dir.Path("err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  // Built directly and not through ClientRun, because the output has to be a pipe whose reading
  // end the test can close.
  TailClient client(settings, PlainWire::Factory(), ends[1], err);
  std::future<int> result = std::async(std::launch::async, [&] { return client.Run(); });
  // Read byte by byte up to the first newline. Nothing more is sent after that line, so asking for
  // further data would block.
  std::string got;
  char c;
  while (got.find('\n') == std::string::npos && read(ends[0], &c, 1) == 1) got += c;
  EXPECT_EQ(got, "first\n");
  close(ends[0]);
  const auto closed = std::chrono::steady_clock::now();
  ASSERT_EQ(result.wait_for(milliseconds(5000)), std::future_status::ready);
  // Ending sooner than quitWait shows that the daemon's confirmation finished the run, not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, settings.quitWait);
  result.get();
  EXPECT_EQ(client.EndingSignal(), SIGPIPE);
  EXPECT_TRUE(quitSeen);
  EXPECT_EQ(ReadFile(dir.Path("err")), "");  // as tail: no message
  close(ends[1]);
  close(err);
  sigaction(SIGPIPE, &previous, nullptr);
}

// With retry left off, a daemon that closes in the middle of following ends the run with
// TailExitClosed. Lines received before the close are still printed.
TEST(TailClient, WithoutRetryALostDaemonEndsTheRun) {
  ScriptedDaemon daemon({[](PeerConnection& c) {
    Transmit(c, {"one\r\n"});
    c.Close();
  }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  ClientRun run(settings);
  EXPECT_EQ(run.Code(), TailExitClosed);
  EXPECT_EQ(run.Out(), "one\n");
  EXPECT_NE(run.Err().find("a.log: 127.0.0.1:" + settings.port + " closed the connection"),
            std::string::npos);
}

// Retry is meant for lost connections. A refused user would be refused again, so the client must
// stop after a single connection even with retry on.
TEST(TailClient, RetryDoesNotRepeatRefusedCredentials) {
  ScriptedDaemon daemon({[](PeerConnection& c) {
    c.Send(Greeting);
    c.Read();
    c.Send("-ERR User unknown\r\n");
    c.WaitClosed();
  }});
  TailSettings settings = Settings(daemon.Port());
  settings.targets = {Target(settings.port, "a.log")};
  settings.retry = true;
  ClientRun run(settings);
  EXPECT_EQ(run.Code(), TailExitUnknownUser);
  EXPECT_EQ(daemon.Accepted(), 1);
}

}  // namespace

// A target reached through a ProxyCommand: the program's failure is the
// target's, in its words.
TailTarget Proxied(const std::string& command) {
  TailTarget target = Target("9", "a.log");
  target.label = "web9:a.log";
  target.address = "web9";
  target.way.kind = HostWay::Command;
  target.way.command = command;
  return target;
}

TEST(TailClient, AProxyCommandsFailureIsTheTargetsReason) {
  struct Case {
    const char* title;
    std::string command;
    std::string err;
  } cases[] = {
      // Run as "exec COMMAND": a list of commands is a shell's.
      {"it says why", "sh -c 'echo no route to %h port %p >&2; exit 255'",
       "velstra-tail: web9:a.log: cannot connect to web9:9 via its ProxyCommand: no route to web9 "
       "port 9\n"},
      {"it says nothing", "sh -c 'exit 3'",
       "velstra-tail: web9:a.log: cannot connect to web9:9 via its ProxyCommand: it ended with "
       "exit "
       "status 3 and said nothing\n"},
      // Ended by itself with success: the connection ended as any would.
      {"it ends well", "true",
       "velstra-tail: web9:a.log: web9:9 via its ProxyCommand closed the connection before its "
       "greeting\n"},
      // It closed its output but goes on: ended after the wait, the
      // connection's own end stands.
      {"it lingers", "sh -c 'exec >&- <&-; sleep 30'",
       "velstra-tail: web9:a.log: web9:9 via its ProxyCommand closed the connection before its "
       "greeting\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TailSettings settings = Settings("9");
    settings.targets = {Proxied(c.command)};
    const auto start = std::chrono::steady_clock::now();
    ClientRun run(settings);
    const int code = run.Code();
    EXPECT_EQ(run.Err(), c.err);
    EXPECT_EQ(code, c.err.find("before its greeting") == std::string::npos ? TailExitNoConnection
                                                                           : TailExitNoGreeting);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              testsupport::Scaled(HostLink::EndWait + milliseconds(3000)));
  }
}

TEST(TailClient, RetryStartsTheProxyCommandAgain) {
  TempDirectory dir;
  TailSettings settings = Settings("9");
  settings.retry = true;
  // Each start leaves a mark; the third one goes on until it is ended.
  const std::string starts = dir.Path("starts");
  settings.targets = {Proxied("sh -c 'echo x >> " + starts + "; [ $(wc -l < " + starts +
                              ") -ge 3 ] && exec sleep 30; echo refused >&2; exit 255'")};
  ClientRun run(settings);
  ASSERT_TRUE(WaitUntil(milliseconds(10000), [&] {
    return ReadFile(dir.Path("starts")) == "x\nx\nx\n";
  })) << run.Err();
  const std::string err = run.Err();
  EXPECT_NE(err.find("via its ProxyCommand: refused; reconnecting in 50 ms"), std::string::npos)
      << err;
  EXPECT_NE(err.find("via its ProxyCommand: refused; reconnecting in 100 ms"), std::string::npos)
      << err;
  // The greeting never comes; the signal ends the run and the program.
  run.Interrupt();
  EXPECT_EQ(run.Code(), TailExitInterrupted);
}

// A connection to a daemon that a program of the operator's makes: ssh -W
// to the daemon's host, or a ProxyCommand. The program's standard input and
// output are one end of a socket pair, the other end is the client's
// connection; what it writes to standard error is kept as the reason when
// it fails.
//
// Owns the program: it is ended with the link (SIGTERM, then SIGKILL) and
// never outlives the client (it gets SIGTERM when the thread that started
// it ends). It runs in a session of its own, so a Ctrl-C at the terminal
// reaches the client alone, which says "quit" through it first.
#ifndef TOOLS_HOSTLINK_H
#define TOOLS_HOSTLINK_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "HostsConfig.h"

// The command line that reaches the daemon at port on host by way: ssh
// (its program and options of the operator's first) with options that keep
// it from ever prompting, or the ProxyCommand run by /bin/sh. Empty for a
// direct way.
std::vector<std::string> LinkCommandLine(const HostWay& way, const std::string& host,
                                         const std::string& port,
                                         const std::vector<std::string>& ssh,
                                         std::chrono::milliseconds connectTimeout);

class HostLink {
 public:
  // What the program said is kept up to this much from its start and as
  // much of its end: ssh says why in a line or two, a chatty program is
  // not kept in memory.
  static constexpr size_t MaxWords = 4096;
  // After its output closed, or after SIGTERM, a program has this long to
  // end before it is made to.
  static constexpr std::chrono::milliseconds EndWait{1000};

  HostLink() = default;
  ~HostLink();
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  // Starts argv (argv[0] found on PATH when it holds no slash). The
  // environment is the client's without its secrets. Returns an error
  // text, empty on success.
  std::string Start(const std::vector<std::string>& argv);
  // The client's end of the connection, non-blocking; -1 once closed.
  int Descriptor() const { return stream; }
  void CloseStream();
  // Readable once the program has ended.
  int EndDescriptor() const { return ended >= 0 ? ended : words; }
  // Reads what the program wrote to standard error so far.
  void Drain();
  // Whether the program has ended (and was collected).
  bool Ended();
  // Ends the program: closes the connection, SIGTERM, SIGKILL after
  // EndWait; collects it.
  void End();

  pid_t Pid() const { return pid; }
  // It ended by itself, but not with status 0.
  bool Failed() const;
  // "exit status 255", "ended by signal 9".
  std::string StatusText() const;
  // Why it failed in its own words: its last line, after its first one
  // when that is another; empty when it said nothing.
  std::string Words() const;

 private:
  pid_t pid = -1;
  int stream = -1;
  int words = -1;
  int ended = -1;
  int status = 0;
  bool collected = false;
  bool endedByUs = false;
  std::string head;
  std::string tail;
};

#endif  // TOOLS_HOSTLINK_H

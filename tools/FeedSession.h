// One connection of velstra-tail to a daemon: connect (to every address
// of the host in turn), greeting, login, then either the catalogue (--list)
// or the transmission of one log file, and the closing "quit". Driven by
// TailClient's poll loop; never blocks, but for resolving the host's name.
// A host reached through ssh or a ProxyCommand gets a HostLink instead of
// the socket, and the conversation goes on over it just the same.
//
// Owns its socket or link and its codec.
#ifndef TOOLS_FEEDSESSION_H
#define TOOLS_FEEDSESSION_H

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "HostLink.h"
#include "TailOptions.h"
#include "WireCodec.h"

typedef std::chrono::steady_clock TailClock;

// Where a session's results go.
class FeedSink {
 public:
  virtual ~FeedSink() = default;
  // Log data of a followed file, as the daemon sent it.
  virtual void Data(size_t session, const std::string& bytes) = 0;
  // One catalogue entry, without its CR LF (--list), once the whole
  // catalogue has come.
  virtual void Entry(size_t session, const std::string& name) = 0;
  // A line for the operator (standard error), without the program name.
  virtual void Note(const std::string& text) = 0;
};

class FeedSession {
 public:
  enum Phase {
    Waiting,         // --retry: until retryAt
    Connecting,      // non-blocking connect under way
    Greeting,        // connected, waiting for the greeting
    AwaitUser,       // "user" sent
    AwaitPass,       // "pass" sent
    AwaitList,       // "list" sent (--list)
    AwaitStart,      // "start" sent
    AwaitCatalogue,  // "list" sent after the daemon refused the name
    Streaming,       // receiving log data
    Quitting,        // "quit" sent
    LinkEnding,      // a link's connection ended: until its program has too
    Done,
  };

  // The target's name is the log file to follow; empty for --list.
  FeedSession(size_t index, const TailSettings& settings, const TailTarget& target,
              const WireFactory& wires, FeedSink& sink);
  ~FeedSession();
  FeedSession(const FeedSession&) = delete;
  FeedSession& operator=(const FeedSession&) = delete;

  void Start(TailClock::time_point now);
  // Descriptor and poll events wanted now; -1 when there is none.
  int Descriptor() const;
  short Events() const;
  void OnReady(short revents, TailClock::time_point now);
  // Deadlines and the retry timer.
  void OnTime(TailClock::time_point now);
  // The next moment OnTime has something to do; max() when none.
  TailClock::time_point Deadline() const;

  // Ends the session: sends "quit" where the conversation allows it and
  // waits until deadline for "+OK closing connection". The session ends
  // with confirmed, or with unconfirmed when no confirmation came.
  void Quit(TailClock::time_point now, TailClock::time_point deadline, int confirmed,
            int unconfirmed);
  // Ends the session at once with result.
  void Abort(int result);

  Phase GetPhase() const { return phase; }
  bool IsDone() const { return phase == Done; }
  int Result() const { return result; }
  const std::string& Name() const { return target.name; }

 private:
  void Connect(TailClock::time_point now);
  // Connects to the next address of the host, or fails when none is left.
  void ConnectNext(TailClock::time_point now);
  void FinishConnect(TailClock::time_point now);
  // Starts the program that reaches the host.
  void ConnectLink(TailClock::time_point now);
  // The connection ended under the conversation: through a link, what
  // ended it is known once its program has ended too.
  void Lost(int code, const std::string& text, bool retriable, TailClock::time_point now);
  void LinkEnded(TailClock::time_point now);
  // The attempt at the current address failed for reason.
  void AddressFailed(const std::string& reason, TailClock::time_point now);
  void Following(TailClock::time_point now);
  void Receive(TailClock::time_point now);
  void Flush(TailClock::time_point now);
  void Handle(const std::string& message, TailClock::time_point now);
  // Keeps one entry of a "list" reply; false (the session failed) once the
  // catalogue would pass what a daemon lists.
  bool KeepEntry(const std::string& message, TailClock::time_point now);
  // Sends a command line and waits for its reply in phase next.
  void Send(const std::string& line, Phase next, TailClock::time_point now);
  // Ends the conversation with result; a retriable failure under --retry
  // waits and starts again instead.
  void Fail(int code, const std::string& text, bool retriable, TailClock::time_point now);
  void CloseSocket();
  void Finish(int code);
  std::string Peer() const;
  std::string Command() const;
  std::string Prefix() const;

  // One address of the host, as the resolver gave it.
  struct Address {
    sockaddr_storage bytes;
    socklen_t length;
    std::string text;
  };

  size_t index;
  const TailSettings& settings;
  const TailTarget& target;
  WireFactory wires;
  FeedSink& sink;

  Phase phase = Waiting;
  int socket = -1;
  // The program that reaches the host, while connected through one; socket
  // is then its end.
  std::unique_ptr<HostLink> link;
  // How the connection through the link ended, while its program ends.
  Phase lostFrom = Waiting;
  int lostCode = TailExitOk;
  std::string lostText;
  bool lostRetriable = false;
  std::unique_ptr<WireCodec> wire;
  std::string input;
  std::string output;
  TailClock::time_point deadline = TailClock::time_point::max();
  TailClock::time_point retryAt = TailClock::time_point::max();
  std::chrono::milliseconds retryDelay;
  std::vector<Address> addresses;
  size_t nextAddress = 0;
  // Why each address tried so far failed.
  std::vector<std::string> addressFailures;
  TailClock::time_point streamingSince;
  // A failure under --retry was reported since the last transmission began.
  bool reconnecting = false;
  bool streamedBefore = false;
  // The phase "quit" interrupted, and the results it ends with.
  Phase quitFrom = Waiting;
  int quitConfirmed = TailExitOk;
  int quitUnconfirmed = TailExitOk;
  std::vector<std::string> catalogue;
  size_t catalogueBytes = 0;
  int result = TailExitOk;
};

#endif  // TOOLS_FEEDSESSION_H

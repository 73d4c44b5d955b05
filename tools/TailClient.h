// The run of velstra-tail: one FeedSession per followed file (or one for
// --list) served by one poll loop, their output written as it arrives, and
// the orderly "quit" on a signal.
//
// Owns the sessions and the wake-up pipe that signals reach it through.
#ifndef TOOLS_TAILCLIENT_H
#define TOOLS_TAILCLIENT_H

#include <memory>
#include <string>
#include <vector>

#include "FeedSession.h"
#include "TailOptions.h"
#include "WireCodec.h"

// Standard output of velstra-tail: "==> NAME <==" headers when following
// more than one file, CR LF turned back into LF unless raw, and every piece
// written at once.
class TailOutput {
 public:
  TailOutput(int fd, bool raw, const std::vector<std::string>& names);
  // false when the output failed; errno tells why.
  bool Data(size_t session, const std::string& bytes);
  bool Entry(const std::string& name);
  // Writes what conversion still holds back (a CR that ended a piece).
  bool Finish();

 private:
  // Writes text of session, after a header when the session changed.
  bool Emit(size_t session, std::string text);
  bool Write(const std::string& text);

  int fd;
  bool raw;
  std::vector<std::string> names;
  // A piece ended in CR: whether it starts a CR LF is known with the next.
  std::vector<bool> heldCR;
  long lastSession = -1;
};

class TailClient : private FeedSink {
 public:
  TailClient(const TailSettings& settings, const WireFactory& wires, int outputFd, int errorFd);
  ~TailClient() override;
  TailClient(const TailClient&) = delete;
  TailClient& operator=(const TailClient&) = delete;

  // Runs until every session has ended; returns the exit code.
  int Run();
  // Async-signal-safe: the first call makes Run quit every session, the
  // second ends it at once. May be called from any thread.
  void Interrupt();

 private:
  void Data(size_t session, const std::string& bytes) override;
  void Entry(const std::string& name) override;
  void Note(const std::string& text) override;
  void OutputFailed();
  void QuitAll(TailClock::time_point now, int confirmed, int unconfirmed);

  const TailSettings& settings;
  int errorFd;
  TailOutput output;
  std::vector<std::unique_ptr<FeedSession>> sessions;
  int wakeRead = -1;
  int wakeWrite = -1;
  bool outputFailed = false;
  int outcome = TailExitOk;
};

#endif  // TOOLS_TAILCLIENT_H

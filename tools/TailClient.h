// The run of velstra-tail: one FeedSession per target served by one poll
// loop, their output written as it arrives, the orderly "quit" on a signal
// or when the output's reader has gone.
//
// Owns the sessions and the wake-up pipe that signals reach it through.
#ifndef TOOLS_TAILCLIENT_H
#define TOOLS_TAILCLIENT_H

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "FeedDriver.h"
#include "FeedSession.h"
#include "TailOptions.h"
#include "WireCodec.h"

// Standard output of velstra-tail. One source's data goes out as it comes;
// several sources are told apart by headers or by a prefix on every line
// (TailLayout), and then only whole lines go out: a partial line waits for
// its end, or until it has waited the hold, so lines of two sources never
// mix. CR LF is turned back into LF unless raw. On a terminal, and unless
// raw, control bytes other than TAB and LF and bytes that are not UTF-8 are
// shown escaped (\e, \x07), so log text cannot steer the terminal; catalogue
// names are shown escaped wherever they go.
class TailOutput {
 public:
  // labels name the sources, by index.
  TailOutput(int fd, TailLayout layout, bool raw, const std::vector<std::string>& labels,
             std::chrono::milliseconds hold);
  // false when the output failed; errno tells why.
  bool Data(size_t source, const std::string& bytes, TailClock::time_point now);
  // One catalogue entry of a source (--list).
  bool Entry(size_t source, const std::string& name);
  // Writes the partial lines that have waited the hold.
  bool Flush(TailClock::time_point now);
  // When Flush has something to do; max() when nothing waits.
  TailClock::time_point NextFlush() const;
  // Writes whatever still waits.
  bool Finish();

 private:
  struct Source {
    std::string label;
    // Whole lines only: the start of a line whose end has not come.
    std::string partial;
    TailClock::time_point partialSince;
    // As it comes: a piece ended in CR, whether it starts a CR LF is known
    // with the next.
    bool heldCR = false;
    // As it comes on a terminal: the start of a UTF-8 sequence that the
    // next piece completes.
    std::string heldUTF8;
  };
  bool WholeLines() const;
  // Writes text of source, after a header when the source changed.
  bool Emit(size_t source, std::string text);
  bool FlushPartial(size_t source);
  // Writes lines (or a partial line) of source, each behind the prefix.
  bool EmitLines(size_t source, const std::string& lines);
  std::string Converted(const std::string& text) const;
  // Text as the terminal is shown it; a piece's cut sequence waits in
  // from unless the stream ends.
  std::string Shown(Source& from, std::string text, bool end) const;
  bool Write(const std::string& text);

  int fd;
  TailLayout layout;
  bool raw;
  // Standard output is a terminal and not raw: data is escaped.
  bool escaped;
  std::chrono::milliseconds hold;
  std::vector<Source> sources;
  long lastSource = -1;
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
  void Interrupt(int signal = SIGTERM);
  // The signal the process should end by once Run returns, as tail would:
  // SIGINT after an interrupt by SIGINT (so that a shell loop around it
  // stops), SIGPIPE when the reader of the output went away; 0 when the
  // exit code tells.
  int EndingSignal() const { return endingSignal; }

 private:
  void Data(size_t session, const std::string& bytes) override;
  void Entry(size_t session, const std::string& name) override;
  void Note(const std::string& text) override;
  // Writes the catalogues of the sessions that have ended (all: every
  // one), in the order of the targets.
  void WriteCatalogues(bool all);
  void OutputFailed();
  void QuitAll(TailClock::time_point now, int confirmed, int unconfirmed);

  const TailSettings& settings;
  int outputFd;
  int errorFd;
  TailOutput output;
  std::vector<std::unique_ptr<FeedSession>> sessions;
  // --list: each session's catalogue, until the sessions before it ended.
  std::vector<std::vector<std::string>> catalogues;
  size_t listed = 0;
  // The loop of the sessions; its wake-up carries the signals.
  FeedDriver driver;
  bool outputFailed = false;
  int outcome = TailExitOk;
  int endingSignal = 0;
};

#endif  // TOOLS_TAILCLIENT_H

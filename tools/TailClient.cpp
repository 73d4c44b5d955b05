#include "TailClient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "FWStringUtils.h"

namespace {

// Upper bound of one poll wait; deadlines and signals are seen sooner.
constexpr int MaxPollMilliseconds = 1000;

}  // namespace

TailOutput::TailOutput(int fd, TailLayout layout, bool raw, const std::vector<std::string>& labels,
                       std::chrono::milliseconds hold)
    : fd(fd),
      layout(layout),
      raw(raw),
      escaped(!raw && isatty(fd) == 1),
      hold(hold),
      sources(std::max<size_t>(labels.size(), 1)) {
  for (size_t i = 0; i < labels.size(); ++i) sources[i].label = labels[i];
}

// Returns only when everything is written or the write failed, and leaves errno as write set it,
// which OutputFailed reads.
bool TailOutput::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A full non-blocking descriptor is waited for here, so the whole loop stands still meanwhile.
    // The result of poll does not matter: the next write decides.
    if (n < 0 && errno == EAGAIN) {
      pollfd wait = {fd, POLLOUT, 0};
      (void)poll(&wait, 1, MaxPollMilliseconds);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// With headers and a single source nothing can mix, so its data need not wait for line ends.
bool TailOutput::WholeLines() const {
  return layout == TailLayout::Prefix || (layout == TailLayout::Headers && sources.size() > 1);
}

std::string TailOutput::Converted(const std::string& text) const {
  if (raw) return text;
  std::string converted;
  converted.reserve(text.size());
  // Only a CR directly before LF is dropped: "a\r\nb\rc" becomes "a\nb\rc".
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') converted += text[i];
  return converted;
}

std::string TailOutput::Shown(Source& from, std::string text, bool end) const {
  if (!escaped) return text;
  text.insert(0, from.heldUTF8);
  from.heldUTF8.clear();
  if (!end) {
    const size_t cut = FWStringUtils::IncompleteUTF8(text);
    from.heldUTF8.assign(text, text.size() - cut, cut);
    text.resize(text.size() - cut);
  }
  return FWStringUtils::Escape(text, FWStringUtils::KeepTabAndLineFeed);
}

bool TailOutput::Data(size_t source, const std::string& bytes, TailClock::time_point now) {
  Source& from = sources[source];
  if (WholeLines()) {
    if (bytes.empty()) return true;
    if (from.partial.empty()) from.partialSince = now;
    from.partial += bytes;
    const size_t end = from.partial.rfind('\n');
    if (end == std::string::npos) return true;
    const std::string lines = from.partial.substr(0, end + 1);
    from.partial.erase(0, end + 1);
    from.partialSince = now;
    return EmitLines(source, Shown(from, Converted(lines), true));
  }
  std::string text;
  if (raw) {
    text = bytes;
  } else {
    text.reserve(bytes.size() + 1);
    if (from.heldCR && (bytes.empty() || bytes[0] != '\n')) text += '\r';
    from.heldCR = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != '\r') {
        text += bytes[i];
      } else if (i + 1 == bytes.size()) {
        from.heldCR = true;
      } else if (bytes[i + 1] == '\n') {
        text += '\n';
        ++i;
      } else {
        text += '\r';
      }
    }
  }
  return Emit(source, Shown(from, text, false));
}

bool TailOutput::Emit(size_t source, std::string text) {
  if (text.empty()) return true;
  // lastSource is -1 until the first header, which therefore gets no blank line before it.
  if (layout == TailLayout::Headers && lastSource != static_cast<long>(source)) {
    text = (lastSource < 0 ? "" : "\n") + ("==> " + sources[source].label + " <==\n") + text;
    lastSource = static_cast<long>(source);
  }
  return Write(text);
}

bool TailOutput::EmitLines(size_t source, const std::string& lines) {
  if (layout != TailLayout::Prefix) return Emit(source, lines);
  const std::string prefix = sources[source].label + ": ";
  std::string text;
  text.reserve(lines.size() + prefix.size());
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    // The end includes the LF; a last piece without one runs to the end of the text.
    end = end == std::string::npos ? lines.size() : end + 1;
    text += prefix;
    text.append(lines, start, end - start);
    start = end;
  }
  return Write(text);
}

// A name is one line, whatever it holds, and can still be typed as shown
// when it holds nothing to escape.
bool TailOutput::Entry(size_t source, const std::string& name) {
  const std::string shown = FWStringUtils::Escape(name, 0);
  if (layout == TailLayout::Prefix) return Write(sources[source].label + ":" + shown + "\n");
  return Emit(source, shown + "\n");
}

// FlushPartial stands before "&& ok" so that one failure does not keep the other sources from
// being flushed.
bool TailOutput::Flush(TailClock::time_point now) {
  bool ok = true;
  for (size_t i = 0; i < sources.size(); ++i)
    if (!sources[i].partial.empty() && now - sources[i].partialSince >= hold)
      ok = FlushPartial(i) && ok;
  return ok;
}

bool TailOutput::FlushPartial(size_t source) {
  std::string text;
  text.swap(sources[source].partial);
  text = Shown(sources[source], text, true);
  // A prefixed line ends here; its rest follows behind a prefix of its own.
  if (layout == TailLayout::Prefix) text += '\n';
  return EmitLines(source, text);
}

TailClock::time_point TailOutput::NextFlush() const {
  TailClock::time_point next = TailClock::time_point::max();
  for (const Source& from : sources)
    if (!from.partial.empty()) next = std::min(next, from.partialSince + hold);
  return next;
}

bool TailOutput::Finish() {
  bool ok = true;
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!sources[i].partial.empty()) ok = FlushPartial(i) && ok;
    const bool heldCR = sources[i].heldCR;
    sources[i].heldCR = false;
    if (heldCR || !sources[i].heldUTF8.empty())
      ok = Emit(i, Shown(sources[i], heldCR ? "\r" : "", true)) && ok;
  }
  return ok;
}

namespace {

std::vector<std::string> Labels(const std::vector<TailTarget>& targets) {
  std::vector<std::string> labels;
  for (const TailTarget& target : targets) labels.push_back(target.label);
  return labels;
}

}  // namespace

TailClient::TailClient(const TailSettings& settings, const WireFactory& wires, int outputFd,
                       int errorFd)
    : settings(settings),
      outputFd(outputFd),
      errorFd(errorFd),
      output(outputFd, settings.layout, settings.raw, Labels(settings.targets),
             settings.partialLineHold) {
  for (size_t i = 0; i < settings.targets.size(); ++i)
    sessions.emplace_back(new FeedSession(i, settings, settings.targets[i], wires, *this));
  catalogues.resize(sessions.size());
}

TailClient::~TailClient() = default;

void TailClient::Interrupt(int signal) {
  driver.Wake(static_cast<char>(signal));
}

void TailClient::Data(size_t session, const std::string& bytes) {
  if (outputFailed) return;
  if (!output.Data(session, bytes, TailClock::now())) OutputFailed();
}

void TailClient::Entry(size_t session, const std::string& name) {
  catalogues[session].push_back(name);
}

void TailClient::WriteCatalogues(bool all) {
  // Stops at the first session still running: if the second target ends before the first, its
  // names wait.
  for (; listed < sessions.size() && (all || sessions[listed]->IsDone()); ++listed) {
    for (const std::string& name : catalogues[listed])
      if (!outputFailed && !output.Entry(listed, name)) OutputFailed();
    catalogues[listed].clear();
  }
}

void TailClient::Note(const std::string& text) {
  const std::string line = "velstra-tail: " + text + "\n";
  if (write(errorFd, line.data(), line.size()) < 0) {
    // Nowhere left to report to.
  }
}

// Reads errno, so it must be called before anything else can change it.
void TailClient::OutputFailed() {
  outputFailed = true;
  // A reader that went away (| head) is the normal end of a pipe, not news:
  // the process ends by SIGPIPE, as tail does.
  if (errno == EPIPE) {
    if (endingSignal == 0) endingSignal = SIGPIPE;
    return;
  }
  Note("cannot write standard output: " + GetErrorMessage(errno));
  outcome = std::max<int>(outcome, TailExitFailure);
}

void TailClient::QuitAll(TailClock::time_point now, int confirmed, int unconfirmed) {
  for (auto& session : sessions)
    session->Quit(now, now + settings.quitWait, confirmed, unconfirmed);
}

int TailClient::Run() {
  TailClock::time_point now = TailClock::now();
  for (auto& session : sessions) session->Start(now);
  std::vector<bool> counted(sessions.size(), false);
  int interrupts = 0;
  int firstSignal = 0;
  // Every session was told to quit.
  bool stopping = false;

  for (;;) {
    now = TailClock::now();
    // A session that failed for good has said so; the others go on.
    bool allDone = true;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (!sessions[i]->IsDone()) {
        allDone = false;
      } else if (!counted[i]) {
        counted[i] = true;
        outcome = std::max(outcome, sessions[i]->Result());
      }
    }
    WriteCatalogues(false);
    if (outputFailed && !stopping) {
      stopping = true;
      QuitAll(now, TailExitOk, TailExitOk);
    }
    if (allDone) break;

    // No events asked: poll still reports an error or hang-up, which is how
    // a pipe tells that its reader has gone while nothing is written.
    pollfd out = {outputFailed ? -1 : outputFd, 0, 0};
    std::vector<FeedSession*> all;
    for (auto& session : sessions) all.push_back(session.get());
    const TailClock::time_point until =
        std::min(now + std::chrono::milliseconds(MaxPollMilliseconds), output.NextFlush());
    std::string woken;
    if (!driver.Wait(all, until, woken, &out)) {
      Note("poll: " + GetErrorMessage(errno));
      for (auto& session : sessions) session->Abort(TailExitFailure);
      outcome = std::max<int>(outcome, TailExitFailure);
      break;
    }
    now = TailClock::now();

    if (!woken.empty() && firstSignal == 0) firstSignal = woken[0];
    interrupts += static_cast<int>(woken.size());
    if (!outputFailed && (out.revents & (POLLERR | POLLHUP))) {
      errno = EPIPE;
      OutputFailed();
    }
    if (interrupts >= 2) {
      for (auto& session : sessions) session->Abort(TailExitInterrupted);
      break;
    }
    if (interrupts == 1 && !stopping) {
      stopping = true;
      QuitAll(now, TailExitOk, TailExitInterrupted);
    }

    driver.Dispatch(now);
    if (!outputFailed && !output.Flush(now)) OutputFailed();
  }

  bool unconfirmed = false;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!counted[i]) outcome = std::max(outcome, sessions[i]->Result());
    unconfirmed = unconfirmed || sessions[i]->Result() == TailExitInterrupted;
  }
  WriteCatalogues(true);
  if (!outputFailed && !output.Finish()) OutputFailed();
  if (interrupts > 0 && unconfirmed) Note("interrupted before the daemon confirmed 'quit'");
  if (firstSignal == SIGINT) endingSignal = SIGINT;
  return outcome;
}

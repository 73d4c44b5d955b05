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

TailOutput::TailOutput(int fd, bool raw, const std::vector<std::string>& names)
    : fd(fd), raw(raw), names(names), heldCR(std::max<size_t>(names.size(), 1), false) {}

bool TailOutput::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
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

bool TailOutput::Data(size_t session, const std::string& bytes) {
  std::string text;
  if (raw) {
    text = bytes;
  } else {
    text.reserve(bytes.size() + 1);
    if (heldCR[session] && (bytes.empty() || bytes[0] != '\n')) text += '\r';
    heldCR[session] = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != '\r') {
        text += bytes[i];
      } else if (i + 1 == bytes.size()) {
        heldCR[session] = true;
      } else if (bytes[i + 1] == '\n') {
        text += '\n';
        ++i;
      } else {
        text += '\r';
      }
    }
  }
  return Emit(session, text);
}

bool TailOutput::Emit(size_t session, std::string text) {
  if (text.empty()) return true;
  if (names.size() > 1 && lastSession != static_cast<long>(session)) {
    text = (lastSession < 0 ? "" : "\n") + ("==> " + names[session] + " <==\n") + text;
    lastSession = static_cast<long>(session);
  }
  return Write(text);
}

bool TailOutput::Entry(const std::string& name) {
  return Write(name + "\n");
}

bool TailOutput::Finish() {
  bool ok = true;
  for (size_t session = 0; session < heldCR.size(); ++session) {
    if (!heldCR[session]) continue;
    heldCR[session] = false;
    ok = Emit(session, "\r") && ok;
  }
  return ok;
}

TailClient::TailClient(const TailSettings& settings, const WireFactory& wires, int outputFd,
                       int errorFd)
    : settings(settings), errorFd(errorFd), output(outputFd, settings.raw, settings.names) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = pipeEnds[0];
    wakeWrite = pipeEnds[1];
  }
  if (settings.list) {
    sessions.emplace_back(new FeedSession(0, settings, wires, std::string(), *this));
  } else {
    for (size_t i = 0; i < settings.names.size(); ++i)
      sessions.emplace_back(new FeedSession(i, settings, wires, settings.names[i], *this));
  }
}

TailClient::~TailClient() {
  if (wakeRead >= 0) close(wakeRead);
  if (wakeWrite >= 0) close(wakeWrite);
}

void TailClient::Interrupt() {
  const int saved = errno;
  const char byte = 1;
  if (wakeWrite >= 0 && write(wakeWrite, &byte, 1) < 0) {
    // A full pipe already holds enough wake-ups.
  }
  errno = saved;
}

void TailClient::Data(size_t session, const std::string& bytes) {
  if (outputFailed) return;
  if (!output.Data(session, bytes)) OutputFailed();
}

void TailClient::Entry(const std::string& name) {
  if (outputFailed) return;
  if (!output.Entry(name)) OutputFailed();
}

void TailClient::Note(const std::string& text) {
  const std::string line = "velstra-tail: " + text + "\n";
  if (write(errorFd, line.data(), line.size()) < 0) {
    // Nowhere left to report to.
  }
}

void TailClient::OutputFailed() {
  // A reader that went away (| head) is the normal end of a pipe, not news.
  if (errno != EPIPE) Note("cannot write standard output: " + GetErrorMessage(errno));
  outputFailed = true;
  if (outcome == TailExitOk) outcome = TailExitFailure;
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
  // Every session was told to quit: after a signal, or after one failed.
  bool stopping = false;
  bool signalled = false;

  for (;;) {
    now = TailClock::now();
    // A session that failed for good ends the run: the others quit.
    bool allDone = true;
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (!sessions[i]->IsDone()) {
        allDone = false;
        continue;
      }
      if (counted[i]) continue;
      counted[i] = true;
      const int result = sessions[i]->Result();
      if (result != TailExitOk && outcome == TailExitOk) outcome = result;
    }
    if (outputFailed || (outcome != TailExitOk && !stopping)) {
      if (!stopping) QuitAll(now, outcome, outcome);
      stopping = true;
    }
    if (allDone) break;

    std::vector<pollfd> waits;
    waits.push_back({wakeRead, POLLIN, 0});
    std::vector<size_t> owners;
    TailClock::time_point next = now + std::chrono::milliseconds(MaxPollMilliseconds);
    for (size_t i = 0; i < sessions.size(); ++i) {
      next = std::min(next, sessions[i]->Deadline());
      if (sessions[i]->Descriptor() < 0) continue;
      waits.push_back({sessions[i]->Descriptor(), sessions[i]->Events(), 0});
      owners.push_back(i);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int timeout = static_cast<int>(std::max<long long>(0, wait + 1));
    if (poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
      Note("poll: " + GetErrorMessage(errno));
      for (auto& session : sessions) session->Abort(TailExitFailure);
      outcome = TailExitFailure;
      break;
    }
    now = TailClock::now();

    if (waits[0].revents & POLLIN) {
      char bytes[16];
      ssize_t n;
      while ((n = read(wakeRead, bytes, sizeof bytes)) > 0) interrupts += static_cast<int>(n);
    }
    if (interrupts >= 2) {
      for (auto& session : sessions) session->Abort(TailExitInterrupted);
      if (outcome == TailExitOk) outcome = TailExitInterrupted;
      break;
    }
    if (interrupts == 1 && !signalled) {
      signalled = true;
      stopping = true;
      QuitAll(now, TailExitOk, TailExitInterrupted);
    }

    for (size_t k = 1; k < waits.size(); ++k)
      sessions[owners[k - 1]]->OnReady(waits[k].revents, now);
    for (auto& session : sessions) session->OnTime(now);
  }

  for (size_t i = 0; i < sessions.size(); ++i)
    if (!counted[i] && sessions[i]->Result() != TailExitOk && outcome == TailExitOk)
      outcome = sessions[i]->Result();
  if (!outputFailed && !output.Finish()) OutputFailed();
  if (interrupts > 0 && outcome == TailExitInterrupted)
    Note("interrupted before the daemon confirmed 'quit'");
  return outcome;
}

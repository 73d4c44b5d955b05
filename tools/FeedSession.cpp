#include "FeedSession.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FWException.h"
#include "FWStringUtils.h"
#include "MonitoringProtocol.h"

namespace {

using namespace MonitoringProtocol;

// Enough of an unexpected reply to recognise another service's banner.
constexpr size_t MaxShownReply = 200;
// Keepalive probes on a quiet feed: the first after 20 s of silence, then
// every 10 s, three unanswered ones end the connection, so a daemon that
// died behind a quiet log is noticed within a minute.
constexpr int KeepAliveIdleSeconds = 20;
constexpr int KeepAliveIntervalSeconds = 10;
constexpr int KeepAliveProbes = 3;
// One read takes what a busy feed brings in one go.
constexpr size_t ReceiveArea = 65536;
// A "list" reply holds at most as many names as a daemon's catalogue, and
// of bounded size: a peer that sends more is no daemon this client follows.
constexpr size_t MaxCatalogueBytes = 64 * 1024 * 1024;

bool EndsWith(const std::string& text, const std::string& suffix) {
  // The size test comes first: for a shorter text the subtraction would wrap around to a huge
  // position and compare would throw.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string WithoutLineEnd(std::string text) {
  if (EndsWith(text, "\r\n")) text.resize(text.size() - 2);
  return text;
}

// A reply as it can be shown on one line of standard error.
std::string Printable(const std::string& reply) {
  std::string text = WithoutLineEnd(reply).substr(0, MaxShownReply);
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

}  // namespace

// settings, target and sink are kept as references and must outlive the session; the factory is
// held by value. Nothing is opened here: phase is Waiting with retryAt at max(), so OnTime stays
// idle until Start is called.
FeedSession::FeedSession(size_t index, const TailSettings& settings, const TailTarget& target,
                         const WireFactory& wires, FeedSink& sink)
    : index(index),
      settings(settings),
      target(target),
      wires(wires),
      sink(sink),
      retryDelay(settings.firstRetryDelay) {}

FeedSession::~FeedSession() {
  CloseSocket();
}

std::string FeedSession::Peer() const {
  return TargetAddressText(target);
}

int FeedSession::Descriptor() const {
  if (phase == LinkEnding) return link->EndDescriptor();
  return socket;
}

std::string FeedSession::Prefix() const {
  return target.label.empty() ? std::string() : target.label + ": ";
}

// The command whose reply the session waits for, as the operator typed it.
std::string FeedSession::Command() const {
  switch (phase) {
    case AwaitUser:
      return UserCommand;
    case AwaitPass:
      return PassCommand;
    case AwaitList:
    case AwaitCatalogue:
      return ListCommand;
    case AwaitStart:
      return StartCommand;
    case Quitting:
      return QuitCommand;
    default:
      return std::string();
  }
}

void FeedSession::Start(TailClock::time_point now) {
  Connect(now);
}

void FeedSession::Connect(TailClock::time_point now) {
  CloseSocket();
  input.clear();
  output.clear();
  catalogue.clear();
  catalogueBytes = 0;
  addresses.clear();
  addressFailures.clear();
  nextAddress = 0;
  wire = wires(target.key);
  if (target.way.kind != HostWay::Direct) {
    ConnectLink(now);
    return;
  }

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(target.address.c_str(), target.port.c_str(), &hints, &found);
  if (status != 0) {
    const std::string reason = status == EAI_SYSTEM ? GetErrorMessage(errno) : gai_strerror(status);
    Fail(TailExitNoConnection, "cannot resolve " + target.address + ": " + reason, true, now);
    return;
  }
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    Address address = {};
    if (entry->ai_addrlen > sizeof address.bytes) continue;
    std::memcpy(&address.bytes, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    char host[NI_MAXHOST], service[NI_MAXSERV];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      address.text = HostPortText(host, service);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  ConnectNext(now);
}

// Tries addresses from nextAddress on until one connects or is under way, then returns with phase
// and deadline set. With addresses A, B and C, a refusal at once from A moves straight on to B; if
// B is pending and later times out, AddressFailed records it and the loop resumes at C. Each
// pending address gets its own connectTimeout, and only when all are used up does Fail get the
// collected reasons.
void FeedSession::ConnectNext(TailClock::time_point now) {
  CloseSocket();
  while (nextAddress < addresses.size()) {
    // Advanced before the attempt, so while one is pending its address is at nextAddress - 1,
    // where AddressFailed looks.
    const Address& address = addresses[nextAddress++];
    const int fd =
        ::socket(address.bytes.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      addressFailures.push_back(address.text + ": " + GetErrorMessage(errno));
      continue;
    }
    socket = fd;
    const int on = 1;
    // Best effort: a socket without them still works; only a daemon that
    // died behind a quiet feed then goes unnoticed.
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdleSeconds,
                     sizeof KeepAliveIdleSeconds);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveIntervalSeconds,
                     sizeof KeepAliveIntervalSeconds);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof KeepAliveProbes);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address.bytes), address.length) == 0) {
      phase = Greeting;
      deadline = now + settings.replyTimeout;
      return;
    }
    if (errno == EINPROGRESS) {
      phase = Connecting;
      deadline = now + settings.connectTimeout;
      return;
    }
    addressFailures.push_back(address.text + ": " + GetErrorMessage(errno));
    CloseSocket();
  }
  // One address: its reason alone; several: each with its reason.
  std::string reasons;
  for (const std::string& failure : addressFailures) {
    const std::string reason =
        addresses.size() == 1 ? failure.substr(failure.find(": ") + 2) : failure;
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  if (addresses.empty()) reasons = "the name has no address";
  Fail(TailExitNoConnection, "cannot connect to " + Peer() + ": " + reasons, true, now);
}

void FeedSession::ConnectLink(TailClock::time_point now) {
  link.reset(new HostLink);
  const std::string error = link->Start(LinkCommandLine(target.way, target.address, target.port,
                                                        settings.ssh, settings.connectTimeout));
  if (!error.empty()) {
    link.reset();
    Fail(TailExitNoConnection, "cannot connect to " + Peer() + ": " + error, false, now);
    return;
  }
  socket = link->Descriptor();
  phase = Greeting;
  // What a TCP connect takes happens inside the program: ssh's connection
  // and login come before the greeting.
  deadline = now + settings.connectTimeout + settings.replyTimeout;
}

void FeedSession::Lost(int code, const std::string& text, bool retriable,
                       TailClock::time_point now) {
  if (!link) {
    Fail(code, text, retriable, now);
    return;
  }
  link->CloseStream();
  socket = -1;
  lostFrom = phase;
  lostCode = code;
  lostText = text;
  lostRetriable = retriable;
  phase = LinkEnding;
  deadline = now + HostLink::EndWait;
  if (link->Ended()) LinkEnded(now);
}

void FeedSession::LinkEnded(TailClock::time_point now) {
  link->End();
  phase = lostFrom;
  std::unique_ptr<HostLink> ended = std::move(link);
  if (!ended->Failed()) {
    Fail(lostCode, lostText, lostRetriable, now);
    return;
  }
  std::string words = ended->Words();
  if (words.empty()) words = "it ended with " + ended->StatusText() + " and said nothing";
  // Before the greeting, the program never got as far as the daemon.
  if (lostFrom == Greeting)
    Fail(TailExitNoConnection, "cannot connect to " + Peer() + ": " + words, true, now);
  else
    Fail(TailExitClosed, "connection to " + Peer() + " lost: " + words, true, now);
}

void FeedSession::AddressFailed(const std::string& reason, TailClock::time_point now) {
  addressFailures.push_back(addresses[nextAddress - 1].text + ": " + reason);
  ConnectNext(now);
}

short FeedSession::Events() const {
  if (phase == LinkEnding) return POLLIN;
  if (socket < 0) return 0;
  if (phase == Connecting) return POLLOUT;
  return static_cast<short>(POLLIN | (output.empty() ? 0 : POLLOUT));
}

void FeedSession::OnReady(short revents, TailClock::time_point now) {
  if (phase == LinkEnding && revents != 0) {
    if (link->Ended()) LinkEnded(now);
    return;
  }
  if (socket < 0 || revents == 0) return;
  if (phase == Connecting) {
    FinishConnect(now);
    return;
  }
  if (revents & (POLLIN | POLLHUP | POLLERR)) Receive(now);
  if (socket >= 0 && (revents & POLLOUT)) Flush(now);
}

void FeedSession::FinishConnect(TailClock::time_point now) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0) {
    AddressFailed(GetErrorMessage(error), now);
    return;
  }
  phase = Greeting;
  deadline = now + settings.replyTimeout;
}

void FeedSession::Receive(TailClock::time_point now) {
  char area[ReceiveArea];
  const ssize_t count = recv(socket, area, sizeof area, 0);
  if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (count < 0) {
    // A keepalive that went unanswered ends here too (timed out).
    Lost(TailExitClosed, "connection to " + Peer() + " lost: " + GetErrorMessage(errno), true, now);
    return;
  }
  if (count > 0) {
    input.append(area, static_cast<size_t>(count));
    std::string message;
    for (;;) {
      // What failed is the codec's business; the operator needs the cause.
      bool failed = false, notAFrame = false;
      std::string tooLong;
      try {
        if (!wire->Decode(input, message)) break;
      } catch (const WireError& e) {
        failed = true;
        notAFrame = e.GetKind() == WireError::NotAFrame;
        if (e.GetKind() == WireError::TooLong) tooLong = e.what();
      } catch (const std::exception&) {
        failed = true;
      } catch (const FWException&) {
        failed = true;
      }
      if (failed && notAFrame && phase == Greeting) {
        Fail(TailExitNoGreeting,
             Peer() +
                 " does not speak the monitoring protocol (its first bytes are no frame): "
                 "not a velstrad monitoring port",
             false, now);
        return;
      }
      if (failed && !tooLong.empty()) {
        Fail(TailExitUndecodable,
             Peer() + " sent a frame that expands past the client's bound (" + tooLong +
                 "): a decompression bomb, not a log",
             false, now);
        return;
      }
      if (failed && notAFrame) {
        Fail(TailExitUndecodable, Peer() + " sent bytes that are no frame: the stream is damaged",
             true, now);
        return;
      }
      if (failed) {
        Fail(TailExitUndecodable,
             std::string(phase == Greeting ? "cannot decode the greeting of "
                                           : "cannot decode a frame from ") +
                 Peer() + ": this client's cipher key differs from the daemon's CipherKey",
             false, now);
        return;
      }
      Handle(message, now);
      if (socket < 0) return;
    }
    return;
  }

  // The daemon closed the connection.
  switch (phase) {
    case Greeting:
      Lost(TailExitNoGreeting, Peer() + " closed the connection before its greeting", true, now);
      return;
    case AwaitUser:
    case AwaitPass:
    case AwaitList:
    case AwaitStart:
    case AwaitCatalogue:
      Lost(TailExitClosed,
           Peer() + " closed the connection right after the '" + Command() +
               "' command: its CipherKey most likely differs from this client's key",
           true, now);
      return;
    case Quitting:
      CloseSocket();
      Finish(quitUnconfirmed);
      return;
    default:
      Lost(TailExitClosed, Peer() + " closed the connection", true, now);
      return;
  }
}

void FeedSession::Flush(TailClock::time_point now) {
  while (!output.empty()) {
    const ssize_t sent = send(socket, output.data(), output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (sent < 0) {
      Lost(TailExitClosed, "connection to " + Peer() + " lost: " + GetErrorMessage(errno), true,
           now);
      return;
    }
    output.erase(0, static_cast<size_t>(sent));
  }
}

bool FeedSession::KeepEntry(const std::string& message, TailClock::time_point now) {
  // The byte test subtracts rather than adds and cannot wrap: catalogueBytes never exceeds
  // MaxCatalogueBytes, because each message counted has passed this test first.
  if (catalogue.size() >= MaxCatalogueEntries ||
      message.size() > MaxCatalogueBytes - catalogueBytes) {
    Fail(TailExitFailure,
         FWStringUtils::Printf("%s lists more than %zu log files or %zu bytes of names",
                               Peer().c_str(), MaxCatalogueEntries, MaxCatalogueBytes),
         false, now);
    return false;
  }
  catalogueBytes += message.size();
  catalogue.push_back(WithoutLineEnd(message));
  return true;
}

void FeedSession::Send(const std::string& line, Phase next, TailClock::time_point now) {
  wire->Encode(line, output);
  phase = next;
  deadline = now + settings.replyTimeout;
  Flush(now);
}

void FeedSession::Handle(const std::string& message, TailClock::time_point now) {
  switch (phase) {
    case Greeting:
      if (!EndsWith(message, GreetingSuffix)) {
        Fail(TailExitNoGreeting,
             "unexpected greeting from " + Peer() + " (" + Printable(message) +
                 "): not a velstrad monitoring port",
             false, now);
        return;
      }
      Send(CommandLine(UserCommand, target.user), AwaitUser, now);
      return;
    case AwaitUser:
      if (message == UserAccepted) {
        Send(CommandLine(PassCommand, target.password), AwaitPass, now);
      } else if (message == UserUnknown) {
        Fail(TailExitUnknownUser, Peer() + " does not know the user '" + target.user + "'", false,
             now);
      } else {
        Fail(TailExitFailure, "unexpected reply to 'user': " + Printable(message), false, now);
      }
      return;
    case AwaitPass:
      if (message == LoginSuccessful) {
        if (target.name.empty())
          Send(CommandLine(ListCommand), AwaitList, now);
        else
          Send(CommandLine(StartCommand, target.name), AwaitStart, now);
      } else if (message == LoginFailed) {
        Fail(TailExitWrongPassword,
             Peer() + " refused the password of the user '" + target.user + "'", false, now);
      } else {
        Fail(TailExitFailure, "unexpected reply to 'pass': " + Printable(message), false, now);
      }
      return;
    case AwaitList:
      if (message == ListEnd) {
        for (const std::string& entry : catalogue) sink.Entry(index, entry);
        catalogue.clear();
        catalogueBytes = 0;
        Quit(now, now + settings.replyTimeout, TailExitOk, TailExitOk);
      } else if (KeepEntry(message, now)) {
        deadline = now + settings.replyTimeout;
      }
      return;
    case AwaitStart:
      if (message.compare(0, sizeof StartPrefix - 1, StartPrefix) == 0) {
        Following(now);
      } else if (message == InvalidName) {
        Send(CommandLine(ListCommand), AwaitCatalogue, now);
      } else {
        Fail(TailExitFailure, "unexpected reply to 'start': " + Printable(message), false, now);
      }
      return;
    case AwaitCatalogue:
      if (message != ListEnd) {
        if (KeepEntry(message, now)) deadline = now + settings.replyTimeout;
        return;
      }
      {
        std::string text = Peer() + " offers no log file named '" + target.name + "'; ";
        if (catalogue.empty()) {
          text += "it offers none (check its DocumentRoot and SearchPattern)";
        } else {
          text += "it offers:";
          for (const std::string& entry : catalogue) text += "\n  " + entry;
        }
        sink.Note(Prefix() + text);
      }
      Quit(now, now + settings.replyTimeout, TailExitUnknownName, TailExitUnknownName);
      return;
    case Streaming:
      sink.Data(index, message);
      return;
    case Quitting:
      if (message == Closing) {
        CloseSocket();
        Finish(quitConfirmed);
      } else if (quitFrom == Streaming) {
        sink.Data(index, message);
      }
      return;
    default:
      return;
  }
}

void FeedSession::Following(TailClock::time_point now) {
  phase = Streaming;
  // A quiet log is normal, so no reply timeout applies; a dead peer is left to the keepalive
  // probes.
  deadline = TailClock::time_point::max();
  streamingSince = now;
  // The daemon begins at the file's end as it finds it at its next look.
  if (reconnecting && streamedBefore)
    sink.Note(Prefix() + "reconnected to " + Peer() +
              ", following again; lines appended while disconnected are not shown");
  else if (reconnecting)
    sink.Note(Prefix() + "connected to " + Peer() + ", following");
  else if (settings.announce)
    sink.Note(Prefix() + "following on " + Peer() +
              ": lines appended from the daemon's next look at the file on, within a second");
  reconnecting = false;
  streamedBefore = true;
}

void FeedSession::OnTime(TailClock::time_point now) {
  // A program's standard error is read as it goes, so that it never fills.
  if (link) link->Drain();
  if (phase == Waiting) {
    if (now >= retryAt) {
      retryAt = TailClock::time_point::max();
      Connect(now);
    }
    return;
  }
  if (phase == Done || now < deadline) return;
  switch (phase) {
    case Connecting:
      AddressFailed("no answer within " + DurationText(settings.connectTimeout), now);
      return;
    case Greeting:
      // Through a link, the wait began before ssh's own connection.
      Fail(TailExitNoGreeting,
           "no greeting from " + Peer() + " within " +
               DurationText(link ? settings.connectTimeout + settings.replyTimeout
                                 : settings.replyTimeout),
           true, now);
      return;
    case Quitting:
      CloseSocket();
      Finish(quitUnconfirmed);
      return;
    case LinkEnding:
      LinkEnded(now);
      return;
    default:
      Fail(TailExitClosed,
           "no reply from " + Peer() + " to '" + Command() + "' within " +
               DurationText(settings.replyTimeout),
           true, now);
      return;
  }
}

TailClock::time_point FeedSession::Deadline() const {
  if (phase == Waiting) return retryAt;
  if (phase == Done) return TailClock::time_point::max();
  return deadline;
}

void FeedSession::Quit(TailClock::time_point now, TailClock::time_point until, int confirmed,
                       int unconfirmed) {
  switch (phase) {
    case Done:
    case Quitting:
      return;
    case Waiting:
      // Between two connections there is nobody to confirm anything.
      Finish(confirmed);
      return;
    case Connecting:
    case LinkEnding:
      CloseSocket();
      Finish(unconfirmed);
      return;
    default:
      break;
  }
  quitFrom = phase;
  quitConfirmed = confirmed;
  quitUnconfirmed = unconfirmed;
  wire->Encode(CommandLine(QuitCommand), output);
  phase = Quitting;
  deadline = until;
  Flush(now);
}

void FeedSession::Abort(int code) {
  CloseSocket();
  if (phase != Done) Finish(code);
}

// A failure while quitting gives neither a note nor a retry. Otherwise a retriable one with
// settings.retry on leads to Waiting, where OnTime calls Connect once retryAt is reached, and any
// other notes the text and ends with code. Callers must return right after it, since socket, phase
// and deadline may no longer fit what they were doing.
void FeedSession::Fail(int code, const std::string& text, bool retriable,
                       TailClock::time_point now) {
  CloseSocket();
  if (phase == Quitting) {
    // Going away anyway: the failure only means the quit was not confirmed.
    Finish(quitUnconfirmed);
    return;
  }
  if (retriable && settings.retry) {
    // A connection that followed for long was a good one: start over.
    if (phase == Streaming && now - streamingSince >= settings.stableConnection)
      retryDelay = settings.firstRetryDelay;
    reconnecting = true;
    sink.Note(Prefix() + text + "; reconnecting in " + DurationText(retryDelay) +
              " (lines appended meanwhile are not replayed)");
    phase = Waiting;
    retryAt = now + retryDelay;
    retryDelay = NextRetryDelay(retryDelay, settings.maxRetryDelay);
    return;
  }
  sink.Note(Prefix() + text);
  Finish(code);
}

// Leaves the socket alone: callers close it first, or are in Waiting, where none is open.
void FeedSession::Finish(int code) {
  phase = Done;
  result = code;
  deadline = TailClock::time_point::max();
}

void FeedSession::CloseSocket() {
  // A link's socket is its own, closed as its program is ended.
  if (link)
    link.reset();
  else if (socket >= 0)
    close(socket);
  socket = -1;
}

#include "MonitoringSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "FWException.h"
#include "FWFile.h"
#include "FWLogStream.h"
#include "FWStringUtils.h"
#include "MonitoringPort.h"
#include "MonitoringProtocol.h"
#include "OEMText.h"
#include "TailText.h"

namespace {

using namespace MonitoringProtocol;

// The argument of a command: the line after the command word, leading white
// space removed, then the CR LF that ends the line.
std::string Argument(const std::string& line, size_t wordLength) {
  std::string argument = FWStringUtils::TrimRight(line.substr(std::min(wordLength, line.size())));
  if (argument.size() >= 2 && argument.compare(argument.size() - 2, 2, "\r\n") == 0)
    argument.erase(argument.size() - 2);
  return argument;
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a password was right.
bool SameSecret(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  const size_t n = std::max(given.size(), expected.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= a ^ b;
  }
  return difference == 0;
}

// Hands every complete line of text, CR LF included, to handle and keeps
// the rest. Cutting once after the scan keeps long texts linear.
template <class Handle>
void TakeLines(std::string& text, Handle handle) {
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    handle(text.substr(start, end + 2 - start));
  text.erase(0, std::min(start, text.size()));
}

// A file descriptor, closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd; }
  int Release() { return std::exchange(fd, -1); }
  void Reset(int other) {
    if (fd >= 0) close(fd);
    fd = other;
  }

 private:
  int fd;
};

// What the descriptor's file is called now, through the descriptor itself,
// so no rename between the open and the look changes the answer; empty
// where /proc is not mounted.
std::string DescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string target(PATH_MAX + 1, '\0');
  const ssize_t n = readlink(link.c_str(), &target[0], target.size());
  if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::string();
  target.resize(static_cast<size_t>(n));
  return target;
}

// The path with every symbolic link resolved; empty when it cannot be.
std::string RealPath(const std::string& path) {
  struct Freer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Freer> resolved(realpath(path.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : std::string();
}

// Whether path lies inside the real tree of root.
bool InsideTree(const std::string& path, const std::string& root) {
  const std::string tree = RealPath(root);
  if (tree.empty()) return false;
  const std::string prefix = tree == "/" ? tree : tree + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Why the opened file is not to be read for the entry listed at realPath
// (empty: it is). Only a regular file is read; with realPath empty, any.
// An entry re-pointed to another file inside root's real tree is rotated,
// not refused.
std::string WhyNotTheListedFile(int fd, const std::string& realPath, const std::string& root) {
  struct stat opened;
  if (fstat(fd, &opened) != 0) return GetErrorMessage(errno);
  if (!S_ISREG(opened.st_mode)) return "not a regular file";
  if (realPath.empty()) return std::string();
  const std::string actual = DescriptorPath(fd);
  if (actual.empty()) {
    // Without /proc: the listed path itself, not followed, must be the file.
    struct stat listed;
    if (lstat(realPath.c_str(), &listed) == 0 && listed.st_dev == opened.st_dev &&
        listed.st_ino == opened.st_ino)
      return std::string();
    return "not the file listed as " + realPath;
  }
  if (actual == realPath || InsideTree(actual, root)) return std::string();
  return FWStringUtils::Printf("leads to %s, not to the listed %s", actual.c_str(),
                               realPath.c_str());
}

long long Seconds(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The strings frames of log data are built in come back here once every
// session has sent the frame, so a busy feed writes each frame into pages
// it has used before instead of faulting in fresh ones every second.
// Created on first use and never destroyed: a frame may be let go as late
// as the process's end.
class FrameStore {
 public:
  // A frame being sent while the next is built, and one to spare.
  static constexpr size_t MaxKept = 3;
  // Larger strings are let go: a burst of log leaves nothing behind.
  static constexpr size_t MaxKeptCapacity = 8 * 1024 * 1024;

  static FrameStore& Instance() {
    static FrameStore* store = new FrameStore;
    return *store;
  }

  // An empty string, with the room of one kept if there is one.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mutex);
    if (kept.empty()) return std::string();
    std::string frame = std::move(kept.back());
    kept.pop_back();
    return frame;
  }

  // The frame as a block of the output queues, whose string comes back
  // here when the last queue lets go of it.
  FWOutputQueue::Block Share(std::string frame) {
    return FWOutputQueue::Block(new std::string(std::move(frame)), [](const std::string* done) {
      std::unique_ptr<std::string> owned(const_cast<std::string*>(done));
      Instance().Give(std::move(*owned));
    });
  }

  // A string no frame was made of, or one let go.
  void Give(std::string frame) {
    if (frame.capacity() > MaxKeptCapacity) return;
    frame.clear();
    std::lock_guard<std::mutex> lock(mutex);
    if (kept.size() < MaxKept) kept.push_back(std::move(frame));
  }

 private:
  std::mutex mutex;
  std::vector<std::string> kept;
};

}  // namespace

MonitoringSession::MonitoringSession(int number, MonitoringPort* port)
    : ProxySession(number, port) {}

MonitoringPort& MonitoringSession::Port() const {
  // The constructor took a monitoring port.
  return *static_cast<MonitoringPort*>(GetPort());
}

MonitoringSession::~MonitoringSession() {
  Close();
}

void MonitoringSession::Open(int listenSocket) {
  ClearData();
  cipher = Port().KeyedCipher();
  if (listenSocket != 0) {
    OpenIncoming(listenSocket);
    MarkOpen();
    clientModeState = ClientModeNone;
    protocolState = StateAuthorization;
    userAccepted = false;
    // The catalogue waits for the login: a client without the password
    // costs no walk of the directory tree.
    SetAwaitingLogin(true);
    SendReply(OEMText::GetInstance().FullName + GreetingSuffix);
    if (GetClientSocket() == 0) Close();
    return;
  }
  OpenOutgoing(Port().GetOutgoingServer(), Port().GetOutgoingPort());
  MarkOpen();
  protocolState = StateNone;
  clientModeState = ClientModeAwaitGreeting;
  if (GetServerSocket() == 0) Close();
}

void MonitoringSession::Close() {
  if (clientModeState == ClientModeNone) Port().Penalties().Leave(GetClientAddress(), this);
  ProxySession::Close();
  clientText.clear();
  clientBytes.clear();
  commandsHeld = false;
  listing = false;
  serverText.clear();
  serverBytes.clear();
  ClearData();
}

void MonitoringSession::ClearData() {
  receivedData.clear();
  transmitting = false;
  catalogue.reset();
  logFilePath.clear();
  logFileRealPath.clear();
  Unfollow();
}

std::list<std::string> MonitoringSession::GetCatalogue() const {
  std::list<std::string> names;
  if (catalogue)
    for (const LogCatalogue::Entry& entry : catalogue->Entries()) names.push_back(entry.name);
  return names;
}

int MonitoringSession::GetMemoryRequired() const {
  return 0;
}

bool MonitoringSession::OutputAboveBound() const {
  return PendingClientOutput() > Port().Bounds().maxQueuedOutput;
}

// A client that stops reading is not read from until its queued output
// drains, so commands cannot pile up replies without bound; nor while
// commands it sent wait, so they wait in its own connection.
bool MonitoringSession::ReadyToReceiveIncoming() {
  return GetClientSocket() != 0 && !OutputAboveBound() && !commandsHeld && !inputEnded;
}

// Held commands wait for the end of a delay; while the queued output is
// above its bound, for the client to read (which the loop sees anyway).
std::chrono::steady_clock::time_point MonitoringSession::HeldInputDue() const {
  if (!commandsHeld || inputEnded || GetClientSocket() == 0 || OutputAboveBound()) return Never();
  // A list goes on in the next pass.
  if (listing) return std::chrono::steady_clock::time_point::min();
  return holdUntil;
}

// Received data waits for its owner; while much of it waits, the peer is
// not read from, so nothing is dropped and memory stays bounded.
bool MonitoringSession::ReadyToReceiveOutgoing() {
  return GetServerSocket() != 0 && receivedData.size() <= MaxReceivedData;
}

bool MonitoringSession::Finished() {
  return protocolState == StateClosing && std::chrono::steady_clock::now() >= closeNotBefore;
}

std::string MonitoringSession::Frame(const std::string& text) const {
  std::string frame;
  FrameCodec::AppendFrame(cipher, text, frame);
  return frame;
}

void MonitoringSession::SendReply(const std::string& text) {
  QueueClientOutput(Frame(text));
}

void MonitoringSession::SendCommand(const std::string& text) {
  if (GetServerSocket() != 0) QueueServerOutput(Frame(text));
}

void MonitoringSession::Deflate(std::string& text) {
  FrameCodec::Deflate(text);
}

void MonitoringSession::Inflate(std::string& text, size_t limit) {
  FrameCodec::Inflate(text, limit);
}

bool MonitoringSession::DecodeFrames(std::string& bytes, std::string& text,
                                     const FrameCodec::Bounds& bounds) {
  // Walked with an offset and cut once, so a burst of small frames costs
  // one move of the buffer.
  size_t consumed = 0;
  try {
    for (;;) {
      const std::string_view rest = std::string_view(bytes).substr(consumed);
      const size_t size = FrameCodec::FrameSize(rest, bounds.maxBody);
      if (size == 0 || rest.size() < size) break;
      // A frame that fails is not decoded twice.
      consumed += size;
      FrameCodec::DecodeFrame(cipher, rest.substr(0, size), text, bounds.maxText);
    }
  } catch (const FrameError& e) {
    LogStream.Log(FWStringUtils::Escape(e.GetText()), GetPrefix());
    Close();
    return false;
  } catch (...) {
    bytes.erase(0, consumed);
    throw;
  }
  bytes.erase(0, consumed);
  return true;
}

void MonitoringSession::QueueOutgoing(std::string data) {
  if (inputEnded) return;
  clientBytes += data;
  if (!DecodeFrames(clientBytes, clientText, CommandBounds)) return;
  HandlePendingCommands();
  if (clientText.size() > MaxCommandLine && clientText.find("\r\n") == std::string::npos) {
    LogStream.Log(FWStringUtils::Printf("command line longer than %zu bytes", MaxCommandLine),
                  GetPrefix());
    Close();
  }
}

// Commands wait while the client's queued output is above its bound (a burst
// of "list" commands would otherwise queue the catalogue again and again),
// during the delay after a wrong password, while a password waits for its
// address's turn, and once the pass's share is handled; the loop takes them
// up again when they are due. The text is cut once after the scan.
void MonitoringSession::HandlePendingCommands() {
  if (listing && !OutputAboveBound()) ContinueList();
  const size_t share = Port().Bounds().maxCommandsPerPass;
  size_t handled = 0, start = 0;
  for (size_t end; !inputEnded && !listing && handled < share && !OutputAboveBound() &&
                   std::chrono::steady_clock::now() >= holdUntil &&
                   (end = clientText.find("\r\n", start)) != std::string::npos;) {
    const std::string line = clientText.substr(start, end + 2 - start);
    if (PasswordCheckWaits(line)) break;
    start = end + 2;
    ++handled;
    HandleCommand(line);
  }
  clientText.erase(0, std::min(start, clientText.size()));
  if (inputEnded) {
    clientText.clear();
    clientBytes.clear();
  }
  commandsHeld = listing || clientText.find("\r\n") != std::string::npos;
}

// Each entry a frame of its own, as ever; a bounded share per pass, and
// none while the client has not read what it was sent.
void MonitoringSession::ContinueList() {
  static const std::vector<LogCatalogue::Entry> none;
  const std::vector<LogCatalogue::Entry>& entries = catalogue ? catalogue->Entries() : none;
  const size_t share = Port().Bounds().listEntriesPerPass;
  for (size_t sent = 0; listNext < entries.size() && sent < share && !OutputAboveBound(); ++sent)
    SendReply(entries[listNext++].name + LineEnd);
  if (listNext < entries.size()) return;
  listing = false;
  SendReply(ListEnd);
}

void MonitoringSession::QueueIncoming(std::string data, bool) {
  serverBytes += data;
  if (!DecodeFrames(serverBytes, serverText, FrameCodec::DataBounds)) return;
  TakeLines(serverText, [this](const std::string& line) { HandleServerLine(line); });
  if (serverText.size() > MaxDataLine) {
    LogStream.Log(FWStringUtils::Printf("line longer than %zu bytes", MaxDataLine), GetPrefix());
    Close();
  }
}

void MonitoringSession::HandleServerLine(const std::string& line) {
  if (clientModeState == ClientModeAwaitGreeting) {
    clientModeState = ClientModeReady;
    return;
  }
  if (!line.empty() && (line[0] == '-' || line[0] == '+')) return;
  receivedData += line;
}

void MonitoringSession::HandleCommand(const std::string& line) {
  const std::string command = FWStringUtils::GetDefaultInstance().Lower(line);
  if (command == CommandLine(QuitCommand)) {
    protocolState = StateClosing;
    SendReply(Closing);
  }

  if (protocolState == StateTransaction) {
    if (command.compare(0, Length(StartCommand), StartCommand) == 0) {
      const std::string name = Argument(line, Length(StartCommand));
      if (!name.empty()) {
        // Only a listed name names a file, so no client text reaches a path.
        const LogCatalogue::Entry* entry = catalogue ? catalogue->Find(name) : nullptr;
        Unfollow();
        if (entry != nullptr) {
          logFilePath = Port().GetDocumentRoot() + "/" + name;
          logFileRealPath = entry->realPath;
          readPosition = -1;
          transmitting = true;
          lastSentCR = false;
        } else {
          logFilePath.clear();
          logFileRealPath.clear();
          transmitting = false;
        }
      }
      SendReply(transmitting ? StartPrefix + logFilePath + LineEnd : std::string(InvalidName));
    } else if (command == CommandLine(StopCommand)) {
      SendReply(Stopped);
      transmitting = false;
      Unfollow();
    } else if (command == CommandLine(ListCommand)) {
      listing = true;
      listNext = 0;
      ContinueList();
    } else {
      SendReply(UnrecognizedCommand);
    }
    return;
  }

  if (protocolState == StateAuthorization) HandleLogin(command, line);
  if (clientModeState == ClientModeNone) CountLineBeforeLogin();
}

bool MonitoringSession::PasswordCheckWaits(const std::string& line) {
  if (protocolState != StateAuthorization || !userAccepted || line.size() < Length(PassCommand) ||
      FWStringUtils::GetDefaultInstance().Lower(line.substr(0, Length(PassCommand))) !=
          PassCommand ||
      Argument(line, Length(PassCommand)).empty())
    return false;
  AddressPenalties& penalties = Port().Penalties();
  const auto now = std::chrono::steady_clock::now();
  if (penalties.TakeTurn(GetClientAddress(), this, now)) return false;
  holdUntil = std::max({holdUntil, penalties.CheckDue(GetClientAddress()), now + TurnRetry});
  return true;
}

void MonitoringSession::HandleLogin(const std::string& command, const std::string& line) {
  if (command.compare(0, Length(UserCommand), UserCommand) == 0) {
    const std::string name = Argument(line, Length(UserCommand));
    if (name.empty()) return;
    if (name == Port().GetUser()) {
      userAccepted = true;
      SendReply(UserAccepted);
    } else {
      SendReply(UserUnknown);
    }
    return;
  }
  if (command.compare(0, Length(PassCommand), PassCommand) != 0 || !userAccepted) {
    SendReply(InvalidCommand);
    return;
  }
  const std::string password = Argument(line, Length(PassCommand));
  if (password.empty()) return;
  const MonitoringBounds& bounds = Port().Bounds();
  const bool right = SameSecret(password, Port().GetPassword());
  const auto now = std::chrono::steady_clock::now();
  // Every check of an address that keeps failing paces the next, right or
  // wrong, so that the pace tells nothing and bounds guessing.
  const AddressPenalties::Outcome outcome =
      Port().Penalties().RecordCheck(GetClientAddress(), !right, now, bounds);
  if (right) {
    protocolState = StateTransaction;
    loggedIn = true;
    SetAwaitingLogin(false);
    SendReply(LoginSuccessful);
    // The first moment the catalogue can be used; it stays as it is for
    // the life of the session.
    catalogue = Port().LoginCatalogue(GetPrefix());
    return;
  }
  ++loginFailures;
  LogStream.Log(FWStringUtils::Printf("login failed for user %s from %s",
                                      FWStringUtils::Escape(Port().GetUser()).c_str(),
                                      GetClientAddress().c_str()),
                GetPrefix());
  if (outcome.started)
    LogStream.Log(FWStringUtils::Printf(
                      "slowing password checks from %s after more than %zu failed logins within "
                      "%lld s: each waits for the last, up to %lld s",
                      GetClientAddress().c_str(), bounds.freeFailures,
                      Seconds(bounds.failureWindow), Seconds(bounds.maxCheckDelay)),
                  GetPrefix());
  holdUntil = now + bounds.failedLoginDelay;
  SendReply(LoginFailed);
  if (loginFailures >= bounds.maxLoginFailures && !inputEnded)
    EndBeforeLogin(FWStringUtils::Printf("%u failed logins - closing session", loginFailures));
}

void MonitoringSession::CountLineBeforeLogin() {
  if (loggedIn || inputEnded) return;
  if (++linesBeforeLogin >= Port().Bounds().maxLinesBeforeLogin)
    EndBeforeLogin(
        FWStringUtils::Printf("%u lines before login - closing session", linesBeforeLogin));
}

void MonitoringSession::EndBeforeLogin(const std::string& reason) {
  LogStream.Log(reason, GetPrefix());
  Port().Penalties().Leave(GetClientAddress(), this);
  closeNotBefore = std::chrono::steady_clock::now() + Port().Bounds().endedBeforeLoginHold;
  inputEnded = true;
  commandsHeld = false;
  protocolState = StateClosing;
}

void MonitoringSession::CheckActive() {
  // One ended before login is held until its time, which no socket event
  // marks.
  if (inputEnded) CheckFinished();
  if (!IsOpen()) return;
  const auto waited = std::chrono::steady_clock::now() - GetOpenedAt();
  const auto deadline = Port().Bounds().loginDeadline;
  if (IsAwaitingLogin() && waited >= deadline) {
    LogStream.Log(
        FWStringUtils::Printf("not logged in within %lld s - closing session", Seconds(deadline)),
        GetPrefix());
    Close();
    return;
  }
  if (!transmitting || OutputAboveBound()) return;  // resumes where it stopped
  // A check outside the select loop's tick is a pass of its own.
  TailPass alone;
  TailPass* pass = &Port().GetTailPass();
  if (!pass->IsActive()) {
    alone.Begin();
    pass = &alone;
  }
  // Sessions of one pass that plan the same range of the same file share
  // one read and its frame: the key is the port's, so the frame is the one
  // each of them would build.
  const ReadPlan plan =
      PlanRead(pass->Status(logFilePath), Following(held ? &pass->Status(*held) : nullptr));
  // A read of a held file is the same whatever name it is followed by.
  static const std::string none;
  const bool byPath = plan.source == ReadPlan::Path;
  const std::string& keyPath = byPath ? logFilePath : none;
  const std::string& keyRealPath = byPath ? logFileRealPath : none;
  const TailPass::Read* shared = plan.step == ReadPlan::ReadRange
                                     ? pass->Find(keyPath, keyRealPath, plan.id, plan.range)
                                     : nullptr;
  if (shared != nullptr) {
    ReadPlanned(logFilePath, logFileRealPath, plan, shared, TailSink());
    QueueClientOutput(shared->frame);
    return;
  }
  // The text goes into the frame a block at a time, never whole.
  std::string frame = FrameStore::Instance().Take();
  bool read;
  TailPass::Read result;
  {
    FrameCodec::FrameBuilder builder(frame);
    read = ReadPlanned(logFilePath, logFileRealPath, plan, nullptr, TailSink{nullptr, &builder});
    if (builder.Finish(cipher)) result.frame = FrameStore::Instance().Share(std::move(frame));
  }
  if (!result.frame) FrameStore::Instance().Give(std::move(frame));
  QueueClientOutput(result.frame);
  if (!read) return;
  result.position = readPosition;
  result.lastSentCR = lastSentCR;
  pass->Store(keyPath, keyRealPath, plan.id, plan.range, std::move(result));
}

void MonitoringSession::CollectLogfiles(const std::string& directory) {
  catalogue = std::make_shared<const LogCatalogue>(
      LogCatalogue::Collect(directory, Port().GetSearchPattern(), GetPrefix()));
}

std::string MonitoringSession::Tail(const std::string& path, int64_t& position) {
  if (position == -1) Unfollow();
  readPosition = position;
  TailPass::FileStatus heldStatus;
  if (held) heldStatus = TailPass::Lookup(*held);
  std::string data;
  ReadPlanned(path, std::string(),
              PlanRead(TailPass::Lookup(path), Following(held ? &heldStatus : nullptr)), nullptr,
              TailSink{&data, nullptr});
  position = readPosition;
  return data;
}

namespace {

// What a plan reads of a file from position to its size now: as much as
// one check may, all of it or from its start when it has shrunk.
void PlanGrowth(int64_t size, int64_t position, bool lastSentCR,
                MonitoringSession::ReadPlan& plan) {
  using Plan = MonitoringSession::ReadPlan;
  if (size == 0) {
    plan.step = Plan::Empty;
    return;
  }
  if (size == position) {
    plan.step = Plan::Unchanged;
    return;
  }
  if (position == -1) {
    // The transmission begins at the file's end of this moment.
    plan.step = Plan::MarkEnd;
    plan.range.start = plan.range.end = size;
    return;
  }
  // Shrunk: sent from its start.
  const bool grew = position < size;
  plan.step = Plan::ReadRange;
  plan.range.start = grew ? position : 0;
  plan.range.lastSentCR = grew && lastSentCR;
  // Only up to the size found now: what the writer appends meanwhile is
  // read by the next check, never twice.
  plan.range.end =
      plan.range.start + std::min(size - plan.range.start, MonitoringSession::MaxReadPerCheck);
}

}  // namespace

MonitoringSession::ReadPlan MonitoringSession::PlanRead(const TailPass::FileStatus& atPath,
                                                        const Followed& followed) {
  ReadPlan plan;
  plan.error = atPath.error;
  // A FIFO or device in the entry's place is never opened for what it holds.
  plan.pathNotRegular = atPath.error == 0 && !atPath.regular;
  const bool pathRegular = atPath.error == 0 && atPath.regular;
  const bool same = followed.known && pathRegular && atPath.id == followed.id;

  if (followed.known && followed.held && !same) {
    // Rotated, deleted or moved away: the held file is read to its end
    // before the path's file is followed from its start.
    plan.source = ReadPlan::Held;
    plan.id = followed.id;
    plan.rotating = true;
    const int64_t left = followed.heldSize - followed.position;
    if (left > 0) {
      plan.step = ReadPlan::ReadRange;
      plan.range.start = followed.position;
      plan.range.end = followed.position + std::min(left, MaxReadPerCheck);
      plan.range.lastSentCR = followed.lastSentCR;
      if (followed.waitOver) {
        plan.release = true;
        plan.rotating = false;
        plan.skipped = left - (plan.range.end - plan.range.start);
      }
      return plan;
    }
    // Drained. Another file at the path that has been written to means its
    // writer has moved to it; an empty one is waited for a while.
    if (pathRegular && (atPath.size > 0 || followed.waitOver)) {
      plan.release = true;
      plan.rotating = false;
      plan.source = ReadPlan::Path;
      plan.follow = true;
      plan.id = atPath.id;
      PlanGrowth(atPath.size, 0, false, plan);
      return plan;
    }
    plan.step = ReadPlan::Unchanged;
    if (followed.waitOver) {
      plan.release = true;
      plan.rotating = false;
    }
    return plan;
  }

  if (atPath.error != 0) {
    plan.step = ReadPlan::NoFile;
    return plan;
  }
  if (!atPath.regular) {
    plan.step = ReadPlan::NotRegular;
    return plan;
  }
  plan.id = atPath.id;
  if (same) {
    plan.source = followed.held ? ReadPlan::Held : ReadPlan::Path;
    PlanGrowth(atPath.size, followed.position, followed.lastSentCR, plan);
    return plan;
  }
  // A fresh start, or (nothing held) another file at the path: that one
  // is followed from now on, another one from its start.
  plan.follow = true;
  if (followed.known) {
    PlanGrowth(atPath.size, 0, false, plan);
    return plan;
  }
  PlanGrowth(atPath.size, followed.position, followed.lastSentCR, plan);
  return plan;
}

MonitoringSession::Followed MonitoringSession::Following(
    const TailPass::FileStatus* heldStatus) const {
  Followed followed;
  followed.position = readPosition;
  followed.lastSentCR = lastSentCR;
  followed.known = followKnown;
  followed.id = followedId;
  followed.rotating = rotating;
  followed.waitOver = rotating && std::chrono::steady_clock::now() - rotatedAt >= RotateWait;
  if (heldStatus != nullptr) {
    followed.held = true;
    // A held file whose status cannot be had reads as drained.
    followed.heldSize = heldStatus->error == 0 ? heldStatus->size : readPosition;
  }
  return followed;
}

void MonitoringSession::Unfollow() {
  followKnown = false;
  followedId = FileId();
  held.reset();
  rotating = false;
}

bool MonitoringSession::ReadPlanned(const std::string& path, const std::string& realPath,
                                    const ReadPlan& plan, const TailPass::Read* shared,
                                    const TailSink& sink) {
  const auto refuse = [&](const std::string& reason) {
    LogStream.Log(
        FWStringUtils::Printf("can't read file: %s (%s)", FWStringUtils::Escape(path).c_str(),
                              FWStringUtils::Escape(reason).c_str()),
        GetPrefix());
    return false;
  };
  if (plan.error != 0)
    LogStream.Log(
        FWStringUtils::Printf("can't stat file: %s (%s)", FWStringUtils::Escape(path).c_str(),
                              GetErrorMessage(plan.error).c_str()),
        GetPrefix());
  if (plan.pathNotRegular) refuse("not a regular file");
  if (plan.step == ReadPlan::NoFile) {
    Unfollow();
    readPosition = 0;
    lastSentCR = false;
    return false;
  }

  // The file at the path to be followed is opened and checked first: one
  // that may not be read changes nothing.
  // Non-blocking, so that a FIFO put in place since the lookup cannot hold
  // the open; what was opened is then checked through its descriptor.
  Descriptor opened(-1);
  if (plan.follow && shared == nullptr) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0) return refuse(GetErrorMessage(errno));
    const std::string refusal = WhyNotTheListedFile(file.Get(), realPath, Port().GetDocumentRoot());
    if (!refusal.empty()) return refuse(refusal);
    struct stat status;
    // Replaced again since the lookup: the next check looks anew.
    if (fstat(file.Get(), &status) != 0 || FileId{status.st_dev, status.st_ino} != plan.id)
      return false;
    opened.Reset(file.Release());
  }

  const TailPass::Range& range = plan.range;
  bool read = false;
  const auto readRange = [&](int fd) {
    if (shared != nullptr) {
      readPosition = shared->position;
      lastSentCR = shared->lastSentCR;
    } else {
      readPosition = range.start + ReadRange(fd, range, sink);
    }
    read = true;
  };
  if (plan.source == ReadPlan::Held && plan.step == ReadPlan::ReadRange && held)
    readRange(held->Descriptor());
  if (plan.release) {
    if (plan.skipped > 0)
      LogStream.Log(FWStringUtils::Printf("%lld bytes of %s were rotated away before they could "
                                          "be read",
                                          static_cast<long long>(plan.skipped),
                                          FWStringUtils::Escape(path).c_str()),
                    GetPrefix());
    Unfollow();
    readPosition = 0;
    lastSentCR = false;
  }
  if (plan.follow) {
    if (shared != nullptr) {
      held = Port().GetHeldFiles().Find(plan.id);
    } else {
      int error = 0;
      held = Port().GetHeldFiles().Hold(opened.Get(), plan.id, error);
      if (!held && !holdFailureLogged) {
        // Read by its name alone: a rotated file is no longer read to its end.
        LogStream.Log(FWStringUtils::Printf("can't keep %s open (%s); following it by its name",
                                            FWStringUtils::Escape(path).c_str(),
                                            GetErrorMessage(error).c_str()),
                      GetPrefix());
        holdFailureLogged = true;
      }
    }
    followKnown = true;
    followedId = plan.id;
    rotating = false;
  }
  if (plan.rotating && !rotating) rotatedAt = std::chrono::steady_clock::now();
  rotating = plan.rotating;

  switch (plan.step) {
    case ReadPlan::Empty:
      readPosition = 0;
      lastSentCR = false;
      return false;
    case ReadPlan::MarkEnd:
      readPosition = range.end;
      return false;
    case ReadPlan::ReadRange:
      if (plan.source == ReadPlan::Held) return read;
      break;
    default:
      return false;
  }
  if (shared != nullptr || opened.Get() >= 0) {
    readRange(opened.Get());
    return true;
  }
  // Followed by its name alone (no descriptor could be held).
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.Get() < 0) return refuse(GetErrorMessage(errno));
  const std::string refusal = WhyNotTheListedFile(file.Get(), realPath, Port().GetDocumentRoot());
  if (!refusal.empty()) return refuse(refusal);
  readRange(file.Get());
  return true;
}

int64_t MonitoringSession::ReadRange(int fd, const TailPass::Range& range, const TailSink& sink) {
  lastSentCR = range.lastSentCR;
  // Read and converted a chunk at a time, and the chunk's text compressed
  // while it is in the cache; chunks of whole pieces keep the pieces where
  // a single read puts them.
  thread_local std::vector<char> chunk(ReadChunk);
  thread_local std::string block;
  const int64_t wanted = range.end - range.start;
  int64_t got = 0;
  while (got < wanted) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(ReadChunk, wanted - got));
    size_t filled = 0;
    while (filled < want) {
      const ssize_t n = pread(fd, chunk.data() + filled, want - filled,
                              static_cast<off_t>(range.start + got + static_cast<int64_t>(filled)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    const std::string_view raw(chunk.data(), filled);
    if (sink.frame != nullptr) {
      block.clear();
      TailText::Append(raw, lastSentCR, block);
      sink.frame->Add(block);
    } else if (sink.text != nullptr) {
      TailText::Append(raw, lastSentCR, *sink.text);
    }
    got += static_cast<int64_t>(filled);
    if (filled < want) break;  // the file ends sooner than its size said
  }
  return got;
}

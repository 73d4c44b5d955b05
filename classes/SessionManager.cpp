#include "SessionManager.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWCounter.h"
#include "FWFile.h"
#include "FWFileVersion.h"
#include "FWHelper.h"
#include "FWIniParser.h"
#include "FWLogStream.h"
#include "FWMIMEParser.h"
#include "FWSocket.h"
#include "FWStringUtils.h"
#include "FWThread.h"
#include "MonitoringPort.h"
#include "ProxyPort.h"
#include "ProxySession.h"

volatile sig_atomic_t loop_terminated = 0;

namespace {

const std::string RuleLine(60, '-');
// One select() waits at most this long, so ticks and the worker-thread
// check happen at least twice a second.
const long SelectTimeoutMicroseconds = 500000;
// A pass without any port sleeps this long instead.
const unsigned long IdleSleepMilliseconds = 500;
// The pool holds (SessionNumberBudget - ports) / 2 numbers, so that two
// sockets per session, one per port and the three standard descriptors fit
// the 1024 of a select() set; the log file and the ports' one reserve
// descriptor fit in what a monitoring session, which holds one socket,
// leaves of its two.
const uint32_t SessionNumberBudget = 1021;
// While a connection waits, the sessions yet to log in may hold this share
// (in percent) of the sessions it competes for before the one that has
// waited longest makes room.
const size_t UnauthenticatedSharePercent = 50;
// ... once it has waited this long: ample for a prompt client to log in.
const std::chrono::seconds EvictionMinimumWait(2);
// ThreadStop gives the worker this many checks, this far apart, before it
// kills it: about five seconds.
const int ThreadStopChecks = 10;
const unsigned long ThreadStopInterval = 500;

// Only descriptors the set can hold are looked up in it.
bool IsInSet(int descriptor, const fd_set& set) {
  return FitsSelectSet(descriptor) && FD_ISSET(descriptor, &set);
}

// Whether the port holds fewer sessions than its own limit, if it has one.
bool BelowPortLimit(const ProxyPort* port) {
  const FWVariable<int> limit = port->GetOutgoingConnectionCount();
  return limit.IsNull() || port->GetSessions().size() < static_cast<unsigned>(limit.GetValue());
}

long long Seconds(std::chrono::steady_clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

SessionManager::~SessionManager() {
  delete thread;
  thread = nullptr;
  Exit();
  std::for_each(Ports.begin(), Ports.end(), Deleter());
  Ports.clear();
}

SessionManager* SessionManager::New() const {
  return new SessionManager;
}

SessionManager* SessionManager::Clone() const {
  return new SessionManager(*this);
}

SessionManager* SessionManager::Assign(const FWObject* o) {
  const SessionManager* typed = Cast(o);
  if (typed == nullptr) FW_THROW(BadCast, "SessionManager");
  *this = *typed;
  return this;
}

bool SessionManager::IsEqual(const FWObject* o) const {
  const SessionManager* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const SessionManager* SessionManager::Cast(const FWObject* o) const {
  return dynamic_cast<const SessionManager*>(o);
}

SessionManager* SessionManager::Cast(FWObject* o) const {
  return dynamic_cast<SessionManager*>(o);
}

void SessionManager::Clear() {
  FWObject::Clear();
  std::for_each(Ports.begin(), Ports.end(), Deleter());
  Ports.clear();
}

const FWClass* SessionManager::GetClass() const {
  if (cachedClass == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass("SessionManager");
    FW_ASSERT(Class);
    cachedClass = Class;
  }
  return cachedClass;
}

void SessionManager::Validate(FWNotificationList& list) const {
  FWObject::Validate(list);
  for (const ProxyPort* port : Ports) port->Validate(list);
}

void SessionManager::Init() {
  if (running) return;
  FW_ASSERT(product != nullptr);
  running = true;

  if (!MaxLogFileDays.IsNull()) LogStream.SetMaxDays(MaxLogFileDays.GetValue());
  if (!MaxLogFileSize.IsNull()) LogStream.SetMaxSize(MaxLogFileSize.GetValue());
  LogStream.Release();

  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  LogStream.Log(RuleLine);
  LogStream.Log(FWStringUtils::Printf("%s starting ...", product->FullName.c_str()));
  LogStream.Log(RuleLine);
  LogStream.Log("Version Build Date: " + utils.Time2Str(product->BuildTime, "%b %d, %Y", false));
  LogStream.Log("Current Date: " + FWMIMEParser::MIMETime());
  LogStream.Log("OS version: " + product->OSVersion);
  LogStream.Log(FWStringUtils::Printf("Physical Memory: %dMB", product->PhysicalMemory));
  LogStream.Log("Directory for temporary files: " + FWFileName::GetTmpDirectory());
  LogStream.Log("Configuration:");
  {
    FWIniParser parser("1.0");
    std::string text;
    parser.GenerateFromObject(*this, text, false);
    LogStream.Log(text, "    ");
  }

  usedSessionNumbers.clear();
  freeSessionNumbers.clear();
  const uint32_t portCount = static_cast<uint32_t>(Ports.size());
  // More ports than the budget would wrap the subtraction into a pool of
  // two thousand million numbers; such a configuration gets none.
  const uint32_t k = portCount < SessionNumberBudget ? (SessionNumberBudget - portCount) / 2 : 0;
  for (uint32_t n = 0; n < k; ++n) freeSessionNumbers.insert(n);

  for (ProxyPort* port : Ports) {
    port->SetProduct(*product);
    port->Open();
  }
  LoadStatisticsFile();
  ThreadStart();
}

void SessionManager::Exit() {
  if (!running) return;
  running = false;
  LogStream.Log(FWStringUtils::Printf("%s shutting down", product->FullName.c_str()));
  SaveStatisticsFile(0);
  ThreadStop();
  try {
    for (ProxyPort* port : Ports) port->Close();
  } catch (...) {
    LogStream.Log(FWNotification("Shutdown incomplete", 0, FWNWarning));
  }
}

void SessionManager::NotificationReceive(const FWNotification& notification, FWPublisher*) {
  if (notification.GetType() == FWNThreadEvent) {
    if (notification.GetCode() != FWThread::EventBody) return;
    // The prefix is shared with the main thread, which reads it under the
    // same lock.
    thread->Lock();
    threadPrefix = "Update check: ";
    thread->Unlock();
    if (!product->CheckForUpdates("", "")) return;
    threadText = product->UpdateResult;
    thread->Suspend();
    return;
  }
  threadText = notification.GetText();
  thread->Suspend();
}

void SessionManager::ThreadStart() {
  if (thread != nullptr) {
    LogStream.Log(FWMOperationFailed("start thread", "thread is still running").GetText(),
                  ThreadPrefix());
    return;
  }
  threadPrefix.clear();
  thread = new FWThread;
  thread->Attach(this);
  thread->Run();
}

void SessionManager::ThreadCheck() {
  if (thread == nullptr) return;
  if (thread->IsSuspended()) {
    // The update service's answer is text from outside.
    LogStream.Log(FWStringUtils::Escape(threadText), threadPrefix);
    threadText.clear();
    thread->Resume();
  }
  if (thread->IsFinished()) {
    delete thread;
    thread = nullptr;
  }
}

void SessionManager::ThreadStop() {
  for (int check = 0; check < ThreadStopChecks; ++check) {
    ThreadCheck();
    if (thread == nullptr) return;
    FWThread::Sleep(ThreadStopInterval);
  }
  LogStream.Log("killing thread", ThreadPrefix());
  delete thread;
  thread = nullptr;
}

std::string SessionManager::ThreadPrefix() const {
  if (thread == nullptr) return threadPrefix;
  thread->Lock();
  std::string prefix = threadPrefix;
  thread->Unlock();
  return prefix;
}

void SessionManager::Select() {
  fd_set readSet, writeSet, exceptSet;
  FD_ZERO(&readSet);
  FD_ZERO(&writeSet);
  FD_ZERO(&exceptSet);
  int highest = -1;
  timeval timeout;
  timeout.tv_sec = 0;
  timeout.tv_usec = SelectTimeoutMicroseconds;

  Clock::time_point due = ProxySession::Never();
  RemoveAndArm(readSet, writeSet, highest, due);
  Counter.Set("InternalSessionManagerIdle", usedSessionNumbers.empty() ? 1 : 0);
  // A session holding input that is due (or soon) shortens the wait.
  const Clock::time_point armed = Clock::now();
  if (due <= armed) {
    timeout.tv_usec = 0;
  } else if (due - armed < std::chrono::microseconds(SelectTimeoutMicroseconds)) {
    timeout.tv_usec =
        static_cast<long>(std::chrono::ceil<std::chrono::microseconds>(due - armed).count());
  }

  int ready = 0;
  if (Ports.empty()) {
    FWThread::Sleep(IdleSleepMilliseconds);
  } else {
    ready = select(highest + 1, &readSet, &writeSet, &exceptSet, &timeout);
    if (ready == -1) {
      if (errno != EINTR)
        FW_THROW(SocketError, "select", FWSocketManager::GetInstance().SocketError());
      ready = 0;
    }
  }

  if (thread != nullptr) ThreadCheck();

  const time_t now = time(nullptr);
  const bool tick = now != lastSecond;
  if (tick) lastSecond = now;

  ServeSessions(readSet, writeSet, ready, tick);
  AcceptConnections(readSet, ready);
}

void SessionManager::Unauthenticated::Add(ProxySession* session) {
  ++count;
  if (oldest == nullptr || session->GetOpenedAt() < oldest->GetOpenedAt()) oldest = session;
}

void SessionManager::RemoveAndArm(fd_set& readSet, fd_set& writeSet, int& highest,
                                  Clock::time_point& due) {
  unauthenticated = Unauthenticated();
  unauthenticatedByPort.assign(Ports.size(), Unauthenticated());
  size_t index = 0;
  for (ProxyPort* port : Ports) {
    std::list<ProxySession*>& sessions = port->GetSessions();
    for (auto it = sessions.begin(); it != sessions.end();) {
      ProxySession* session = *it;
      if (!session->IsOpen()) {
        const uint32_t number = static_cast<uint32_t>(session->GetNumber());
        freeSessionNumbers.insert(number);
        usedSessionNumbers.erase(number);
        delete session;
        it = sessions.erase(it);
        continue;
      }
      ArmSession(session, readSet, writeSet, highest);
      if (session->IsOpen() && session->IsAwaitingLogin()) {
        unauthenticated.Add(session);
        unauthenticatedByPort[index].Add(session);
      }
      due = std::min(due, session->HeldInputDue());
      ++it;
    }
    ++index;
  }
  // A listening socket is watched while a connection could be accepted, or
  // could push out a session that has yet to log in.
  const Clock::time_point now = Clock::now();
  index = 0;
  for (ProxyPort* port : Ports) {
    const int listenSocket = port->GetListenSocket();
    const bool accepting = !freeSessionNumbers.empty() && BelowPortLimit(port);
    if (listenSocket != 0 && FitsSelectSet(listenSocket) &&
        (accepting || Evictable(index, port, now) != nullptr)) {
      FD_SET(listenSocket, &readSet);
      highest = std::max(highest, listenSocket);
    }
    Counter.Set(port->GetName() + "_Active", static_cast<unsigned>(port->GetSessions().size()));
    ++index;
  }
}

// A port at its own limit competes with its own sessions only; otherwise a
// new connection competes for the pool.
ProxySession* SessionManager::Evictable(size_t index, ProxyPort* port,
                                        Clock::time_point now) const {
  const bool portFull = !BelowPortLimit(port);
  const Unauthenticated& group = portFull ? unauthenticatedByPort[index] : unauthenticated;
  const size_t capacity = portFull
                              ? static_cast<unsigned>(port->GetOutgoingConnectionCount().GetValue())
                              : freeSessionNumbers.size() + usedSessionNumbers.size();
  ProxySession* oldest = group.oldest;
  if (oldest == nullptr || group.count * 100 < capacity * UnauthenticatedSharePercent)
    return nullptr;
  // Served since it was counted: logged in or gone, it is not pushed out.
  if (!oldest->IsOpen() || !oldest->IsAwaitingLogin()) return nullptr;
  if (now - oldest->GetOpenedAt() < EvictionMinimumWait) return nullptr;
  return oldest;
}

void SessionManager::ArmSession(ProxySession* session, fd_set& readSet, fd_set& writeSet,
                                int& highest) {
  const int client = session->GetClientSocket();
  const int server = session->GetServerSocket();
  // The sets are never written beyond their capacity, so such a session is
  // refused; before either side is armed, so that no socket it closes is
  // left in a set.
  for (const int socket : {client, server}) {
    if (FitsSelectSet(socket)) continue;
    LogStream.Log(SelectCapacityExceeded(socket) + " - closing session", session->GetPrefix());
    session->Close();
    return;
  }
  const auto arm = [&](int socket, bool wantRead, bool wantWrite) {
    if (socket == 0) return;
    if (wantRead) FD_SET(socket, &readSet);
    if (wantWrite) FD_SET(socket, &writeSet);
    highest = std::max(highest, socket);
  };
  if (client != 0)
    arm(client, session->ReadyToReceiveIncoming(), session->PendingClientOutput() != 0);
  if (server != 0)
    arm(server, session->ReadyToReceiveOutgoing(), session->PendingServerOutput() != 0);
}

void SessionManager::ServeSessions(const fd_set& readSet, const fd_set& writeSet, int& ready,
                                   bool tick) {
  const Clock::time_point now = Clock::now();
  for (ProxyPort* port : Ports) {
    // Each counter is looked up by its first transfer of the pass, not by
    // every transfer.
    const std::string name = port->GetName();
    struct Transfers {
      const char* suffix;
      uint32_t* slot;
    } receiveIncoming{"_ReceiveIncoming", nullptr}, sendIncoming{"_SendIncoming", nullptr},
        receiveOutgoing{"_ReceiveOutgoing", nullptr}, sendOutgoing{"_SendOutgoing", nullptr};
    const auto count = [&name](Transfers& counter, int moved) {
      if (counter.slot == nullptr) counter.slot = &Counter.Slot(name + counter.suffix);
      FWCounter::Add(*counter.slot, static_cast<unsigned>(moved));
    };
    if (tick) port->BeginTick();
    for (ProxySession* session : port->GetSessions()) {
      try {
        bool received = false;
        if (ready > 0) {
          int socket = session->GetClientSocket();
          if (socket != 0) {
            if (IsInSet(socket, readSet)) {
              count(receiveIncoming, session->ReceiveIncoming());
              received = true;
              --ready;
            }
            socket = session->GetClientSocket();
            if (socket != 0 && IsInSet(socket, writeSet)) {
              count(sendIncoming, session->SendIncoming());
              --ready;
            }
          }
          socket = session->GetServerSocket();
          if (socket != 0) {
            if (IsInSet(socket, readSet)) {
              count(receiveOutgoing, session->ReceiveOutgoing());
              --ready;
            }
            socket = session->GetServerSocket();
            if (socket != 0 && IsInSet(socket, writeSet)) {
              count(sendOutgoing, session->SendOutgoing());
              --ready;
            }
          }
          session->CheckFinished();
        }
        // Input held back from an earlier pass, once due: one share a pass.
        if (!received && session->IsOpen() && session->HeldInputDue() <= now)
          session->ResumeIncoming();
        if (tick) session->CheckActive();
      } catch (const FWException& e) {
        LogStream.Log(FWStringUtils::Escape(e.GetText()), session->GetPrefix());
        session->Close();
      }
    }
    if (tick) port->EndTick();
  }
}

void SessionManager::AcceptConnections(const fd_set& readSet, int& ready) {
  if (Ports.empty() || ready <= 0) return;
  const uint32_t portCount = static_cast<uint32_t>(Ports.size());
  acceptRotation = (acceptRotation + 1) % portCount;
  const std::vector<ProxyPort*> ports(Ports.begin(), Ports.end());
  const Clock::time_point now = Clock::now();
  // From the port at the rotation on, round to the one before it.
  for (uint32_t turn = 0; turn < portCount; ++turn) {
    if (ready <= 0) break;
    const size_t index = (acceptRotation + turn) % portCount;
    ProxyPort* port = ports[index];
    const int listenSocket = port->GetListenSocket();
    if (listenSocket == 0 || !IsInSet(listenSocket, readSet)) continue;
    --ready;
    // A connection waits: an unauthenticated session that has had its
    // time makes room, so idle connections cannot hold the pool.
    if (ProxySession* evicted = Evictable(index, port, now)) {
      LogStream.Log(FWStringUtils::Printf(
                        "not logged in after %lld s while connections wait - closing session",
                        Seconds(now - evicted->GetOpenedAt())),
                    evicted->GetPrefix());
      evicted->Close();
    }
    if (freeSessionNumbers.empty() || !BelowPortLimit(port)) continue;
    const bool monitoring = dynamic_cast<MonitoringPort*>(port) != nullptr;
    const uint32_t number = monitoring ? *freeSessionNumbers.rbegin() : *freeSessionNumbers.begin();
    usedSessionNumbers.insert(number);
    freeSessionNumbers.erase(number);
    port->SessionOpen(static_cast<int>(number));
  }
}

SessionManager& SessionManager::operator=(const SessionManager& o) {
  if (this != &o) {
    Copy(o);
    FWObject::operator=(o);
  }
  return *this;
}

bool SessionManager::operator==(const SessionManager& o) const {
  const auto portEqual = [](const ProxyPort* a, const ProxyPort* b) { return a->IsEqual(b); };
  return FWObject::operator==(o) && MaxLogFileDays == o.MaxLogFileDays &&
         MaxLogFileSize == o.MaxLogFileSize && Ports.size() == o.Ports.size() &&
         std::equal(Ports.begin(), Ports.end(), o.Ports.begin(), portEqual);
}

// The session-number pool, the rotation, the clock and the thread texts are
// run-time state and stay as they are. The receiver's worker thread object,
// if any, stays owned by it: forgetting it would leak a live thread.
void SessionManager::Copy(const SessionManager& o) {
  if (this == &o) return;
  FWObject::Copy(o);
  MaxLogFileDays = o.MaxLogFileDays;
  MaxLogFileSize = o.MaxLogFileSize;
  std::for_each(Ports.begin(), Ports.end(), Deleter());
  Ports.clear();
  std::copy(o.Ports.begin(), o.Ports.end(), CloneInserter(Ports, Ports.end()));
  running = false;
}

void SessionManager::Initialize() {
  MaxLogFileDays = 1;
  running = false;
  thread = nullptr;
}

bool SessionManager::IsAddressInUse(const ProxyPort* port) const {
  if (port == nullptr) return false;
  const FWString server = port->GetIncomingServer();
  const FWString number = port->GetIncomingPort();
  return std::any_of(Ports.begin(), Ports.end(), [&](const ProxyPort* other) {
    if (other == port || other->GetIncomingPort() != number) return false;
    const FWString otherServer = other->GetIncomingServer();
    return otherServer == server || otherServer.empty() || server.empty();
  });
}

bool SessionManager::IsPortNameUnique(const ProxyPort* port) const {
  if (port == nullptr) return false;
  const FWString name = port->GetName();
  return std::count_if(Ports.begin(), Ports.end(),
                       [&](const ProxyPort* other) { return other->GetName() == name; }) == 1;
}

void SessionManager::LoadStatisticsFile() {}

void SessionManager::SaveStatisticsFile(unsigned) {}

#include "SessionManager.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWCounter.h"
#include "FWFile.h"
#include "FWHelper.h"
#include "FWIniParser.h"
#include "FWLogStream.h"
#include "FWMIMEParser.h"
#include "FWSocket.h"
#include "FWStringUtils.h"
#include "FWThread.h"
#include "MonitoringPort.h"
#include "OEMText.h"
#include "ProxyPort.h"
#include "ProxySession.h"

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
// ThreadStop gives the worker this many checks, this far apart, before it
// kills it: about five seconds.
const int ThreadStopChecks = 10;
const unsigned long ThreadStopInterval = 500;

// Only descriptors the set can hold are looked up in it.
bool IsInSet(int descriptor, const fd_set& set) {
  return FitsSelectSet(descriptor) && FD_ISSET(descriptor, &set);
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
  running = true;

  if (!MaxLogFileDays.IsNull()) LogStream.SetMaxDays(MaxLogFileDays.GetValue());
  if (!MaxLogFileSize.IsNull()) LogStream.SetMaxSize(MaxLogFileSize.GetValue());
  LogStream.Release();

  const OEMText& product = OEMText::GetInstance();
  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  LogStream.Log(RuleLine);
  LogStream.Log(FWStringUtils::Printf("%s starting ...", product.FullName.c_str()));
  LogStream.Log(RuleLine);
  LogStream.Log("Version Build Date: " + utils.Time2Str(product.BuildTime, "%b %d, %Y", false));
  LogStream.Log("Current Date: " + FWMIMEParser::MIMETime());
  LogStream.Log("OS version: " + product.OSVersion);
  LogStream.Log(FWStringUtils::Printf("Physical Memory: %dMB", product.PhysicalMemory));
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

  for (ProxyPort* port : Ports) port->Open();
  LoadStatisticsFile();
  ThreadStart();
}

void SessionManager::Exit() {
  if (!running) return;
  running = false;
  LogStream.Log(FWStringUtils::Printf("%s shutting down", OEMText::GetInstance().FullName.c_str()));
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
    OEMText& product = OEMText::GetInstance();
    if (!product.CheckForUpdates("", "")) return;
    threadText = product.UpdateResult;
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
    LogStream.Log(threadText, threadPrefix);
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

  RemoveAndArm(readSet, writeSet, highest);
  Counter.Set("InternalSessionManagerIdle", usedSessionNumbers.empty() ? 1 : 0);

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

void SessionManager::RemoveAndArm(fd_set& readSet, fd_set& writeSet, int& highest) {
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
      ++it;
    }
    const FWVariable<int> limit = port->GetOutgoingConnectionCount();
    const int listenSocket = port->GetListenSocket();
    if (!freeSessionNumbers.empty() && listenSocket != 0 && FitsSelectSet(listenSocket) &&
        (limit.IsNull() || sessions.size() < static_cast<unsigned>(limit.GetValue()))) {
      FD_SET(listenSocket, &readSet);
      highest = std::max(highest, listenSocket);
    }
    Counter.Set(port->GetName() + "_Active", static_cast<unsigned>(sessions.size()));
  }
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
    arm(client, session->ReadyToReceiveIncoming(), !session->GetClientOutput().empty());
  if (server != 0)
    arm(server, session->ReadyToReceiveOutgoing(), !session->GetServerOutput().empty());
}

void SessionManager::ServeSessions(const fd_set& readSet, const fd_set& writeSet, int& ready,
                                   bool tick) {
  for (ProxyPort* port : Ports) {
    const std::string name = port->GetName();
    if (tick) port->BeginTick();
    for (ProxySession* session : port->GetSessions()) {
      try {
        if (ready > 0) {
          int socket = session->GetClientSocket();
          if (socket != 0) {
            if (IsInSet(socket, readSet)) {
              Counter.Increment(name + "_ReceiveIncoming", session->ReceiveIncoming());
              --ready;
            }
            socket = session->GetClientSocket();
            if (socket != 0 && IsInSet(socket, writeSet)) {
              Counter.Increment(name + "_SendIncoming", session->SendIncoming());
              --ready;
            }
          }
          socket = session->GetServerSocket();
          if (socket != 0) {
            if (IsInSet(socket, readSet)) {
              Counter.Increment(name + "_ReceiveOutgoing", session->ReceiveOutgoing());
              --ready;
            }
            socket = session->GetServerSocket();
            if (socket != 0 && IsInSet(socket, writeSet)) {
              Counter.Increment(name + "_SendOutgoing", session->SendOutgoing());
              --ready;
            }
          }
          session->CheckFinished();
        }
        if (tick) session->CheckActive();
      } catch (const FWException& e) {
        LogStream.Log(e.GetText(), session->GetPrefix());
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
  std::vector<ProxyPort*> order(Ports.begin(), Ports.end());
  std::rotate(order.begin(), order.begin() + acceptRotation, order.end());
  for (ProxyPort* port : order) {
    if (ready <= 0) break;
    const int listenSocket = port->GetListenSocket();
    if (freeSessionNumbers.empty() || listenSocket == 0 || !IsInSet(listenSocket, readSet))
      continue;
    const bool monitoring = dynamic_cast<MonitoringPort*>(port) != nullptr;
    const uint32_t number = monitoring ? *freeSessionNumbers.rbegin() : *freeSessionNumbers.begin();
    usedSessionNumbers.insert(number);
    freeSessionNumbers.erase(number);
    port->SessionOpen(static_cast<int>(number));
    --ready;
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

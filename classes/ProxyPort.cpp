#include "ProxyPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWFileVersion.h"
#include "FWHelper.h"
#include "FWLogStream.h"
#include "FWSocket.h"
#include "FWStringUtils.h"
#include "ProxySession.h"

namespace {

// Backlog used when the configuration leaves the connection count unset.
const int DefaultBacklog = 5;

void CloseSocket(int& socket) {
  if (socket == 0) return;
  FWSocketManager::GetInstance().CloseSocket(socket);
  socket = 0;
}

// One descriptor in reserve for the whole process while any port is open,
// given up only to take a connection that could not be accepted for want of
// descriptors. One for all ports rather than one each: the pool's size
// counts one descriptor per port, so only then do the ports and the pool's
// sessions fit the select() set.
class DescriptorReserve {
 public:
  static DescriptorReserve& Instance() {
    static DescriptorReserve reserve;
    return reserve;
  }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // A port that opens joins, one that closes leaves; held while any has joined.
  void Join(bool& joined) {
    if (joined) return;
    joined = true;
    if (ports++ == 0) Take();
  }
  void Leave(bool& joined) {
    if (!joined) return;
    joined = false;
    if (--ports == 0) GiveUp();
  }
  void GiveUp() {
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
  }
  void Take() {
    if (descriptor < 0) descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

 private:
  // Nothing to do when the process ends: the last port that closes gives
  // the descriptor back, and a port closed late in the exit still finds it.
  DescriptorReserve() = default;
  ~DescriptorReserve() = default;

  int descriptor = -1;
  unsigned ports = 0;
};

}  // namespace

ProxyPort::~ProxyPort() {
  ProxyPort::Close();
}

ProxyPort* ProxyPort::New() const {
  FW_THROW(Internal);
}

ProxyPort* ProxyPort::Clone() const {
  FW_THROW(Internal);
}

ProxyPort* ProxyPort::Assign(const FWObject* o) {
  const ProxyPort* typed = Cast(o);
  if (typed == nullptr) FW_THROW(BadCast, "ProxyPort");
  *this = *typed;
  return this;
}

bool ProxyPort::IsEqual(const FWObject* o) const {
  const ProxyPort* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const ProxyPort* ProxyPort::Cast(const FWObject* o) const {
  return dynamic_cast<const ProxyPort*>(o);
}

ProxyPort* ProxyPort::Cast(FWObject* o) const {
  return dynamic_cast<ProxyPort*>(o);
}

void ProxyPort::Clear() {
  FWObject::Clear();
}

const FWClass* ProxyPort::GetClass() const {
  if (cachedClass == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass("ProxyPort");
    FW_ASSERT(Class);
    cachedClass = Class;
  }
  return cachedClass;
}

void ProxyPort::Validate(FWNotificationList& list) const {
  FWObject::Validate(list);
  if (IncomingPort.empty()) list.push_back(FWMValueRequired("Port"));
}

void ProxyPort::Close() {
  CloseSocket(listenSocket);
  DescriptorReserve::Instance().Leave(holdsReserve);
  // Each session's destructor closes its own sockets.
  std::for_each(sessions.begin(), sessions.end(), Deleter());
  sessions.clear();
}

void ProxyPort::Open() {
  FW_ASSERT(product != nullptr);
  const std::string description =
      (IncomingServer.empty() ? std::string("<all interfaces>") : std::string(IncomingServer)) +
      ":" + IncomingPort;
  if (IncomingConnectionCount.IsNull()) IncomingConnectionCount = DefaultBacklog;
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  try {
    sockaddr_in address;
    sockets.AddressCreate(address, IncomingServer, IncomingPort, "tcp");
    listenSocket = sockets.CreateSocket("tcp");
    // The select loop could never watch it, so the port would never accept.
    if (!FitsSelectSet(listenSocket))
      FW_THROW(SocketError, "listen", SelectCapacityExceeded(listenSocket));
    sockets.SetBlocking(listenSocket, true);
    sockets.Bind(listenSocket, address);
    sockets.Listen(listenSocket, static_cast<unsigned>(IncomingConnectionCount.GetValue()));
    DescriptorReserve::Instance().Join(holdsReserve);
    LogStream.Log(product->FullName + " listening on " + description);
  } catch (const FWESocketError&) {
    Close();
    throw;
  }
}

ProxySession* ProxyPort::SessionOpen(int number) {
  ProxySession* session = SessionCreate(number);
  // A null session in the list would bring the select loop down later.
  FW_ASSERT(session);
  sessions.push_back(session);
  try {
    session->Open(listenSocket);
  } catch (const FWException& e) {
    session->Close();
    if (!RefuseForWantOfDescriptors() || refusedForDescriptors == 1)
      LogStream.Log(FWStringUtils::Escape(e.GetText()) + " - closing session",
                    session->GetPrefix());
    return nullptr;
  }
  if (refusedForDescriptors > 0) {
    LogStream.Log(FWStringUtils::Printf(
        "accepting again; %u connections were refused for want of descriptors",
        refusedForDescriptors));
    refusedForDescriptors = 0;
  }
  return session;
}

// Out of descriptors, accept() fails and leaves the connection queued, so the
// listening socket stays readable and every pass would fail again at once.
// The process's reserve descriptor is given up to take that connection,
// which is closed at once (the client sees its connection end), and then
// taken back.
bool ProxyPort::RefuseForWantOfDescriptors() {
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    close(probe);
    return false;
  }
  if (errno != EMFILE && errno != ENFILE) return false;
  DescriptorReserve& reserve = DescriptorReserve::Instance();
  reserve.GiveUp();
  // The listening socket blocks; take only a connection that is there.
  pollfd pending{listenSocket, POLLIN, 0};
  if (poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0) {
    const int excess = accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (excess >= 0) close(excess);
  }
  reserve.Take();
  ++refusedForDescriptors;
  return true;
}

void ProxyPort::UpdateAddressLists() {}

ProxyPort& ProxyPort::operator=(const ProxyPort& o) {
  if (this != &o) {
    Copy(o);
    FWObject::operator=(o);
  }
  return *this;
}

bool ProxyPort::operator==(const ProxyPort& o) const {
  return FWObject::operator==(o) && IncomingConnectionCount == o.IncomingConnectionCount &&
         IncomingPort == o.IncomingPort && IncomingServer == o.IncomingServer &&
         IncomingTimeout == o.IncomingTimeout && KeepAliveTimeout == o.KeepAliveTimeout &&
         Name == o.Name && OutgoingConnectionCount == o.OutgoingConnectionCount &&
         OutgoingPort == o.OutgoingPort && OutgoingServer == o.OutgoingServer &&
         OutgoingTimeout == o.OutgoingTimeout;
}

// The receiver ends closed: an open listening socket is closed rather than
// forgotten. Sessions are not copied.
void ProxyPort::Copy(const ProxyPort& o) {
  if (this == &o) return;
  FWObject::Copy(o);
  IncomingConnectionCount = o.IncomingConnectionCount;
  IncomingPort = o.IncomingPort;
  IncomingServer = o.IncomingServer;
  IncomingTimeout = o.IncomingTimeout;
  KeepAliveTimeout = o.KeepAliveTimeout;
  Name = o.Name;
  OutgoingConnectionCount = o.OutgoingConnectionCount;
  OutgoingPort = o.OutgoingPort;
  OutgoingServer = o.OutgoingServer;
  OutgoingTimeout = o.OutgoingTimeout;
  CloseSocket(listenSocket);
  DescriptorReserve::Instance().Leave(holdsReserve);
}

void ProxyPort::Initialize() {
  IncomingConnectionCount = 20;
  KeepAliveTimeout = 40;
  OutgoingConnectionCount = 1000;
  listenSocket = 0;
}

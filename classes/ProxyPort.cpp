#include "ProxyPort.h"

#include <unistd.h>

#include "FWApplication.h"
#include "FWClass.h"

namespace {

void CloseSocket(int& socket) {
  if (socket == 0) return;
  ::close(socket);
  socket = 0;
}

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

// Sessions are deleted by the session layer's Close, which knows them.
void ProxyPort::Close() {
  CloseSocket(listenSocket);
}

void ProxyPort::Open() {
  // Listening arrives with the socket layer.
  FW_THROW(Internal);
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
}

void ProxyPort::Initialize() {
  IncomingConnectionCount = 20;
  KeepAliveTimeout = 40;
  OutgoingConnectionCount = 1000;
  listenSocket = 0;
}

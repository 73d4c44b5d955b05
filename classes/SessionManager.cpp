#include "SessionManager.h"

#include <algorithm>
#include <iterator>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWHelper.h"
#include "ProxyPort.h"

SessionManager::~SessionManager() {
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

void SessionManager::Exit() {
  // The daemon core adds the shutdown sequence here.
  running = false;
}

void SessionManager::Init() {
  // The daemon core adds the start-up sequence here.
  running = true;
}

void SessionManager::Select() {
  // The daemon core adds the select loop here.
}

void SessionManager::NotificationReceive(const FWNotification&, FWPublisher*) {
  // The daemon core adds the worker-thread protocol here.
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

#include "MonitoringPort.h"

#include <dirent.h>

#include <cerrno>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWLogStream.h"
#include "FWStringUtils.h"

MonitoringPort* MonitoringPort::New() const {
  return new MonitoringPort;
}

MonitoringPort* MonitoringPort::Clone() const {
  return new MonitoringPort(*this);
}

MonitoringPort* MonitoringPort::Assign(const FWObject* o) {
  const MonitoringPort* typed = Cast(o);
  // The cast gives null both for a null pointer and for an object of another class, so either one
  // throws BadCast.
  if (typed == nullptr) FW_THROW(BadCast, "MonitoringPort");
  *this = *typed;
  return this;
}

bool MonitoringPort::IsEqual(const FWObject* o) const {
  const MonitoringPort* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const MonitoringPort* MonitoringPort::Cast(const FWObject* o) const {
  return dynamic_cast<const MonitoringPort*>(o);
}

MonitoringPort* MonitoringPort::Cast(FWObject* o) const {
  return dynamic_cast<MonitoringPort*>(o);
}

void MonitoringPort::Clear() {
  ProxyPort::Clear();
}

const FWClass* MonitoringPort::GetClass() const {
  if (cachedClass == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass("MonitoringPort");
    FW_ASSERT(Class);
    cachedClass = Class;
  }
  return cachedClass;
}

void MonitoringPort::Validate(FWNotificationList& list) const {
  ProxyPort::Validate(list);
  if (DocumentRoot.empty()) list.push_back(FWMValueRequired("Log File Path"));
  if (SearchPattern.empty()) list.push_back(FWMValueRequired("Log File Search Pattern"));
  if (Password.empty()) list.push_back(FWMValueRequired("Password"));
  if (CipherKey.empty()) list.push_back(FWMValueRequired("Cipher Key"));
}

void MonitoringPort::Open() {
  ProxyPort::Open();
  DIR* root = opendir(DocumentRoot.c_str());
  if (root != nullptr) {
    closedir(root);
    return;
  }
  const std::string reason = GetErrorMessage(errno);
  LogStream.Log(FWNotification(
      FWStringUtils::Printf(
          "DocumentRoot %s cannot be read (%s): this port lists no log files until it can",
          DocumentRoot.c_str(), reason.c_str()),
      0, FWNWarning));
}

// Only a weak reference is kept, so a catalogue that nobody holds any more is walked again, even
// within the same second.
std::shared_ptr<const LogCatalogue> MonitoringPort::LoginCatalogue(const std::string& prefix) {
  const time_t now = time(nullptr);
  std::shared_ptr<const LogCatalogue> last = lastCatalogue.lock();
  if (last && (lastCatalogueRoot != DocumentRoot || lastCataloguePattern != SearchPattern))
    last.reset();
  if (last && now == lastCatalogueSecond) return last;
  auto fresh = std::make_shared<const LogCatalogue>(
      LogCatalogue::Collect(DocumentRoot, SearchPattern, prefix));
  // Stamped even when the walk finds the same: a login at second 100 walks, one at 103 walks again
  // and gets the first object back, and another at 103 shares it without a walk.
  lastCatalogueSecond = now;
  lastCatalogueRoot = DocumentRoot;
  lastCataloguePattern = SearchPattern;
  if (last && *last == *fresh) return last;
  lastCatalogue = fresh;
  return fresh;
}

const Blowfish& MonitoringPort::KeyedCipher() {
  if (!keyed || keyedWith != CipherKey) {
    keyedCipher.Init(CipherKey);
    keyedWith = CipherKey;
    keyed = true;
  }
  return keyedCipher;
}

void MonitoringPort::BeginTick() {
  tailPass.Begin();
  penalties.Expire(std::chrono::steady_clock::now(), bounds);
}

std::string MonitoringPort::GetStatusString() {
  return std::string();
}

MonitoringPort& MonitoringPort::operator=(const MonitoringPort& o) {
  if (this != &o) {
    Copy(o);
    ProxyPort::operator=(o);
  }
  return *this;
}

bool MonitoringPort::operator==(const MonitoringPort& o) const {
  return ProxyPort::operator==(o) && MonitoringInterval == o.MonitoringInterval &&
         DocumentRoot == o.DocumentRoot && SearchPattern == o.SearchPattern && User == o.User &&
         Password == o.Password && CipherKey == o.CipherKey;
}

void MonitoringPort::Copy(const MonitoringPort& o) {
  if (this == &o) return;
  ProxyPort::Copy(o);
  MonitoringInterval = o.MonitoringInterval;
  DocumentRoot = o.DocumentRoot;
  SearchPattern = o.SearchPattern;
  User = o.User;
  Password = o.Password;
  CipherKey = o.CipherKey;
  bounds = o.bounds;
}

void MonitoringPort::Initialize() {
  MonitoringInterval = 1;
  SearchPattern = "*.log";
  User = "logwatcher";
  SetIncomingPort("9080");
  SetName("Monitoring");
}

// The settings schema of the daemon: every configurable class with its base
// class, caption and member descriptors, registered once in the class
// registry, and the factory that creates instances by class id, ports'
// sessions among them. The framework's registry calls FWApplication::Init,
// so every program of the daemon links this module whole.
#include <algorithm>
#include <memory>
#include <string>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWException.h"
#include "FWHelper.h"
#include "FWTypedMember.h"
#include "MonitoringPort.h"
#include "MonitoringSession.h"
#include "ProxyPort.h"
#include "SessionManager.h"

namespace {

// These ids tie a registered class to its case in NewInstance, so a class that is to be created by
// id needs an entry in both places.
enum ClassId {
  MonitoringPortId = 1,
  ProxyPortId = 2,
  SessionManagerId = 3,
};

// One row of a class's member table.
struct MemberRow {
  // The rows below are filled by position, so the order of these fields must not change without
  // changing every row.
  const char* name;
  const char* typeName;
  int size;
  int required;
  const char* caption;
  const char* description;
};

// Returns the new descriptor so that the caller can add members to it. The unique_ptr frees it if
// a setter or push_back throws; once the vector holds the pointer, release gives up ownership and
// the returned pointer is only borrowed.
FWClass* AddClass(FWClassVector& classes, const char* name, const char* baseName,
                  const char* caption, int classId) {
  std::unique_ptr<FWClass> described(new FWClass);
  described->SetBaseName(baseName);
  described->SetCaption(caption);
  described->SetName(name);
  described->SetClassId(classId);
  classes.push_back(described.get());
  return described.release();
}

// Appends the typed descriptor of row to the class, bound to the getter and
// setter of C that carry value type T.
template <class T, class C>
FWMember* AddMember(FWClass* owner, const MemberRow& row, T (C::*getter)() const,
                    void (C::*setter)(const T&)) {
  // The constructor takes the description before the required flag and the caption, unlike the
  // order in MemberRow. T is deduced from getter and setter alike, so a pair that disagrees on the
  // value type does not compile.
  std::unique_ptr<FWMember> member(
      new FWTypedClassMember<T, C>(row.name, owner, row.typeName, row.size, row.description,
                                   row.required, row.caption, getter, setter));
  // The descriptor is released only after the list holds it, so a failing push_back leaks nothing.
  // The caller may still adjust it through the returned pointer, as SetSecret does.
  owner->GetOwnMembers().push_back(member.get());
  return member.release();
}

const char* const Integer = "FWInteger";
const char* const String = "FWString";

// Lists only what MonitoringPort adds. The base class is given by name, and its members are
// registered apart in RegisterProxyPort, so registering this class first is no problem.
void RegisterMonitoringPort(FWClassVector& classes) {
  FWClass* c =
      AddClass(classes, "MonitoringPort", "ProxyPort", "Velstra Settings", MonitoringPortId);
  typedef MonitoringPort P;
  AddMember(c,
            {"DocumentRoot", String, 0, 1, "Log File Path",
             "The file system path were to look for log files."},
            &P::GetDocumentRoot, &P::SetDocumentRoot);
  AddMember(c, {"MonitoringInterval", Integer, 0, 0, "Velstra Settings", ""},
            &P::GetMonitoringInterval, &P::SetMonitoringInterval);
  // The password and the cipher key are the two members marked secret, through the descriptor that
  // AddMember returns. A new member that holds a credential needs the same call.
  AddMember(c,
            {"Password", String, 0, 1, "Password",
             "The password a client must submit to connect log feeds."},
            &P::GetPassword, &P::SetPassword)
      ->SetSecret(true);
  AddMember(c,
            {"SearchPattern", String, 0, 1, "Log File Search Pattern",
             "The search pattern used to find log files."},
            &P::GetSearchPattern, &P::SetSearchPattern);
  AddMember(c, {"User", String, 0, 0, "Velstra Settings", ""}, &P::GetUser, &P::SetUser);
  AddMember(c,
            {"CipherKey", String, 0, 1, "Cipher Key",
             "The key that encrypts the log feed; the monitoring clients hold the same key."},
            &P::GetCipherKey, &P::SetCipherKey)
      ->SetSecret(true);
}

// Describes the connection settings under the base name that MonitoringPort refers to.
// IncomingPort is the one row here with the required flag set, and Name the one with a size other
// than 0.
void RegisterProxyPort(FWClassVector& classes) {
  FWClass* c = AddClass(classes, "ProxyPort", "FWObject", "", ProxyPortId);
  typedef ProxyPort P;
  AddMember(c, {"IncomingConnectionCount", Integer, 0, 0, "", ""}, &P::GetIncomingConnectionCount,
            &P::SetIncomingConnectionCount);
  AddMember(c,
            {"IncomingPort", String, 0, 1, "Port",
             "The port used by Velstra to listen for incoming client connections."},
            &P::GetIncomingPort, &P::SetIncomingPort);
  AddMember(c,
            {"IncomingServer", String, 0, 0, "Interface IP",
             "The IP address of the interface used by Velstra to listen for incoming client "
             "connections."},
            &P::GetIncomingServer, &P::SetIncomingServer);
  AddMember(c, {"IncomingTimeout", Integer, 0, 0, "", ""}, &P::GetIncomingTimeout,
            &P::SetIncomingTimeout);
  AddMember(c, {"KeepAliveTimeout", Integer, 0, 0, "", ""}, &P::GetKeepAliveTimeout,
            &P::SetKeepAliveTimeout);
  AddMember(c, {"Name", String, 30, 0, "", ""}, &P::GetName, &P::SetName);
  AddMember(c, {"OutgoingConnectionCount", Integer, 0, 0, "", ""}, &P::GetOutgoingConnectionCount,
            &P::SetOutgoingConnectionCount);
  AddMember(c, {"OutgoingPort", String, 0, 0, "", ""}, &P::GetOutgoingPort, &P::SetOutgoingPort);
  AddMember(c, {"OutgoingServer", String, 0, 0, "", ""}, &P::GetOutgoingServer,
            &P::SetOutgoingServer);
  AddMember(c, {"OutgoingTimeout", Integer, 0, 0, "", ""}, &P::GetOutgoingTimeout,
            &P::SetOutgoingTimeout);
}

void RegisterSessionManager(FWClassVector& classes) {
  FWClass* c = AddClass(classes, "SessionManager", "FWObject", "", SessionManagerId);
  typedef SessionManager M;
  AddMember(c, {"MaxLogFileDays", Integer, 0, 0, "", ""}, &M::GetMaxLogFileDays,
            &M::SetMaxLogFileDays);
  AddMember(c, {"MaxLogFileSize", Integer, 0, 0, "", ""}, &M::GetMaxLogFileSize,
            &M::SetMaxLogFileSize);
  // Spelling out the pointer's type selects the non-const GetPorts that returns a reference, so
  // the descriptor reaches the manager's own list and not a copy.
  ProxyPortList& (M::*ports)() = &M::GetPorts;
  // Ports holds objects rather than a single value, so it goes into the separate list of member
  // objects, with its element class given by name.
  std::unique_ptr<FWMemberObject> member(new FWTypedClassMemberObject<ProxyPortList, M>(
      "Ports", c, "ProxyPort", "", 0, "", "n", ports));
  c->GetOwnMemberObjects().push_back(member.get());
  member.release();
}

}  // namespace

// Fills the registry once. A second call finds it filled and throws instead of registering every
// class twice.
void FWApplication::Init() {
  if (!classes.empty()) FW_THROW(Internal);
  RegisterMonitoringPort(classes);
  RegisterProxyPort(classes);
  RegisterSessionManager(classes);
  // Sorting comes last, when all classes are in, so the order of the calls above does not matter.
  // It moves only the pointers, and the descriptors stay where they are.
  std::sort(classes.begin(), classes.end(), FWMemberCompare(&FWClass::GetName, lti()));
}

// Returns a new object that the caller must take over. ProxyPort is registered but has no case
// here, so asking for one throws Internal like an unknown id; it serves as the base of
// MonitoringPort.
FWObject* FWClass::NewInstance() const {
  switch (classId) {
    case MonitoringPortId:
      return new MonitoringPort;
    case SessionManagerId:
      return new SessionManager;
    default:
      FW_THROW(Internal);
  }
}

// Makes the session type that belongs to this kind of port, while callers see only a ProxySession.
// The port passes itself along and keeps no pointer to the session here.
ProxySession* MonitoringPort::SessionCreate(int number) {
  return new MonitoringSession(number, this);
}

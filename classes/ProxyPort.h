// One configured endpoint of the daemon: a TCP address to listen on, the
// address of a server that a session may connect onward to, and limits.
// Abstract: a concrete port supplies the session factory SessionCreate.
//
// Owns its listening socket and its sessions; the session manager owns the
// port.
#ifndef CLASSES_PROXYPORT_H
#define CLASSES_PROXYPORT_H

#include <list>

#include "FWObject.h"
#include "FWType.h"

class FWFileVersion;
class ProxySession;

typedef std::list<ProxySession*> ProxySessionList;

class ProxyPort : public FWObject {
 public:
  ProxyPort() { Initialize(); }
  // The settings only: the copy starts closed and without sessions.
  ProxyPort(const ProxyPort& o) : FWObject(o) { Copy(o); }
  ~ProxyPort() override;

  // A port of no concrete kind cannot be created: FWEInternal.
  ProxyPort* New() const override;
  ProxyPort* Clone() const override;
  ProxyPort* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const ProxyPort* Cast(const FWObject* o) const override;
  ProxyPort* Cast(FWObject* o) const override;
  void Clear() override;
  const FWClass* GetClass() const override;
  void Validate(FWNotificationList& list) const override;

  // The program's facts, for the line that says the port listens. Set
  // before Open; not owned, and outlives the port.
  void SetProduct(const FWFileVersion& value) { product = &value; }
  // Closes the listening socket and ends every session.
  virtual void Close();
  // Binds and listens; throws on failure.
  virtual void Open();
  virtual void UpdateAddressLists();
  // A new session of the port's own kind bound to the number and this port.
  virtual ProxySession* SessionCreate(int number) = 0;
  // Creates and opens a session; null when its opening failed.
  ProxySession* SessionOpen(int number);
  // The select loop's once-a-second tick of the port's sessions: BeginTick
  // comes before the first session's CheckActive, EndTick after the last.
  virtual void BeginTick() {}
  virtual void EndTick() {}

  ProxyPort& operator=(const ProxyPort& o);
  // Every setting; the socket and the sessions do not take part.
  bool operator==(const ProxyPort& o) const;
  void Copy(const ProxyPort& o);
  void Initialize();

  FWVariable<int> GetIncomingConnectionCount() const { return IncomingConnectionCount; }
  void SetIncomingConnectionCount(const FWVariable<int>& value) { IncomingConnectionCount = value; }
  FWString GetIncomingPort() const { return IncomingPort; }
  void SetIncomingPort(const FWString& value) { IncomingPort = value; }
  FWString GetIncomingServer() const { return IncomingServer; }
  void SetIncomingServer(const FWString& value) { IncomingServer = value; }
  FWVariable<int> GetIncomingTimeout() const { return IncomingTimeout; }
  void SetIncomingTimeout(const FWVariable<int>& value) { IncomingTimeout = value; }
  FWVariable<int> GetKeepAliveTimeout() const { return KeepAliveTimeout; }
  void SetKeepAliveTimeout(const FWVariable<int>& value) { KeepAliveTimeout = value; }
  FWString GetName() const { return Name; }
  void SetName(const FWString& value) { Name = value; }
  FWVariable<int> GetOutgoingConnectionCount() const { return OutgoingConnectionCount; }
  void SetOutgoingConnectionCount(const FWVariable<int>& value) { OutgoingConnectionCount = value; }
  FWString GetOutgoingPort() const { return OutgoingPort; }
  void SetOutgoingPort(const FWString& value) { OutgoingPort = value; }
  FWString GetOutgoingServer() const { return OutgoingServer; }
  void SetOutgoingServer(const FWString& value) { OutgoingServer = value; }
  FWVariable<int> GetOutgoingTimeout() const { return OutgoingTimeout; }
  void SetOutgoingTimeout(const FWVariable<int>& value) { OutgoingTimeout = value; }

  int GetListenSocket() const { return listenSocket; }
  ProxySessionList& GetSessions() { return sessions; }
  const ProxySessionList& GetSessions() const { return sessions; }

 private:
  bool RefuseForWantOfDescriptors();

  FWVariable<int> IncomingConnectionCount;
  FWString IncomingPort;
  FWString IncomingServer;
  FWVariable<int> IncomingTimeout;
  FWVariable<int> KeepAliveTimeout;
  FWString Name;
  FWVariable<int> OutgoingConnectionCount;
  FWString OutgoingPort;
  FWString OutgoingServer;
  FWVariable<int> OutgoingTimeout;

 protected:
  // The listening socket while open; 0 when closed.
  int listenSocket = 0;
  // Not copied: run-time state, like the socket.
  const FWFileVersion* product = nullptr;
  // Whether the port, while open, keeps the process's reserve descriptor
  // held (one for all ports).
  bool holdsReserve = false;
  // Connections refused since the descriptors ran out; the first one is
  // logged, the rest are counted until a session opens again.
  unsigned refusedForDescriptors = 0;
  // In creation order; owned.
  ProxySessionList sessions;
};

#endif  // CLASSES_PROXYPORT_H

// The root of the configuration and the owner of everything that runs: the
// configured ports (and through them their sessions), the pool of session
// numbers, the select loop and the worker thread of the update check.
//
// Owns its ports and deletes them in Clear, Copy and its destructor; owns
// the worker thread object.
#ifndef CLASSES_SESSIONMANAGER_H
#define CLASSES_SESSIONMANAGER_H

#include <sys/select.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "FWObject.h"
#include "FWPublishSubscribe.h"
#include "FWType.h"

class FWFileVersion;
class FWThread;
class ProxyPort;
class ProxySession;

// The number of the signal that asked the daemon to end, 0 until one did;
// the signal handler stores it, the loop and long walks look at it.
extern volatile sig_atomic_t loop_terminated;

typedef std::list<ProxyPort*> ProxyPortList;
typedef std::set<std::uint32_t> SessionNumberSet;

class SessionManager : public FWObject, public FWSubscriber {
 public:
  SessionManager() { Initialize(); }
  // Settings and clones of the ports; the copy is not running and has no
  // publisher links.
  SessionManager(const SessionManager& o) : FWObject(o), FWSubscriber() { Copy(o); }
  ~SessionManager() override;

  SessionManager* New() const override;
  SessionManager* Clone() const override;
  SessionManager* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const SessionManager* Cast(const FWObject* o) const override;
  SessionManager* Cast(FWObject* o) const override;
  // Deletes the ports; the settings keep their values.
  void Clear() override;
  const FWClass* GetClass() const override;
  // The ports' notifications, in list order.
  void Validate(FWNotificationList& list) const override;

  virtual void Exit();
  virtual void Init();
  // One pass of the select loop.
  virtual void Select();
  // Events of the worker thread, on the worker thread.
  void NotificationReceive(const FWNotification& notification, FWPublisher* sender) override;

  SessionManager& operator=(const SessionManager& o);
  // Both settings, then the ports pairwise in list order.
  bool operator==(const SessionManager& o) const;
  void Copy(const SessionManager& o);
  void Initialize();

  FWVariable<int> GetMaxLogFileDays() const { return MaxLogFileDays; }
  void SetMaxLogFileDays(const FWVariable<int>& value) { MaxLogFileDays = value; }
  FWVariable<int> GetMaxLogFileSize() const { return MaxLogFileSize; }
  void SetMaxLogFileSize(const FWVariable<int>& value) { MaxLogFileSize = value; }
  ProxyPortList& GetPorts() { return Ports; }
  const ProxyPortList& GetPorts() const { return Ports; }

  // Another port of the list listens on the same port and on the same or an
  // overlapping interface (an empty server means all interfaces).
  bool IsAddressInUse(const ProxyPort* port) const;
  // Exactly one port of the list carries the port's name.
  bool IsPortNameUnique(const ProxyPort* port) const;

  // The program's own facts (names, versions, host, update address): the
  // banner, each port's first line and the update check read them. Set
  // before Init; not owned, and outlives the manager.
  void SetProduct(FWFileVersion& value) { product = &value; }

  bool IsRunning() const { return running; }
  const SessionNumberSet& GetFreeSessionNumbers() const { return freeSessionNumbers; }
  const SessionNumberSet& GetUsedSessionNumbers() const { return usedSessionNumbers; }
  const FWThread* GetThread() const { return thread; }

  void ThreadStart();
  void ThreadCheck();
  void ThreadStop();
  // Hooks for keeping the statistics counters on disk; nothing is kept.
  void LoadStatisticsFile();
  void SaveStatisticsFile(unsigned value);

 private:
  // threadPrefix, read safely while a worker may still set it.
  std::string ThreadPrefix() const;
  typedef std::chrono::steady_clock Clock;
  // The sessions that have yet to log in among those a new connection
  // would compete with, and the one among them that has waited longest.
  struct Unauthenticated {
    size_t count = 0;
    ProxySession* oldest = nullptr;
    void Add(ProxySession* session);
  };

  // The phases of one select pass.
  void RemoveAndArm(fd_set& readSet, fd_set& writeSet, int& highest, Clock::time_point& due);
  void ArmSession(ProxySession* session, fd_set& readSet, fd_set& writeSet, int& highest);
  void ServeSessions(const fd_set& readSet, const fd_set& writeSet, int& ready, bool tick);
  void AcceptConnections(const fd_set& readSet, int& ready);
  // The unauthenticated session a waiting connection of the port (at index
  // in the list) may push out now, or null.
  ProxySession* Evictable(size_t index, ProxyPort* port, Clock::time_point now) const;

  FWVariable<int> MaxLogFileDays;
  FWVariable<int> MaxLogFileSize;
  // In configuration order; owned.
  ProxyPortList Ports;
  bool running = false;
  SessionNumberSet usedSessionNumbers;
  SessionNumberSet freeSessionNumbers;
  std::uint32_t acceptRotation = 0;
  time_t lastSecond = 0;
  // Of the current pass: over all ports, and per port in list order.
  Unauthenticated unauthenticated;
  std::vector<Unauthenticated> unauthenticatedByPort;
  // Not copied: a copy is not running.
  FWFileVersion* product = nullptr;
  // The worker thread; owned.
  FWThread* thread = nullptr;
  std::string threadPrefix;
  std::string threadText;
};

#endif  // CLASSES_SESSIONMANAGER_H

// The listening port of the log feed: a ProxyPort that carries where the log
// files are, which names count as log files, the credentials a client must
// give and the key that protects the wire, and that creates a monitoring
// session for every accepted connection.
//
// Password and CipherKey have no built-in value: the deployment sets them.
#ifndef CLASSES_MONITORINGPORT_H
#define CLASSES_MONITORINGPORT_H

#include <ctime>
#include <memory>
#include <string>

#include "AddressPenalties.h"
#include "Blowfish.h"
#include "FWType.h"
#include "HeldFile.h"
#include "LogCatalogue.h"
#include "MonitoringBounds.h"
#include "ProxyPort.h"
#include "TailPass.h"

class MonitoringPort : public ProxyPort {
 public:
  MonitoringPort() { Initialize(); }
  MonitoringPort(const MonitoringPort& o) : ProxyPort(o) { Copy(o); }
  // The sessions go while the port is whole: they hand back their turns
  // in the address penalties as they close.
  ~MonitoringPort() override { ProxyPort::Close(); }

  MonitoringPort* New() const override;
  MonitoringPort* Clone() const override;
  MonitoringPort* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const MonitoringPort* Cast(const FWObject* o) const override;
  MonitoringPort* Cast(FWObject* o) const override;
  void Clear() override;
  const FWClass* GetClass() const override;
  void Validate(FWNotificationList& list) const override;
  // Listens, then warns if DocumentRoot cannot be read: otherwise the
  // operator would hear of it only at each login.
  void Open() override;

  // A MonitoringSession. Defined with the class factory (FWClassFactory.cpp),
  // the one module that names every concrete class: the session belongs to
  // the daemon's top layer (velstra/), and this is the one place where the
  // classes below reach up into it, as the layout puts the port here and
  // its session there.
  ProxySession* SessionCreate(int number) override;
  // A tick's checks share their file lookups and reads (TailPass).
  void BeginTick() override;
  void EndTick() override { tailPass.End(); }
  TailPass& GetTailPass() { return tailPass; }
  // The bounds of this port's sessions; run-time state, copied with the
  // port but no setting.
  MonitoringBounds& Bounds() { return bounds; }
  const MonitoringBounds& Bounds() const { return bounds; }
  // The failed logins of the addresses this port's clients come from.
  AddressPenalties& Penalties() { return penalties; }
  // A cipher keyed with CipherKey, keyed again only when the key changes:
  // the key schedule costs more than all else a short connection does.
  const Blowfish& KeyedCipher();
  // The log files its sessions keep open, one descriptor per file.
  HeldFiles& GetHeldFiles() { return heldFiles; }
  // The catalogue for a session that logs in now: walked at most once a
  // second, and shared by every session that logs in within that second
  // (or later, while a new walk finds the same). The walk's lines carry
  // prefix.
  std::shared_ptr<const LogCatalogue> LoginCatalogue(const std::string& prefix);
  // This port's status text is always empty.
  virtual std::string GetStatusString();

  MonitoringPort& operator=(const MonitoringPort& o);
  bool operator==(const MonitoringPort& o) const;
  void Copy(const MonitoringPort& o);
  void Initialize();

  FWVariable<int> GetMonitoringInterval() const { return MonitoringInterval; }
  void SetMonitoringInterval(const FWVariable<int>& value) { MonitoringInterval = value; }
  FWString GetDocumentRoot() const { return DocumentRoot; }
  void SetDocumentRoot(const FWString& value) { DocumentRoot = value; }
  FWString GetSearchPattern() const { return SearchPattern; }
  void SetSearchPattern(const FWString& value) { SearchPattern = value; }
  FWString GetUser() const { return User; }
  void SetUser(const FWString& value) { User = value; }
  FWString GetPassword() const { return Password; }
  void SetPassword(const FWString& value) { Password = value; }
  FWString GetCipherKey() const { return CipherKey; }
  void SetCipherKey(const FWString& value) { CipherKey = value; }

 private:
  FWVariable<int> MonitoringInterval;
  FWString DocumentRoot;
  FWString SearchPattern;
  FWString User;
  FWString Password;
  FWString CipherKey;
  MonitoringBounds bounds;
  // Run-time state: neither copied nor compared.
  TailPass tailPass;
  AddressPenalties penalties;
  Blowfish keyedCipher;
  std::string keyedWith;
  bool keyed = false;
  HeldFiles heldFiles;
  std::weak_ptr<const LogCatalogue> lastCatalogue;
  time_t lastCatalogueSecond = 0;
  // What the last catalogue was walked for.
  std::string lastCatalogueRoot;
  std::string lastCataloguePattern;
};

#endif  // CLASSES_MONITORINGPORT_H

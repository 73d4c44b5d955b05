// The base of every configurable object.
//
// Generic code creates, copies, compares and validates configurable objects
// through these virtual operations, and finds an object's run-time
// descriptor with GetClass. Every configurable class C follows one pattern:
// its default constructor ends with C::Initialize (C's defaults), its copy
// constructor with C::Copy, and operator=, operator==, Copy cover every
// setting of C; owned object lists are deep-copied by Clone.
#ifndef FW_FWOBJECT_H
#define FW_FWOBJECT_H

#include <string>

#include "FWException.h"

class FWClass;

class FWObject {
 public:
  FWObject() { Initialize(); }
  // Copies the cached descriptor along with the object.
  FWObject(const FWObject& o) : cachedClass(o.cachedClass) { Copy(o); }

  // A new default-constructed object of the receiver's class; caller owns it.
  virtual FWObject* New() const;
  // A new copy of the receiver; caller owns it.
  virtual FWObject* Clone() const;
  virtual ~FWObject() = default;
  // Makes the receiver equal to the argument; returns the receiver.
  virtual FWObject* Assign(const FWObject* o);
  virtual bool IsEqual(const FWObject* o) const;
  // The argument as an object of the receiver's class (or a class derived
  // from it); null when it is null or of another class.
  virtual const FWObject* Cast(const FWObject* o) const;
  virtual FWObject* Cast(FWObject* o) const;
  // Deletes the objects of the receiver's owned lists; settings stay.
  virtual void Clear();
  // The receiver's descriptor; a plain FWObject has none (null).
  virtual const FWClass* GetClass() const;
  // Appends one notification per problem with the settings; never throws.
  virtual void Validate(FWNotificationList& list) const;

  // Assignment keeps the receiver's cached descriptor.
  FWObject& operator=(const FWObject&) { return *this; }
  bool operator==(const FWObject&) const { return true; }
  bool operator!=(const FWObject& o) const { return !(*this == o); }
  void Copy(const FWObject&) {}
  void Initialize() {}

  // The object that a path such as "Ports:1" or ".Ports" names below the
  // receiver (the receiver itself for an empty path); null when none.
  const FWObject* GetObjectBySpecifier(const std::string& specifier) const;

 protected:
  // Filled by the first GetClass of a derived class.
  mutable const FWClass* cachedClass = nullptr;
};

#endif  // FW_FWOBJECT_H

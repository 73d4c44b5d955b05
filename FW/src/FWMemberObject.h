// Descriptor of one list of owned child objects of a configurable class:
// its name, the element class and descriptive texts, and (in the typed
// subclass) the binding to the container, which generic code walks and fills
// through VirtualAccessor positions.
//
// Does not own its owner class; the owner class owns its member objects.
#ifndef FW_FWMEMBEROBJECT_H
#define FW_FWMEMBEROBJECT_H

#include <string>

#include "FWIterator.h"
#include "FWObject.h"
#include "FWType.h"

class FWClass;

class FWMemberObject : public FWObject {
 public:
  FWMemberObject() { Initialize(); }
  FWMemberObject(const std::string& name, const FWClass* ownerClass, const std::string& typeName,
                 const std::string& description, int required, const std::string& caption,
                 const std::string& multiplicity);
  FWMemberObject(const FWMemberObject& o) : FWObject(o) { Copy(o); }

  // A member-object descriptor cannot be created or cloned by itself.
  FWMemberObject* New() const override;
  FWMemberObject* Clone() const override;
  FWMemberObject* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const FWMemberObject* Cast(const FWObject* o) const override;
  FWMemberObject* Cast(FWObject* o) const override;
  void Clear() override;
  const FWClass* GetClass() const override;
  void Validate(FWNotificationList& list) const override;

  // New accessors at the first element, respectively past the last element
  // of the object's list; the caller deletes them.
  virtual VirtualAccessor* GetBeginFor(const FWObject* object) const = 0;
  virtual VirtualAccessor* GetEndFor(const FWObject* object) const = 0;

  FWMemberObject& operator=(const FWMemberObject& o);
  // Compares the descriptive fields, not the owner.
  bool operator==(const FWMemberObject& o) const;
  void Copy(const FWMemberObject& o);
  void Initialize() {}

  FWString GetName() const { return Name; }
  void SetName(const FWString& value) { Name = value; }
  FWString GetTypeName() const { return TypeName; }
  void SetTypeName(const FWString& value) { TypeName = value; }
  FWString GetDescription() const { return Description; }
  void SetDescription(const FWString& value) { Description = value; }
  FWVariable<int> GetRequired() const { return Required; }
  void SetRequired(const FWVariable<int>& value) { Required = value; }
  FWString GetCaption() const { return Caption; }
  void SetCaption(const FWString& value) { Caption = value; }
  FWString GetMultiplicity() const { return Multiplicity; }
  void SetMultiplicity(const FWString& value) { Multiplicity = value; }
  const FWClass* GetOwnerClass() const { return ownerClass; }
  void SetOwnerClass(const FWClass* value) { ownerClass = value; }

  bool IsMemberOf(const FWClass* c) const;
  bool IsMemberOf(const FWObject* o) const;

 private:
  FWString Name;
  FWString TypeName;
  FWString Description;
  FWVariable<int> Required;
  FWString Caption;
  FWString Multiplicity;
  const FWClass* ownerClass = nullptr;
};

// A concrete placeholder used as a search key (only Name set).
class FWDummyMemberObject : public FWMemberObject {
 public:
  VirtualAccessor* GetBeginFor(const FWObject*) const override { return new VirtualAccessor; }
  VirtualAccessor* GetEndFor(const FWObject*) const override { return new VirtualAccessor; }
};

#endif  // FW_FWMEMBEROBJECT_H

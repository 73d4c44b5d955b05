// Descriptor of one scalar setting of a configurable class: its key, its
// value type and descriptive texts, and (in the typed subclasses) the
// binding to the class's getter and setter, through which generic code
// reads and writes the setting as text.
//
// Does not own its owner class; the owner class owns its members.
#ifndef FW_FWMEMBER_H
#define FW_FWMEMBER_H

#include <string>

#include "FWObject.h"
#include "FWType.h"

class FWClass;

class FWMember : public FWObject {
 public:
  FWMember() { Initialize(); }
  FWMember(const std::string& name, const FWClass* ownerClass, const std::string& typeName,
           int size, const std::string& description, int required, const std::string& caption);
  FWMember(const FWMember& o) : FWObject(o) { Copy(o); }

  // A member descriptor cannot be created or cloned by itself: FWEInternal.
  FWMember* New() const override;
  FWMember* Clone() const override;
  FWMember* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const FWMember* Cast(const FWObject* o) const override;
  FWMember* Cast(FWObject* o) const override;
  void Clear() override;
  const FWClass* GetClass() const override;
  void Validate(FWNotificationList& list) const override;

  // The setting's value in the object, as text.
  virtual std::string GetForString(const FWObject* object) const = 0;
  virtual void SetForString(FWObject* object, const std::string& text) const = 0;
  // Copies the setting's value into, respectively from, a value object.
  virtual void SafeGetFor(const FWObject* object, FWBaseType* value) const = 0;
  virtual void SafeSetFor(FWObject* object, const FWBaseType* value) const = 0;

  FWMember& operator=(const FWMember& o);
  // Compares the descriptive fields, not the owner.
  bool operator==(const FWMember& o) const;
  void Copy(const FWMember& o);
  void Initialize() {}

  FWString GetName() const { return Name; }
  void SetName(const FWString& value) { Name = value; }
  FWString GetTypeName() const { return TypeName; }
  void SetTypeName(const FWString& value) { TypeName = value; }
  FWVariable<int> GetSize() const { return Size; }
  void SetSize(const FWVariable<int>& value) { Size = value; }
  FWString GetDescription() const { return Description; }
  void SetDescription(const FWString& value) { Description = value; }
  FWVariable<int> GetRequired() const { return Required; }
  void SetRequired(const FWVariable<int>& value) { Required = value; }
  FWString GetCaption() const { return Caption; }
  void SetCaption(const FWString& value) { Caption = value; }
  // A secret setting (a password, a key) is masked in the text form that the
  // configuration writer produces for display; see FWIniParser.
  bool IsSecret() const { return secret; }
  void SetSecret(bool value) { secret = value; }
  const FWClass* GetOwnerClass() const { return ownerClass; }
  void SetOwnerClass(const FWClass* value) { ownerClass = value; }

  // The owner's IsBaseOf(c), respectively IsClassOf(o).
  bool IsMemberOf(const FWClass* c) const;
  bool IsMemberOf(const FWObject* o) const;

 private:
  FWString Name;
  FWString TypeName;
  FWVariable<int> Size;
  FWString Description;
  FWVariable<int> Required;
  FWString Caption;
  const FWClass* ownerClass = nullptr;
  bool secret = false;
};

// A concrete placeholder used as a search key (only Name set).
class FWDummyMember : public FWMember {
 public:
  std::string GetForString(const FWObject*) const override { return std::string(); }
  void SetForString(FWObject*, const std::string&) const override {}
  void SafeGetFor(const FWObject*, FWBaseType*) const override {}
  void SafeSetFor(FWObject*, const FWBaseType*) const override {}
};

#endif  // FW_FWMEMBER_H

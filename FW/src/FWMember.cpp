/*
 * Implements the generic object operations of a setting's descriptor: checked casts, assignment,
 * comparison and the lookup of its own class. Assign and IsEqual both go through Cast, so an
 * argument of a foreign type is an exception for the first and plain inequality for the second.
 * New and Clone refuse, as the class is abstract.
 */
#include "FWMember.h"

#include "FWApplication.h"
#include "FWClass.h"

FWMember::FWMember(const std::string& name, const FWClass* ownerClass, const std::string& typeName,
                   int size, const std::string& description, int required,
                   const std::string& caption)
    : Name(name),
      TypeName(typeName),
      Size(size),
      Description(description),
      Required(required),
      Caption(caption),
      ownerClass(ownerClass) {
  Initialize();
}

FWMember* FWMember::New() const {
  FW_THROW(Internal);
}

FWMember* FWMember::Clone() const {
  FW_THROW(Internal);
}

FWMember* FWMember::Assign(const FWObject* o) {
  const FWMember* typed = Cast(o);
  if (typed == nullptr) FW_THROW(BadCast, "FWMember");
  *this = *typed;
  return this;
}

bool FWMember::IsEqual(const FWObject* o) const {
  const FWMember* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const FWMember* FWMember::Cast(const FWObject* o) const {
  return dynamic_cast<const FWMember*>(o);
}

FWMember* FWMember::Cast(FWObject* o) const {
  return dynamic_cast<FWMember*>(o);
}

void FWMember::Clear() {
  FWObject::Clear();
}

const FWClass* FWMember::GetClass() const {
  if (cachedClass == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass("FWMember");
    FW_ASSERT(Class);
    cachedClass = Class;
  }
  return cachedClass;
}

void FWMember::Validate(FWNotificationList& list) const {
  FWObject::Validate(list);
}

FWMember& FWMember::operator=(const FWMember& o) {
  if (this != &o) {
    Copy(o);
    FWObject::operator=(o);
  }
  return *this;
}

// The secret flag is left out as well as the owner, so two equal descriptors may still differ in
// whether their value is masked.
bool FWMember::operator==(const FWMember& o) const {
  return FWObject::operator==(o) && Name == o.Name && TypeName == o.TypeName && Size == o.Size &&
         Description == o.Description && Required == o.Required && Caption == o.Caption;
}

// The copy constructor and operator= both rely on this, so a field added to the class must be
// added here or copies lose it.
void FWMember::Copy(const FWMember& o) {
  FWObject::Copy(o);
  Name = o.Name;
  TypeName = o.TypeName;
  Size = o.Size;
  Description = o.Description;
  Required = o.Required;
  Caption = o.Caption;
  ownerClass = o.ownerClass;
  secret = o.secret;
}

bool FWMember::IsMemberOf(const FWClass* c) const {
  // An owner must be set: a default-constructed member, such as a FWDummyMember search key, has
  // none and fails the assertion.
  FW_ASSERT(ownerClass);
  return ownerClass->IsBaseOf(c);
}

bool FWMember::IsMemberOf(const FWObject* o) const {
  FW_ASSERT(ownerClass);
  return ownerClass->IsClassOf(o);
}

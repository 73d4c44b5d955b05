/*
 * Implements the generic object operations for the descriptor of a child list, leaving access to
 * the list itself to subclasses. Cast decides by run-time type, and Assign and IsEqual build on
 * it. Copy carries the fields for both the copy constructor and operator=, while the cached class
 * descriptor is handled by FWObject.
 */
#include "FWMemberObject.h"

#include "FWApplication.h"
#include "FWClass.h"

FWMemberObject::FWMemberObject(const std::string& name, const FWClass* ownerClass,
                               const std::string& typeName, const std::string& description,
                               int required, const std::string& caption,
                               const std::string& multiplicity)
    : Name(name),
      TypeName(typeName),
      Description(description),
      Required(required),
      Caption(caption),
      Multiplicity(multiplicity),
      ownerClass(ownerClass) {
  Initialize();
}

FWMemberObject* FWMemberObject::New() const {
  FW_THROW(Internal);
}

FWMemberObject* FWMemberObject::Clone() const {
  FW_THROW(Internal);
}

FWMemberObject* FWMemberObject::Assign(const FWObject* o) {
  const FWMemberObject* typed = Cast(o);
  // Cast also gives null for a null argument, so Assign(nullptr) throws here, whereas
  // FWObject::Assign ignores it.
  if (typed == nullptr) FW_THROW(BadCast, "FWMemberObject");
  *this = *typed;
  return this;
}

bool FWMemberObject::IsEqual(const FWObject* o) const {
  const FWMemberObject* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const FWMemberObject* FWMemberObject::Cast(const FWObject* o) const {
  return dynamic_cast<const FWMemberObject*>(o);
}

FWMemberObject* FWMemberObject::Cast(FWObject* o) const {
  return dynamic_cast<FWMemberObject*>(o);
}

void FWMemberObject::Clear() {
  FWObject::Clear();
}

const FWClass* FWMemberObject::GetClass() const {
  // The application is asked only while the cache is empty; the class must be known there by the
  // first call, or the assertion fails.
  if (cachedClass == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass("FWMemberObject");
    FW_ASSERT(Class);
    cachedClass = Class;
  }
  return cachedClass;
}

void FWMemberObject::Validate(FWNotificationList& list) const {
  FWObject::Validate(list);
}

FWMemberObject& FWMemberObject::operator=(const FWMemberObject& o) {
  if (this != &o) {
    Copy(o);
    FWObject::operator=(o);
  }
  return *this;
}

// A field added to the class belongs here and in Copy, or descriptors that differ in it would
// compare equal.
bool FWMemberObject::operator==(const FWMemberObject& o) const {
  return FWObject::operator==(o) && Name == o.Name && TypeName == o.TypeName &&
         Description == o.Description && Required == o.Required && Caption == o.Caption &&
         Multiplicity == o.Multiplicity;
}

void FWMemberObject::Copy(const FWMemberObject& o) {
  FWObject::Copy(o);
  Name = o.Name;
  TypeName = o.TypeName;
  Description = o.Description;
  Required = o.Required;
  Caption = o.Caption;
  Multiplicity = o.Multiplicity;
  // The pointer alone is copied, so both descriptors refer to the same owner class, which has to
  // outlive them.
  ownerClass = o.ownerClass;
}

bool FWMemberObject::IsMemberOf(const FWClass* c) const {
  FW_ASSERT(ownerClass);
  return ownerClass->IsBaseOf(c);
}

bool FWMemberObject::IsMemberOf(const FWObject* o) const {
  // A FWDummyMemberObject used as a search key has no owner unless one is set, so it cannot answer
  // this.
  FW_ASSERT(ownerClass);
  return ownerClass->IsClassOf(o);
}

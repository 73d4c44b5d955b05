/*
 * Supplies the base behaviour that configurable classes override, and resolves object paths. A
 * plain object has no settings, so any two compare equal and assignment changes nothing.
 * GetObjectBySpecifier handles one step of a path: it finds the list through the class descriptor,
 * walks to the indexed element and hands the remaining path to that element.
 */
#include "FWObject.h"

#include <cstdlib>
#include <memory>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWIterator.h"
#include "FWMemberObject.h"

FWObject* FWObject::New() const {
  return new FWObject;
}

FWObject* FWObject::Clone() const {
  return new FWObject(*this);
}

FWObject* FWObject::Assign(const FWObject* o) {
  if (o != nullptr) *this = *o;
  return this;
}

bool FWObject::IsEqual(const FWObject* o) const {
  return o != nullptr && *this == *o;
}

const FWObject* FWObject::Cast(const FWObject* o) const {
  return o;
}

FWObject* FWObject::Cast(FWObject* o) const {
  return o;
}

void FWObject::Clear() {}

const FWClass* FWObject::GetClass() const {
  if (cachedClass == nullptr) cachedClass = FWApplication::GetInstance().GetClass("FWObject");
  return cachedClass;
}

void FWObject::Validate(FWNotificationList&) const {}

const FWObject* FWObject::GetObjectBySpecifier(const std::string& specifier) const {
  const size_t start = (!specifier.empty() && specifier[0] == '.') ? 1 : 0;
  const size_t found = specifier.find_first_of(".:", start);
  const std::string name =
      specifier.substr(start, found == std::string::npos ? std::string::npos : found - start);
  long index = 0;
  std::string rest;
  if (found != std::string::npos && specifier[found] == ':') {
    // For "Ports:1.Items" the number ends at the dot, giving index 1 and the rest ".Items", whose
    // leading dot the next step skips. Text that is no number gives 0, the first element.
    index = std::strtol(specifier.c_str() + found + 1, nullptr, 10);
    const size_t next = specifier.find('.', found + 1);
    if (next != std::string::npos) rest = specifier.substr(next);
  } else if (found != std::string::npos) {
    rest = specifier.substr(found);
  }

  // An empty path ends the recursion at the object reached.
  if (name.empty()) return this;
  const FWClass* objectClass = GetClass();
  if (objectClass == nullptr) return nullptr;
  const FWMemberObject* member = objectClass->GetMemberObject(name);
  if (member == nullptr || index < 0) return nullptr;

  ObjectIterator position(member->GetBeginFor(this));
  const ObjectIterator end(member->GetEndFor(this));
  for (long i = 0; i < index; ++i) {
    if (position == end) return nullptr;
    ++position;
  }
  // Catches an index equal to the list's length, including 0 on an empty list, which the loop lets
  // through.
  if (position == end) return nullptr;
  return (*position)->GetObjectBySpecifier(rest);
}

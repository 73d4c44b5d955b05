/*
 * Translates between value numbers and captions by position in the caption list, with no check
 * that the list of descriptions has the same length. Unknown input gives a default in both
 * directions, an empty caption or index 0, rather than an exception. Copying and comparing cover
 * the name, captions and descriptions, while Clear leaves all three as they are.
 */
#include "FWEnum.h"

#include "FWApplication.h"

FWEnum* FWEnum::New() const {
  return new FWEnum;
}

FWEnum* FWEnum::Clone() const {
  return new FWEnum(*this);
}

FWEnum* FWEnum::Assign(const FWObject* o) {
  const FWEnum* typed = Cast(o);
  // A null argument raises FWEBadCast too, since dynamic_cast of null gives null.
  if (typed == nullptr) FW_THROW(BadCast, "FWEnum");
  *this = *typed;
  return this;
}

bool FWEnum::IsEqual(const FWObject* o) const {
  const FWEnum* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const FWEnum* FWEnum::Cast(const FWObject* o) const {
  return dynamic_cast<const FWEnum*>(o);
}

FWEnum* FWEnum::Cast(FWObject* o) const {
  return dynamic_cast<FWEnum*>(o);
}

void FWEnum::Clear() {
  FWObject::Clear();
}

const FWClass* FWEnum::GetClass() const {
  if (cachedClass == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass("FWEnum");
    FW_ASSERT(Class);
    cachedClass = Class;
  }
  return cachedClass;
}

void FWEnum::Validate(FWNotificationList& list) const {
  FWObject::Validate(list);
}

FWEnum& FWEnum::operator=(const FWEnum& o) {
  if (this != &o) {
    Copy(o);
    FWObject::operator=(o);
  }
  return *this;
}

// The captions and descriptions are part of the value: a copy that dropped
// them would map every caption to index 0.
bool FWEnum::operator==(const FWEnum& o) const {
  return FWObject::operator==(o) && Name == o.Name && captions == o.captions &&
         descriptions == o.descriptions;
}

void FWEnum::Copy(const FWEnum& o) {
  FWObject::Copy(o);
  Name = o.Name;
  captions = o.captions;
  descriptions = o.descriptions;
}

std::string FWEnum::GetCaption(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= captions.size()) return std::string();
  return captions[static_cast<size_t>(i)];
}

int FWEnum::GetIndex(const std::string& caption) const {
  // With captions "Off" and "On", "On" gives 1, while "on" gives 0 just as "Off" does; a caller
  // that must tell these apart compares GetCaption(0) with its input.
  for (size_t i = 0; i < captions.size(); ++i)
    if (captions[i] == caption) return static_cast<int>(i);
  return 0;
}

/*
 * Resolves member lookups across a chain of class descriptors that are linked by base name rather
 * than by pointer. GetMembers and GetMemberObjects walk from the class through GetBaseClass,
 * gather the own lists, sort the result and cache it; the name lookups then search that cache. One
 * file-wide generation number ties the caches together: handing out a changeable own list or
 * deleting a filled one advances it, and a cache with an older stamp is rebuilt on its next use.
 */
#include "FWClass.h"

#include <algorithm>
#include <iterator>

#include "FWApplication.h"
#include "FWHelper.h"
#include "FWMember.h"
#include "FWMemberObject.h"

namespace {

// Starts at 1 so that a cache stamped 0 was never built.
unsigned long descriptorGeneration = 1;

// A base chain longer than the registry plus the starting class must run in
// a circle; walks stop there instead of looping.
size_t MaxChainLength() {
  // With 3 registered classes a walk visits at most 4 descriptors: the start, which may be
  // unregistered, and each registered one once.
  return FWApplication::GetInstance().GetClasses().size() + 1;
}

// Sorting with the same comparison that the lower_bound calls use is what makes those searches
// valid; the two must change together.
template <class Descriptor>
bool DescriptorNameLess(const Descriptor* a, const Descriptor* b) {
  return FWMemberCompare(&Descriptor::GetName, lti())(a, b);
}

}  // namespace

FWClass::~FWClass() {
  DeleteOwnLists();
}

FWClass* FWClass::New() const {
  return new FWClass;
}

FWClass* FWClass::Clone() const {
  return new FWClass(*this);
}

FWClass* FWClass::Assign(const FWObject* o) {
  const FWClass* typed = Cast(o);
  if (typed == nullptr) FW_THROW(BadCast, "FWClass");
  *this = *typed;
  return this;
}

bool FWClass::IsEqual(const FWObject* o) const {
  const FWClass* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const FWClass* FWClass::Cast(const FWObject* o) const {
  return dynamic_cast<const FWClass*>(o);
}

FWClass* FWClass::Cast(FWObject* o) const {
  return dynamic_cast<FWClass*>(o);
}

void FWClass::Clear() {
  FWObject::Clear();
  DeleteOwnLists();
}

const FWClass* FWClass::GetClass() const {
  if (cachedClass == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass("FWClass");
    FW_ASSERT(Class);
    // Assigned only after the assertion, so a failed lookup leaves the cache null and the next
    // call looks again.
    cachedClass = Class;
  }
  return cachedClass;
}

void FWClass::Validate(FWNotificationList& list) const {
  FWObject::Validate(list);
  for (const FWMember* member : ownMembers) member->Validate(list);
  for (const FWMemberObject* member : ownMemberObjects) member->Validate(list);
}

FWClass& FWClass::operator=(const FWClass& o) {
  if (this != &o) {
    Copy(o);
    FWObject::operator=(o);
  }
  return *this;
}

bool FWClass::operator==(const FWClass& o) const {
  if (!FWObject::operator==(o)) return false;
  if (BaseName != o.BaseName || Caption != o.Caption || Name != o.Name) return false;
  const auto memberEqual = [](const FWMember* a, const FWMember* b) { return a->IsEqual(b); };
  const auto objectEqual = [](const FWMemberObject* a, const FWMemberObject* b) {
    return a->IsEqual(b);
  };
  // Sizes are compared first because this form of std::equal reads as many elements from the
  // second list as the first one holds. Members are matched in list order and by value, through
  // IsEqual; classId and the caches do not count.
  return ownMembers.size() == o.ownMembers.size() &&
         std::equal(ownMembers.begin(), ownMembers.end(), o.ownMembers.begin(), memberEqual) &&
         ownMemberObjects.size() == o.ownMemberObjects.size() &&
         std::equal(ownMemberObjects.begin(), ownMemberObjects.end(), o.ownMemberObjects.begin(),
                    objectEqual);
}

// classId is not copied: only registry descriptors are asked for instances.
void FWClass::Copy(const FWClass& o) {
  // Without this test a self-copy would delete the own lists and then have nothing left to clone.
  if (this == &o) return;
  FWObject::Copy(o);
  BaseName = o.BaseName;
  Caption = o.Caption;
  Name = o.Name;
  // The old members go before the new ones are cloned, so a clone that throws leaves the target
  // with the new names and without its old members.
  DeleteOwnLists();
  std::copy(o.ownMembers.begin(), o.ownMembers.end(), CloneInserter(ownMembers, ownMembers.end()));
  std::copy(o.ownMemberObjects.begin(), o.ownMemberObjects.end(),
            CloneInserter(ownMemberObjects, ownMemberObjects.end()));
}

// The generation advances when the reference is handed out, not when the list changes. A caller
// that keeps the reference past a later GetMembers call must fetch it again before changing the
// list.
FWMemberList& FWClass::GetOwnMembers() {
  // The caller may change the list; caches built from it are stale.
  ++descriptorGeneration;
  return ownMembers;
}

FWMemberObjectList& FWClass::GetOwnMemberObjects() {
  ++descriptorGeneration;
  return ownMemberObjects;
}

void FWClass::DeleteOwnLists() {
  // FWApplication::GetClass makes and destroys an empty FWClass as its search key, and every
  // GetBaseClass step goes through it. Without this early return each such step would advance the
  // generation and make every cache stale.
  if (ownMembers.empty() && ownMemberObjects.empty()) return;
  // Every cache that points into these lists, here or in a derived class,
  // must be rebuilt.
  ++descriptorGeneration;
  std::for_each(ownMembers.begin(), ownMembers.end(), Deleter());
  ownMembers.clear();
  std::for_each(ownMemberObjects.begin(), ownMemberObjects.end(), Deleter());
  ownMemberObjects.clear();
}

const FWClass* FWClass::GetBaseClass() const {
  return FWApplication::GetInstance().GetClass(BaseName);
}

const FWMemberVector& FWClass::GetMembers() const {
  // An empty cache is never taken as current, so a class without any members walks the chain again
  // on each call.
  if (memberCacheGeneration != descriptorGeneration || memberCache.empty()) {
    memberCache.clear();
    const size_t maxChain = MaxChainLength();
    size_t depth = 0;
    for (const FWClass* c = this; c != nullptr && depth < maxChain; c = c->GetBaseClass(), ++depth)
      memberCache.insert(memberCache.end(), c->ownMembers.begin(), c->ownMembers.end());
    std::sort(memberCache.begin(), memberCache.end(), DescriptorNameLess<FWMember>);
    memberCacheGeneration = descriptorGeneration;
  }
  return memberCache;
}

const FWMemberObjectVector& FWClass::GetMemberObjects() const {
  if (memberObjectCacheGeneration != descriptorGeneration || memberObjectCache.empty()) {
    memberObjectCache.clear();
    const size_t maxChain = MaxChainLength();
    size_t depth = 0;
    for (const FWClass* c = this; c != nullptr && depth < maxChain; c = c->GetBaseClass(), ++depth)
      memberObjectCache.insert(memberObjectCache.end(), c->ownMemberObjects.begin(),
                               c->ownMemberObjects.end());
    std::sort(memberObjectCache.begin(), memberObjectCache.end(),
              DescriptorNameLess<FWMemberObject>);
    memberObjectCacheGeneration = descriptorGeneration;
  }
  return memberObjectCache;
}

const FWMember* FWClass::GetMember(const std::string& name) const {
  const FWMemberVector& members = GetMembers();
  FWDummyMember key;
  key.SetName(name);
  const auto found = std::lower_bound(members.begin(), members.end(), &key,
                                      FWMemberCompare(&FWMember::GetName, lti()));
  if (found == members.end() || lti()(name, (*found)->GetName())) return nullptr;
  return *found;
}

const FWMemberObject* FWClass::GetMemberObject(const std::string& name) const {
  const FWMemberObjectVector& members = GetMemberObjects();
  FWDummyMemberObject key;
  key.SetName(name);
  const auto found = std::lower_bound(members.begin(), members.end(), &key,
                                      FWMemberCompare(&FWMemberObject::GetName, lti()));
  if (found == members.end() || lti()(name, (*found)->GetName())) return nullptr;
  return *found;
}

// Compares descriptor addresses, so a clone of a registered class is not recognised as that class.
// A class counts as its own base.
bool FWClass::IsBaseOf(const FWClass* Class) const {
  FW_ASSERT(Class);
  const size_t maxChain = MaxChainLength();
  size_t depth = 0;
  for (const FWClass* c = Class; c != nullptr && depth < maxChain; c = c->GetBaseClass(), ++depth)
    if (c == this) return true;
  return false;
}

bool FWClass::IsClassOf(const FWObject* Object) const {
  FW_ASSERT(Object);
  return IsBaseOf(Object->GetClass());
}

bool FWClass::IsDerivedOf(const FWClass* Class) const {
  FW_ASSERT(Class);
  const size_t maxChain = MaxChainLength();
  size_t depth = 0;
  for (const FWClass* c = this; c != nullptr && depth < maxChain; c = c->GetBaseClass(), ++depth)
    if (c == Class) return true;
  return false;
}

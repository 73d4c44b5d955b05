// The concrete member descriptors: each binds a member name to a getter and
// setter (FWTypedClassMember) or a container accessor
// (FWTypedClassMemberObject) of one class C. Every operation first checks
// that the object it is given is a C and raises FWEBadCast with the owner
// class's name otherwise.
#ifndef FW_FWTYPEDMEMBER_H
#define FW_FWTYPEDMEMBER_H

#include <string>

#include "FWClass.h"
#include "FWException.h"
#include "FWIterator.h"
#include "FWMember.h"
#include "FWMemberObject.h"
#include "FWType.h"

namespace FWTypedMemberDetail {

inline std::string OwnerName(const FWClass* owner) {
  return owner == nullptr ? std::string() : std::string(owner->GetName());
}

template <class C>
const C* CastObject(const FWObject* object, const FWClass* owner) {
  const C* typed = dynamic_cast<const C*>(object);
  if (typed == nullptr) FW_THROW(BadCast, OwnerName(owner));
  return typed;
}

template <class C>
C* CastObject(FWObject* object, const FWClass* owner) {
  C* typed = dynamic_cast<C*>(object);
  if (typed == nullptr) FW_THROW(BadCast, OwnerName(owner));
  return typed;
}

}  // namespace FWTypedMemberDetail

// One setting of class C whose value type is T (FWString or FWVariable<int>).
template <class T, class C>
class FWTypedClassMember : public FWMember {
 public:
  typedef T (C::*Getter)() const;
  typedef void (C::*Setter)(const T&);

  FWTypedClassMember(const std::string& name, const FWClass* ownerClass,
                     const std::string& typeName, int size, const std::string& description,
                     int required, const std::string& caption, Getter getter, Setter setter)
      : FWMember(name, ownerClass, typeName, size, description, required, caption),
        getter(getter),
        setter(setter) {}

  std::string GetForString(const FWObject* object) const override {
    const C* typed = FWTypedMemberDetail::CastObject<C>(object, GetOwnerClass());
    return (typed->*getter)().GetAsString();
  }
  void SetForString(FWObject* object, const std::string& text) const override {
    C* typed = FWTypedMemberDetail::CastObject<C>(object, GetOwnerClass());
    T value;
    value.SetFromString(text);
    (typed->*setter)(value);
  }
  void SafeGetFor(const FWObject* object, FWBaseType* value) const override {
    const C* typed = FWTypedMemberDetail::CastObject<C>(object, GetOwnerClass());
    T* typedValue = dynamic_cast<T*>(value);
    if (typedValue == nullptr) FW_THROW(BadCast, GetTypeName());
    *typedValue = (typed->*getter)();
  }
  void SafeSetFor(FWObject* object, const FWBaseType* value) const override {
    C* typed = FWTypedMemberDetail::CastObject<C>(object, GetOwnerClass());
    const T* typedValue = dynamic_cast<const T*>(value);
    if (typedValue == nullptr) FW_THROW(BadCast, GetTypeName());
    (typed->*setter)(*typedValue);
  }

 private:
  Getter getter;
  Setter setter;
};

// One list of owned objects of class C, held in a container of type K.
template <class K, class C>
class FWTypedClassMemberObject : public FWMemberObject {
 public:
  typedef K& (C::*Accessor)();

  FWTypedClassMemberObject(const std::string& name, const FWClass* ownerClass,
                           const std::string& typeName, const std::string& description,
                           int required, const std::string& caption,
                           const std::string& multiplicity, Accessor accessor)
      : FWMemberObject(name, ownerClass, typeName, description, required, caption, multiplicity),
        accessor(accessor) {}

  // The accessors may change the list; a const owner is used as modifiable,
  // as the writer only reads through them.
  VirtualAccessor* GetBeginFor(const FWObject* object) const override {
    K& container = ContainerOf(object);
    return new _TypedAccessor<K>(&container, container.begin());
  }
  VirtualAccessor* GetEndFor(const FWObject* object) const override {
    K& container = ContainerOf(object);
    return new _TypedAccessor<K>(&container, container.end());
  }

 private:
  K& ContainerOf(const FWObject* object) const {
    const C* typed = FWTypedMemberDetail::CastObject<C>(object, GetOwnerClass());
    return (const_cast<C*>(typed)->*accessor)();
  }

  Accessor accessor;
};

#endif  // FW_FWTYPEDMEMBER_H

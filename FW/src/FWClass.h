// Run-time descriptor of one configurable class: its name, its base class's
// name, a caption, and the descriptors of its own settings and object lists.
// Lookups by member name cover the class and its base classes, ignoring
// case.
//
// Owns its own member and member-object descriptors and deletes them when
// destroyed. The class registry (FWApplication) owns the descriptors of the
// registered classes.
#ifndef FW_FWCLASS_H
#define FW_FWCLASS_H

#include <list>
#include <string>
#include <vector>

#include "FWObject.h"
#include "FWType.h"

class FWMember;
class FWMemberObject;

typedef std::list<FWMember*> FWMemberList;
typedef std::list<FWMemberObject*> FWMemberObjectList;
typedef std::vector<const FWMember*> FWMemberVector;
typedef std::vector<const FWMemberObject*> FWMemberObjectVector;

class FWClass : public FWObject {
 public:
  // The classId of a descriptor not made by the registry; NewInstance
  // refuses it.
  static constexpr int NoClassId = 0;

  FWClass() { Initialize(); }
  // Fails with FWEInternal when the source has members: member descriptors
  // cannot be cloned.
  FWClass(const FWClass& o) : FWObject(o) { Copy(o); }
  ~FWClass() override;

  FWClass* New() const override;
  FWClass* Clone() const override;
  FWClass* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const FWClass* Cast(const FWObject* o) const override;
  FWClass* Cast(FWObject* o) const override;
  void Clear() override;
  // "FWClass" is not registered, so this always raises FWEAssertionFailed.
  const FWClass* GetClass() const override;
  void Validate(FWNotificationList& list) const override;

  FWClass& operator=(const FWClass& o);
  bool operator==(const FWClass& o) const;
  void Copy(const FWClass& o);
  void Initialize() { classId = NoClassId; }

  FWString GetName() const { return Name; }
  void SetName(const FWString& value) { Name = value; }
  FWString GetBaseName() const { return BaseName; }
  void SetBaseName(const FWString& value) { BaseName = value; }
  FWString GetCaption() const { return Caption; }
  void SetCaption(const FWString& value) { Caption = value; }
  int GetClassId() const { return classId; }
  void SetClassId(int value) { classId = value; }

  // The own lists; the non-const overloads let the registry fill them.
  const FWMemberList& GetOwnMembers() const { return ownMembers; }
  FWMemberList& GetOwnMembers();
  const FWMemberObjectList& GetOwnMemberObjects() const { return ownMemberObjects; }
  FWMemberObjectList& GetOwnMemberObjects();

  // The registered class named BaseName, looked up anew; null when none.
  const FWClass* GetBaseClass() const;
  // Every member of this class and its bases, sorted by name ignoring case.
  const FWMemberVector& GetMembers() const;
  const FWMemberObjectVector& GetMemberObjects() const;
  // The member of that name (ignoring case) here or in a base; null if none.
  const FWMember* GetMember(const std::string& name) const;
  const FWMemberObject* GetMemberObject(const std::string& name) const;

  // True when c is this class or derives from it.
  bool IsBaseOf(const FWClass* c) const;
  bool IsClassOf(const FWObject* o) const;
  // True when this class is c or derives from it.
  bool IsDerivedOf(const FWClass* c) const;

  // A new default-constructed object of the described class, chosen by
  // classId; the caller owns it. Defined with the settings schema.
  FWObject* NewInstance() const;

 private:
  void DeleteOwnLists();

  FWString BaseName;
  FWString Caption;
  FWString Name;
  FWMemberList ownMembers;
  FWMemberObjectList ownMemberObjects;
  int classId = NoClassId;

  // The caches hold pointers into this class's and its bases' own lists.
  // Each remembers the descriptor generation it was built in; a change to
  // any class's own lists starts a new generation, so a cache never outlives
  // the descriptors it points at.
  mutable FWMemberVector memberCache;
  mutable unsigned long memberCacheGeneration = 0;
  mutable FWMemberObjectVector memberObjectCache;
  mutable unsigned long memberObjectCacheGeneration = 0;
};

#endif  // FW_FWCLASS_H

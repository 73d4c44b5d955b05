/*
 * Implements the test classes' copying and comparison, and describes them to the framework at run
 * time. FWApplication::Init builds one FWClass per test class, with typed members that bind
 * setting names to getters and setters, and GetClass later finds that description by name.
 * FWClass::NewInstance goes the other way, from a class id to a new object. Init must therefore
 * have run before GetClass is called, and the ids given there must match the cases in NewInstance.
 */
#include "TestSchema.h"

#include <algorithm>
#include <iterator>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWHelper.h"
#include "FWTypedMember.h"

namespace {

enum { TestNodeId = 1, TestLeafId = 2, TestOtherId = 3 };

// Fills the caller's cache slot on the first call and returns it without a search afterwards. A
// name that Init did not register trips the assertion before the slot is written.
const FWClass* Lookup(const FWClass*& cache, const char* name) {
  if (cache == nullptr) {
    const FWClass* Class = FWApplication::GetInstance().GetClass(name);
    FW_ASSERT(Class);
    cache = Class;
  }
  return cache;
}

FWClass* AddClass(FWClassVector& classes, const char* name, const char* baseName, int id) {
  FWClass* c = new FWClass;
  c->SetName(name);
  c->SetBaseName(baseName);
  c->SetClassId(id);
  classes.push_back(c);
  return c;
}

}  // namespace

TestNode::~TestNode() {
  std::for_each(Children.begin(), Children.end(), Deleter());
}

TestNode* TestNode::Assign(const FWObject* o) {
  const TestNode* typed = Cast(o);
  // The cast is checked before anything is assigned, so a wrong type or a null pointer leaves this
  // node as it was.
  if (typed == nullptr) FW_THROW(BadCast, "TestNode");
  *this = *typed;
  return this;
}

bool TestNode::IsEqual(const FWObject* o) const {
  const TestNode* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

void TestNode::Clear() {
  // Only the base part and the children go. Label, Weight and Token keep their values, which Copy
  // relies on, as it sets them before it calls Clear.
  FWObject::Clear();
  std::for_each(Children.begin(), Children.end(), Deleter());
  Children.clear();
}

const FWClass* TestNode::GetClass() const {
  return Lookup(cachedClass, "TestNode");
}

TestNode& TestNode::operator=(const TestNode& o) {
  if (this != &o) {
    Copy(o);
    FWObject::operator=(o);
  }
  return *this;
}

bool TestNode::operator==(const TestNode& o) const {
  // Children are compared through the virtual IsEqual, so a TestLeaf on the left also compares its
  // Color. The size check below must come before std::equal, which would otherwise read past the
  // end of a shorter second list.
  const auto equal = [](const TestNode* a, const TestNode* b) { return a->IsEqual(b); };
  return Label == o.Label && Weight == o.Weight && Token == o.Token &&
         Children.size() == o.Children.size() &&
         std::equal(Children.begin(), Children.end(), o.Children.begin(), equal);
}

void TestNode::Copy(const TestNode& o) {
  if (this == &o) return;
  Label = o.Label;
  Weight = o.Weight;
  Token = o.Token;
  // The old children are deleted before those of o are read, so o must not be a node below this
  // one.
  Clear();
  std::copy(o.Children.begin(), o.Children.end(), CloneInserter(Children, Children.end()));
}

TestLeaf* TestLeaf::Assign(const FWObject* o) {
  const TestLeaf* typed = Cast(o);
  if (typed == nullptr) FW_THROW(BadCast, "TestLeaf");
  *this = *typed;
  return this;
}

bool TestLeaf::IsEqual(const FWObject* o) const {
  const TestLeaf* typed = Cast(o);
  return typed != nullptr && *this == *typed;
}

const FWClass* TestLeaf::GetClass() const {
  return Lookup(cachedClass, "TestLeaf");
}

TestLeaf& TestLeaf::operator=(const TestLeaf& o) {
  if (this != &o) {
    Copy(o);
    TestNode::operator=(o);
  }
  return *this;
}

bool TestLeaf::operator==(const TestLeaf& o) const {
  return TestNode::operator==(o) && Color == o.Color;
}

void TestLeaf::Copy(const TestLeaf& o) {
  if (this == &o) return;
  TestNode::Copy(o);
  Color = o.Color;
}

const FWClass* TestOther::GetClass() const {
  return Lookup(cachedClass, "TestOther");
}

void FWApplication::Init() {
  // A second call throws instead of registering every class twice.
  if (!classes.empty()) FW_THROW(Internal);
  FWClass* node = AddClass(classes, "TestNode", "", TestNodeId);
  node->GetOwnMembers().push_back(new FWTypedClassMember<FWString, TestNode>(
      "Label", node, "FWString", 0, "", 0, "", &TestNode::GetLabel, &TestNode::SetLabel));
  node->GetOwnMembers().push_back(new FWTypedClassMember<FWVariable<int>, TestNode>(
      "Weight", node, "FWInteger", 0, "", 0, "", &TestNode::GetWeight, &TestNode::SetWeight));
  FWMember* token = new FWTypedClassMember<FWString, TestNode>(
      "Token", node, "FWString", 0, "", 0, "", &TestNode::GetToken, &TestNode::SetToken);
  token->SetSecret(true);
  node->GetOwnMembers().push_back(token);
  // GetChildren is overloaded on const, and the declared pointer type picks the overload that
  // returns a modifiable list.
  TestNodeList& (TestNode::*children)() = &TestNode::GetChildren;
  node->GetOwnMemberObjects().push_back(new FWTypedClassMemberObject<TestNodeList, TestNode>(
      "Children", node, "TestNode", "", 0, "", "n", children));

  FWClass* leaf = AddClass(classes, "TestLeaf", "TestNode", TestLeafId);
  leaf->GetOwnMembers().push_back(new FWTypedClassMember<FWString, TestLeaf>(
      "Color", leaf, "FWString", 0, "", 0, "", &TestLeaf::GetColor, &TestLeaf::SetColor));

  FWClass* other = AddClass(classes, "TestOther", "", TestOtherId);
  other->GetOwnMembers().push_back(new FWTypedClassMember<FWVariable<int>, TestOther>(
      "Value", other, "FWInteger", 0, "", 0, "", &TestOther::GetValue, &TestOther::SetValue));

  std::sort(classes.begin(), classes.end(), FWMemberCompare(&FWClass::GetName, lti()));
}

FWObject* FWClass::NewInstance() const {
  // An id outside the enum throws, so a new class needs a case here as well as its entry in Init.
  switch (classId) {
    case TestNodeId:
      return new TestNode;
    case TestLeafId:
      return new TestLeaf;
    case TestOtherId:
      return new TestOther;
    default:
      FW_THROW(Internal);
  }
}

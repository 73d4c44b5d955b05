/*
 * Checks the runtime class descriptors: lookup in the registry, the merged member list, base and
 * derived relations, copying and comparing, plain objects and enums, and the path syntax that
 * finds an object in a tree. Many cases fetch the registered descriptors of TestNode, TestLeaf and
 * TestOther through Registered and compare them by address. Cases that change a descriptor build
 * one of their own, so the shared registry keeps its contents for the cases that follow. Failures
 * are checked through ThrownText, which is given the exception type and whose result is compared
 * with the message.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWEnum.h"
#include "FWMember.h"
#include "FWMemberObject.h"
#include "FWTestSupport.h"
#include "FWTypedMember.h"
#include "TestSchema.h"

namespace {

using testsupport::ThrownText;

// The lookup gives null for an unknown name and callers here use the result unchecked, so pass
// only names that the test schema registers.
const FWClass* Registered(const char* name) {
  return FWApplication::GetInstance().GetClass(name);
}

// Keeps the order of GetMembers, so comparing the result with a literal list checks the sorting as
// well as the content.
std::vector<std::string> MemberNames(const FWClass* c) {
  std::vector<std::string> names;
  for (const FWMember* m : c->GetMembers()) names.push_back(m->GetName());
  return names;
}

TEST(FWClassTest, RegistryFindsClassesIgnoringCase) {
  const FWApplication& registry = FWApplication::GetInstance();
  ASSERT_NE(registry.GetClass("TestNode"), nullptr);
  EXPECT_EQ(registry.GetClass("testnode"), registry.GetClass("TESTNODE"));
  EXPECT_EQ(registry.GetClass("TestNode")->GetName(), "TestNode");
  // Near misses on both sides: prefixes ("Test", "TestLea") and a longer name ("TestNodes") must
  // not match a registered class.
  for (const char* unknown : {"", "FWObject", "Test", "TestNodes", "TestLea"})
    EXPECT_EQ(registry.GetClass(unknown), nullptr) << unknown;
  // Classes and enums are looked up apart, so a class name finds no enum.
  EXPECT_EQ(registry.GetEnum("TestNode"), nullptr);

  std::vector<std::string> order;
  for (const FWClass* c : registry.GetClasses()) order.push_back(c->GetName());
  // The list is exact and sorted by name; registering another class in the test schema means
  // extending it here.
  EXPECT_EQ(order, (std::vector<std::string>{"TestLeaf", "TestNode", "TestOther"}));
  // The registry is already filled, as the lookups above show, and a further Init is refused with
  // an exception.
  EXPECT_EQ(ThrownText<FWEInternal>([] { FWApplication::GetInstance().Init(); }),
            "Internal consistency error");
}

TEST(FWClassTest, MembersMergeOwnAndInheritedSortedByName) {
  const FWClass* leaf = Registered("TestLeaf");
  const FWClass* node = Registered("TestNode");
  // The sort mixes own and inherited names: Color belongs to TestLeaf, while Label, Token and
  // Weight come from TestNode.
  EXPECT_EQ(MemberNames(leaf), (std::vector<std::string>{"Color", "Label", "Token", "Weight"}));
  EXPECT_EQ(leaf->GetBaseClass(), node);
  EXPECT_EQ(node->GetBaseClass(), nullptr);

  const FWMember* label = leaf->GetMember("LABEL");
  ASSERT_NE(label, nullptr);
  // An inherited member keeps the base as its owner, even when it is found through the derived
  // class.
  EXPECT_EQ(label->GetOwnerClass(), node);
  EXPECT_EQ(leaf->GetMember("color")->GetOwnerClass(), leaf);
  EXPECT_EQ(node->GetMember("Color"), nullptr) << "a base does not see derived members";
  // Children is a member object, which is kept apart from the plain members: GetMember does not
  // find it, just as GetMemberObject does not find Label.
  for (const char* unknown : {"", "Labe", "Labels", "Children"})
    EXPECT_EQ(leaf->GetMember(unknown), nullptr) << unknown;
  ASSERT_NE(leaf->GetMemberObject("children"), nullptr);
  EXPECT_EQ(leaf->GetMemberObject("Label"), nullptr);
  // Compares addresses, not contents: both calls must return a reference to the same container.
  EXPECT_EQ(&leaf->GetMembers(), &leaf->GetMembers()) << "the cache is kept";
}

TEST(FWClassTest, BaseAndDerivedRelations) {
  const FWClass* leaf = Registered("TestLeaf");
  const FWClass* node = Registered("TestNode");
  const FWClass* other = Registered("TestOther");
  EXPECT_TRUE(node->IsBaseOf(leaf));
  EXPECT_FALSE(leaf->IsBaseOf(node));
  EXPECT_TRUE(leaf->IsDerivedOf(node));
  EXPECT_FALSE(node->IsDerivedOf(leaf));
  // Both relations count a class as related to itself, so a caller that wants a strict base must
  // also compare the pointers.
  for (const FWClass* c : {leaf, node, other}) {
    EXPECT_TRUE(c->IsBaseOf(c));
    EXPECT_TRUE(c->IsDerivedOf(c));
  }
  EXPECT_FALSE(other->IsBaseOf(leaf));

  TestLeaf aLeaf;
  TestOther anOther;
  // An object of a derived class counts as one of the base: a TestLeaf passes for TestNode, the
  // unrelated TestOther does not.
  EXPECT_TRUE(node->IsClassOf(&aLeaf));
  EXPECT_FALSE(node->IsClassOf(&anOther));
  EXPECT_TRUE(node->GetMember("Label")->IsMemberOf(&aLeaf));
  // IsMemberOf is called with an object above and with a class here. Color is declared by
  // TestLeaf, so its base TestNode does not have it.
  EXPECT_FALSE(leaf->GetMember("Color")->IsMemberOf(node));

  // The text in brackets tells which argument was null: Class for the two relations, Object for
  // IsClassOf.
  EXPECT_EQ(ThrownText<FWEAssertionFailed>([&] { node->IsBaseOf(nullptr); }),
            "Assertion Failed (Class)");
  EXPECT_EQ(ThrownText<FWEAssertionFailed>([&] { node->IsDerivedOf(nullptr); }),
            "Assertion Failed (Class)");
  EXPECT_EQ(ThrownText<FWEAssertionFailed>([&] { node->IsClassOf(nullptr); }),
            "Assertion Failed (Object)");
}

// A class descriptor outside the registry, with one member of its own and
// the registered TestNode as its base.
std::unique_ptr<FWClass> MakeExtendedNode() {
  std::unique_ptr<FWClass> c(new FWClass);
  c->SetName("Extended");
  c->SetBaseName("TestNode");
  // The list takes over the raw pointer, and clearing the class deletes it. Extra reads and writes
  // through TestNode's label accessors.
  c->GetOwnMembers().push_back(new FWTypedClassMember<FWString, TestNode>(
      "Extra", c.get(), "FWString", 0, "", 0, "", &TestNode::GetLabel, &TestNode::SetLabel));
  return c;
}

TEST(FWClassTest, CachesForgetDeletedDescriptors) {
  std::unique_ptr<FWClass> c = MakeExtendedNode();
  // This lookup builds the cache before Clear runs; without it the checks below could not show
  // that a stale cache is dropped.
  ASSERT_NE(c->GetMember("Extra"), nullptr);
  // Extra and the inherited Label, Token and Weight.
  EXPECT_EQ(c->GetMembers().size(), 4u);

  c->Clear();
  EXPECT_TRUE(c->GetOwnMembers().empty());
  EXPECT_EQ(c->GetMember("Extra"), nullptr);
  // Clear removes the own members, yet the inherited ones are still found through the base.
  EXPECT_EQ(MemberNames(c.get()), (std::vector<std::string>{"Label", "Token", "Weight"}));

  // Copying over a class whose cache is built: the copy's own members are
  // deleted before cloning the source's fails.
  std::unique_ptr<FWClass> target = MakeExtendedNode();
  ASSERT_NE(target->GetMember("Extra"), nullptr);
  std::unique_ptr<FWClass> source = MakeExtendedNode();
  EXPECT_EQ(ThrownText<FWEInternal>([&] { *target = *source; }), "Internal consistency error");
  // The failed assignment is not rolled back: target has lost Extra and is left with the three
  // inherited members.
  EXPECT_EQ(target->GetMember("Extra"), nullptr);
  EXPECT_EQ(target->GetMembers().size(), 3u);
  EXPECT_EQ(ThrownText<FWEInternal>([&] { delete source->Clone(); }), "Internal consistency error");
}

TEST(FWClassTest, DescriptorPattern) {
  FWClass a;
  a.SetName("A");
  a.SetBaseName("B");
  a.SetCaption("C");
  // This descriptor has no members of its own, which is why it can be cloned while the ones from
  // MakeExtendedNode cannot.
  std::unique_ptr<FWClass> copy(a.Clone());
  EXPECT_TRUE(copy->IsEqual(&a));
  EXPECT_EQ(copy->GetClassId(), FWClass::NoClassId);
  EXPECT_EQ(ThrownText<FWEInternal>([&] { copy->NewInstance(); }), "Internal consistency error");
  copy->SetCaption("other");
  EXPECT_FALSE(copy->IsEqual(&a));
  // An object of another class is no error for IsEqual and Cast, which answer false and null;
  // Assign raises an exception instead.
  TestOther notAClass;
  EXPECT_FALSE(a.IsEqual(&notAClass));
  EXPECT_EQ(a.Cast(&notAClass), nullptr);
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { a.Assign(&notAClass); }), "Cannot cast to FWClass");
  // A class descriptor has no descriptor of its own and asserts when asked for one, whereas a
  // plain FWObject answers null.
  EXPECT_EQ(ThrownText<FWEAssertionFailed>([&] { a.GetClass(); }), "Assertion Failed (Class)");
}

TEST(FWClassTest, MemberDescriptorsCompareWithoutOwner) {
  const FWClass* node = Registered("TestNode");
  const FWClass* leaf = Registered("TestLeaf");
  FWDummyMember inNode;
  inNode.SetName("X");
  inNode.SetOwnerClass(node);
  FWDummyMember inLeaf;
  inLeaf.SetName("X");
  inLeaf.SetOwnerClass(leaf);
  // The two differ in their owner alone and still count as equal; the size set next shows that
  // other fields do matter.
  EXPECT_TRUE(inNode.IsEqual(&inLeaf));
  inLeaf.SetSize(3);
  EXPECT_FALSE(inNode.IsEqual(&inLeaf));

  EXPECT_EQ(ThrownText<FWEInternal>([&] { inNode.New(); }), "Internal consistency error");
  EXPECT_EQ(ThrownText<FWEInternal>([&] { inNode.Clone(); }), "Internal consistency error");
  EXPECT_EQ(ThrownText<FWEAssertionFailed>([&] { inNode.GetClass(); }), "Assertion Failed (Class)");

  // Null and 0 are different values here: a registered member has a size that is set and equals 0,
  // while a default-constructed one has fields that are still null.
  FWMember* constructed = node->GetOwnMembers().front();
  EXPECT_FALSE(constructed->GetSize().IsNull());
  EXPECT_EQ(constructed->GetSize().GetValue(), 0);
  EXPECT_TRUE(inNode.GetRequired().IsNull()) << "the default constructor leaves Required null";

  FWDummyMemberObject objects;
  objects.SetName("Y");
  EXPECT_EQ(ThrownText<FWEInternal>([&] { objects.Clone(); }), "Internal consistency error");
  // The caller owns the returned accessor, hence the unique_ptr. A null object is accepted here
  // and gives an accessor that is not typed.
  std::unique_ptr<VirtualAccessor> plain(objects.GetBeginFor(nullptr));
  EXPECT_FALSE(plain->IsTyped());
}

TEST(FWClassTest, PlainObjectAndEnum) {
  FWObject plain;
  EXPECT_EQ(plain.GetClass(), nullptr);
  std::unique_ptr<FWObject> fresh(plain.New());
  EXPECT_TRUE(plain.IsEqual(fresh.get()));
  EXPECT_EQ(plain.Cast(fresh.get()), fresh.get());
  // The empty path names the object itself, even for an object without a class; a named step finds
  // nothing there.
  EXPECT_EQ(plain.GetObjectBySpecifier(""), &plain);
  EXPECT_EQ(plain.GetObjectBySpecifier("Ports"), nullptr);

  FWEnum e;
  e.SetName("Colors");
  e.SetCaptions({"red", "green"});
  EXPECT_EQ(e.GetCaption(1), "green");
  // Captions are counted from 0, and an index outside the list on either side gives an empty
  // string.
  EXPECT_EQ(e.GetCaption(-1), "");
  EXPECT_EQ(e.GetCaption(2), "");
  EXPECT_EQ(e.GetIndex("green"), 1);
  // Captions match by case, unlike class and member names. A miss gives 0, which is also the
  // position of the first caption.
  EXPECT_EQ(e.GetIndex("Green"), 0);
  std::unique_ptr<FWEnum> copy(e.Clone());
  EXPECT_EQ(copy->GetIndex("green"), 1) << "a copy keeps the captions";
  EXPECT_TRUE(copy->IsEqual(&e));
  EXPECT_EQ(ThrownText<FWEAssertionFailed>([&] { e.GetClass(); }), "Assertion Failed (Class)");
}

TEST(FWClassTest, ObjectBySpecifier) {
  TestNode root;
  for (const char* label : {"first", "second"}) {
    root.GetChildren().push_back(new TestNode);
    root.GetChildren().back()->SetLabel(label);
  }
  // A TestLeaf stored in a list of TestNode, one level further down, serves the paths with two
  // steps.
  TestNode* grandchild = new TestLeaf;
  root.GetChildren().back()->GetChildren().push_back(grandchild);
  const FWObject* first = root.GetChildren().front();
  const FWObject* second = root.GetChildren().back();

  struct Case {
    const char* specifier;
    const FWObject* expected;
  };
  // A path is a chain of steps joined by dots, each a name with an optional index that counts from
  // 0 and defaults to 0. "Children:1.Children" goes to the second child and then to its first
  // child, the grandchild. An index out of range, an unknown name or a plain member such as Label
  // gives null rather than an exception.
  const Case cases[] = {
      {"", &root},
      {".", &root},
      {"Children", first},
      {".Children", first},
      {"children:0", first},
      {"Children:1", second},
      {"Children:2", nullptr},
      {"Children:-1", nullptr},
      {"Children:1.Children", grandchild},
      {"Children:1.Children:0.Children", nullptr},
      {"Children:0.Children", nullptr},
      {"Nope", nullptr},
      {"Label", nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(root.GetObjectBySpecifier(c.specifier), c.expected) << c.specifier;
}

}  // namespace

/*
 * Edits and walks a TestNode's children through positions that the class description hands out,
 * then reads and sets single members by name. A member description is not tied to an object: the
 * parent or target is passed with each call and its type is checked at run time, a mismatch
 * raising FWEBadCast. GetBeginFor, GetEndFor and Clone return accessors that the caller must free,
 * so they go into a unique_ptr or an ObjectIterator at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWIterator.h"
#include "FWMemberObject.h"
#include "FWTestSupport.h"
#include "FWTypedMember.h"
#include "TestSchema.h"

namespace {

using testsupport::ThrownText;

const FWMemberObject* Children() {
  return FWApplication::GetInstance().GetClass("TestNode")->GetMemberObject("Children");
}

// Appends the way the configuration reader does: through a clone of an
// end-positioned accessor.
void Append(TestNode& parent, FWObject* child) {
  std::unique_ptr<VirtualAccessor> end(Children()->GetEndFor(&parent));
  std::unique_ptr<VirtualAccessor> accessor(end->Clone());
  // The original is freed before its clone is used, so a clone must carry its own position and
  // must not refer back to its source.
  end.reset();
  accessor->Insert(child);
  accessor->Increment();
}

std::vector<std::string> Labels(const TestNode& parent) {
  std::vector<std::string> labels;
  for (const TestNode* child : parent.GetChildren()) labels.push_back(child->GetLabel());
  return labels;
}

TEST(FWIteratorTest, AppendsKeepOrderAndDeleteMovesOn) {
  TestNode parent;
  for (const char* label : {"a", "b", "c"}) {
    TestNode* child = new TestNode;
    child->SetLabel(label);
    Append(parent, child);
  }
  EXPECT_EQ(Labels(parent), (std::vector<std::string>{"a", "b", "c"}));

  std::unique_ptr<VirtualAccessor> position(Children()->GetBeginFor(&parent));
  EXPECT_TRUE(position->IsTyped());
  // Takes over the object before its entry goes. Delete only removes the entry from the list; the
  // object itself is left for the caller to free, here through this pointer.
  std::unique_ptr<FWObject> removed(position->Get());
  position->Delete();
  // Deleting "a" leaves the position on the element that followed it, so a loop that deletes must
  // not increment as well.
  EXPECT_EQ(static_cast<TestNode*>(position->Get())->GetLabel(), "b");
  EXPECT_EQ(Labels(parent), (std::vector<std::string>{"b", "c"}));

  position->Increment();
  position->Decrement();
  EXPECT_EQ(static_cast<TestNode*>(position->Get())->GetLabel(), "b");
  std::unique_ptr<VirtualAccessor> same(position->Clone());
  EXPECT_TRUE(position->IsEqual(same.get()));
  // Moving the clone from "b" to "c" leaves the original on "b", which is why the two stop being
  // equal.
  same->Increment();
  EXPECT_FALSE(position->IsEqual(same.get()));
}

TEST(FWIteratorTest, TypedAccessorRefusesForeignObjectsAndAccessors) {
  TestNode parent;
  TestOther stranger;
  std::unique_ptr<VirtualAccessor> end(Children()->GetEndFor(&parent));
  // The stranger lives on the stack, so the list must never take its address. A null pointer is
  // refused with the same message, and both refusals leave the list empty.
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { end->Insert(&stranger); }),
            "Cannot cast to container member class");
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { end->Insert(nullptr); }),
            "Cannot cast to container member class");
  EXPECT_TRUE(parent.GetChildren().empty());

  VirtualAccessor plain;
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { end->IsEqual(&plain); }), "Cannot cast to accessor type");
  // With no children the end position is also the first one, and there is nothing to return or
  // remove.
  EXPECT_EQ(ThrownText<FWEAccessAtEnd>([&] { end->Get(); }), "Get after last record");
  EXPECT_EQ(ThrownText<FWEAccessAtEnd>([&] { end->Delete(); }), "Delete after last record");

  // Here the parent is of the wrong class, so the message names TestNode instead of the
  // container's member class.
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { Children()->GetBeginFor(&stranger); }),
            "Cannot cast to TestNode");
}

TEST(FWIteratorTest, PlainAccessorHasNoPosition) {
  VirtualAccessor plain;
  EXPECT_FALSE(plain.IsTyped());
  std::unique_ptr<VirtualAccessor> clone(plain.Clone());
  EXPECT_FALSE(clone->IsTyped());
  TestNode node;
  // An accessor without a type can only be cloned and asked whether it is typed; the six
  // operations that need a position all fail with this text.
  const std::string internal = "Internal consistency error";
  EXPECT_EQ(ThrownText<FWEInternal>([&] { plain.Get(); }), internal);
  EXPECT_EQ(ThrownText<FWEInternal>([&] { plain.Increment(); }), internal);
  EXPECT_EQ(ThrownText<FWEInternal>([&] { plain.Decrement(); }), internal);
  EXPECT_EQ(ThrownText<FWEInternal>([&] { plain.Delete(); }), internal);
  EXPECT_EQ(ThrownText<FWEInternal>([&] { plain.Insert(&node); }), internal);
  EXPECT_EQ(ThrownText<FWEInternal>([&] { plain.IsEqual(clone.get()); }), internal);
}

TEST(FWIteratorTest, ObjectIteratorWalksAndOwnsItsAccessor) {
  TestNode parent;
  for (const char* label : {"x", "y"}) {
    TestNode* child = new TestNode;
    child->SetLabel(label);
    Append(parent, child);
  }
  std::vector<std::string> seen;
  // The iterator takes over the accessor passed to it, so the raw pointers from GetBeginFor and
  // GetEndFor are not freed here. The end is made once and compared on each round.
  const ObjectIterator end(Children()->GetEndFor(&parent));
  for (ObjectIterator it(Children()->GetBeginFor(&parent)); it != end; ++it)
    seen.push_back(static_cast<TestNode*>(*it)->GetLabel());
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "y"}));

  ObjectIterator first(Children()->GetBeginFor(&parent));
  ObjectIterator copy = first;
  // If both iterators shared one accessor, this step would move them together and they would still
  // be equal.
  ++copy;
  EXPECT_NE(first, copy);
}

TEST(FWIteratorTest, TypedMembersCheckObjectAndValueTypes) {
  const FWClass* node = FWApplication::GetInstance().GetClass("TestNode");
  const FWMember* weight = node->GetMember("Weight");
  const FWMember* label = node->GetMember("Label");
  TestLeaf leaf;
  TestOther other;

  // The leaf was given no weight, so 5 is what a new TestLeaf starts with.
  EXPECT_EQ(weight->GetForString(&leaf), "5") << "a derived object is accepted";
  // For this member the empty string means null, and null reads back as the empty string. The
  // label below keeps its blanks and quotes unchanged.
  weight->SetForString(&leaf, "");
  EXPECT_TRUE(leaf.GetWeight().IsNull());
  EXPECT_EQ(weight->GetForString(&leaf), "");
  label->SetForString(&leaf, " keep \"this\" ");
  EXPECT_EQ(leaf.GetLabel(), " keep \"this\" ");

  FWVariable<int> number(12);
  weight->SafeSetFor(&leaf, &number);
  FWVariable<int> read;
  weight->SafeGetFor(&leaf, &read);
  EXPECT_EQ(read.GetValue(), 12);

  // A wrong value names the type the member holds; a wrong or null object names the class that
  // owns the member.
  FWString text;
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { weight->SafeGetFor(&leaf, &text); }),
            "Cannot cast to FWInteger");
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { label->SafeSetFor(&leaf, &number); }),
            "Cannot cast to FWString");
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { label->SafeSetFor(&leaf, nullptr); }),
            "Cannot cast to FWString");
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { weight->GetForString(&other); }),
            "Cannot cast to TestNode");
  EXPECT_EQ(ThrownText<FWEBadCast>([&] { weight->SetForString(nullptr, "1"); }),
            "Cannot cast to TestNode");
}

}  // namespace

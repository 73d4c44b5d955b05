// A small schema of its own for the framework's tests, so that the object
// model and the configuration format are exercised without the daemon's
// classes: nodes that hold nodes (any depth), a derived leaf, and an
// unrelated class.
//
//   TestNode  (id 1): Label, Weight (default 5), Token (secret); Children
//   TestLeaf  (id 2, base TestNode): Color (default "red")
//   TestOther (id 3): Value
#ifndef TESTS_FW_TESTSCHEMA_H
#define TESTS_FW_TESTSCHEMA_H

#include <list>

#include "FWObject.h"
#include "FWType.h"

// Declared ahead so that the list type can be named before the class that holds such a list is
// complete.
class TestNode;
typedef std::list<TestNode*> TestNodeList;

// Owns its children through plain pointers: the destructor and Clear delete them, and copying
// gives the new node a list of its own. A child must therefore sit in one list only.
class TestNode : public FWObject {
 public:
  TestNode() { Initialize(); }
  // Initialize is not needed here, since Copy sets Weight along with the other fields.
  TestNode(const TestNode& o) : FWObject(o) { Copy(o); }
  ~TestNode() override;

  TestNode* New() const override { return new TestNode; }
  TestNode* Clone() const override { return new TestNode(*this); }
  TestNode* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  // Gives null for a null pointer or an unrelated class. A TestLeaf passes, because it is a
  // TestNode too.
  const TestNode* Cast(const FWObject* o) const override {
    return dynamic_cast<const TestNode*>(o);
  }
  TestNode* Cast(FWObject* o) const override { return dynamic_cast<TestNode*>(o); }
  void Clear() override;
  const FWClass* GetClass() const override;

  TestNode& operator=(const TestNode& o);
  bool operator==(const TestNode& o) const;
  void Copy(const TestNode& o);
  // Not virtual: each default constructor runs the version of its own class, so a new TestLeaf
  // first gets Weight 5 from TestNode() and then its Color.
  void Initialize() { Weight = 5; }

  FWString GetLabel() const { return Label; }
  void SetLabel(const FWString& value) { Label = value; }
  FWVariable<int> GetWeight() const { return Weight; }
  void SetWeight(const FWVariable<int>& value) { Weight = value; }
  FWString GetToken() const { return Token; }
  void SetToken(const FWString& value) { Token = value; }
  // A pointer pushed into this list belongs to the node from then on and must come from new. One
  // that is taken out must be deleted by the caller.
  TestNodeList& GetChildren() { return Children; }
  const TestNodeList& GetChildren() const { return Children; }

 private:
  FWString Label;
  FWVariable<int> Weight;
  FWString Token;
  TestNodeList Children;
};

// Adds Color to all that a node has, children included. Clear is inherited and leaves Color alone.
class TestLeaf : public TestNode {
 public:
  TestLeaf() { Initialize(); }
  TestLeaf(const TestLeaf& o) : TestNode(o) { Copy(o); }

  TestLeaf* New() const override { return new TestLeaf; }
  TestLeaf* Clone() const override { return new TestLeaf(*this); }
  TestLeaf* Assign(const FWObject* o) override;
  bool IsEqual(const FWObject* o) const override;
  const TestLeaf* Cast(const FWObject* o) const override {
    return dynamic_cast<const TestLeaf*>(o);
  }
  TestLeaf* Cast(FWObject* o) const override { return dynamic_cast<TestLeaf*>(o); }
  const FWClass* GetClass() const override;

  TestLeaf& operator=(const TestLeaf& o);
  bool operator==(const TestLeaf& o) const;
  void Copy(const TestLeaf& o);
  void Initialize() { Color = "red"; }

  FWString GetColor() const { return Color; }
  void SetColor(const FWString& value) { Color = value; }

 private:
  FWString Color;
};

// Holds a plain value and no pointers, so the copy constructor the compiler supplies is enough for
// Clone. Deriving from FWObject directly makes the casts of TestNode and TestLeaf give null for
// it.
class TestOther : public FWObject {
 public:
  TestOther* New() const override { return new TestOther; }
  TestOther* Clone() const override { return new TestOther(*this); }
  const TestOther* Cast(const FWObject* o) const override {
    return dynamic_cast<const TestOther*>(o);
  }
  TestOther* Cast(FWObject* o) const override { return dynamic_cast<TestOther*>(o); }
  const FWClass* GetClass() const override;

  FWVariable<int> GetValue() const { return Value; }
  void SetValue(const FWVariable<int>& value) { Value = value; }

 private:
  FWVariable<int> Value;
};

#endif  // TESTS_FW_TESTSCHEMA_H

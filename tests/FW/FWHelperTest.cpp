/*
 * Checks small helpers for use with standard containers and algorithms: comparators that ignore
 * case, an inserter that clones objects as std::copy runs, a deleter for lists of raw pointers,
 * and adapters that turn a getter into a comparison of two objects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <vector>

#include "FWHelper.h"
#include "TestSchema.h"

namespace {

TEST(FWHelperTest, LtiOrdersIgnoringCaseWithPrefixesFirst) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // "Ports" and "ports" give false both ways round, so an ordered container treats them as one
  // key. A prefix sorts before the longer name. As a signed char \xe9 is -23, below the 97 of 'a'.
  const Case cases[] = {
      {"abc", "ABD", true},
      {"ABD", "abc", false},
      {"Ports", "ports", false},
      {"ports", "Ports", false},
      {"Port", "Ports", true},
      {"Ports", "Port", false},
      {"", "a", true},
      {"", "", false},
      {"Z", "a", false},
      {"a", "Z", true},
      // Mapped bytes compare as signed values: a high byte sorts first.
      {"\xe9", "a", true},
      {"a", "\xe9", false},
      {"IncomingPort", "incomingserver", true},
  };
  for (const Case& c : cases) EXPECT_EQ(lti()(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_TRUE(ltci()('a', 'B'));
  EXPECT_FALSE(ltci()('b', 'B'));
}

TEST(FWHelperTest, CloneInserterDeepCopiesInOrderBeforeThePosition) {
  TestNodeList source;
  for (const char* label : {"one", "two", "three"}) {
    source.push_back(new TestNode);
    source.back()->SetLabel(label);
  }
  TestNodeList target;
  target.push_back(new TestNode);
  target.back()->SetLabel("last");

  // The clones go in before the element that was first at the start, so "last" stays at the end.
  // Inserting at the current front each time would reverse them.
  std::copy(source.begin(), source.end(), CloneInserter(target, target.begin()));

  std::vector<std::string> labels;
  for (const TestNode* node : target) labels.push_back(node->GetLabel());
  EXPECT_EQ(labels, (std::vector<std::string>{"one", "two", "three", "last"}));
  // The clones are new objects, not the source's.
  EXPECT_TRUE(std::find(source.begin(), source.end(), target.front()) == source.end());

  // The lists hold raw pointers, so originals and clones are both deleted here; as they are
  // separate objects, none is deleted twice.
  std::for_each(source.begin(), source.end(), Deleter());
  std::for_each(target.begin(), target.end(), Deleter());
}

TEST(FWHelperTest, MemberCompareAppliesTheGetterToBoth) {
  TestNode light;
  light.SetWeight(1);
  light.SetLabel("b");
  TestNode heavy;
  heavy.SetWeight(9);
  heavy.SetLabel("B");

  const auto byLabel = FWMemberCompare(&TestNode::GetLabel, lti());
  // The labels differ in case alone, so neither sorts before the other.
  EXPECT_FALSE(byLabel(&light, &heavy));
  EXPECT_FALSE(byLabel(&heavy, &light));

  const auto sameWeight = FWMemberEqual(&TestNode::GetWeight);
  EXPECT_FALSE(sameWeight(&light, &heavy));
  // The getter is called at each comparison, so the new weight counts without building the
  // predicate again.
  heavy.SetWeight(1);
  EXPECT_TRUE(sameWeight(&light, &heavy));
}

}  // namespace

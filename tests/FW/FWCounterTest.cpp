/*
 * Checks a set of named 32-bit counters: which calls create an entry, which leave a missing one
 * alone, and how values add up and wrap. Cases work on an FWCounter of their own, apart from the
 * one that uses the process-wide Counter.
 */
#include <gtest/gtest.h>

#include <string>

#include "FWCounter.h"

namespace {

TEST(FWCounterTest, IncrementCreatesThenAdds) {
  FWCounter c;
  c.Increment("a", 5);
  EXPECT_TRUE(c.Exists("a"));
  EXPECT_EQ(c.Get("a"), 5u);
  c.Increment("a", 7);
  EXPECT_EQ(c.Get("a"), 12u);
}

TEST(FWCounterTest, SetCreatesEvenWithZero) {
  FWCounter c;
  c.Set("b", 0);
  EXPECT_TRUE(c.Exists("b"));
  EXPECT_EQ(c.Get("b"), 0u);
  c.Set("b", 9);
  c.Set("b", 4);
  EXPECT_EQ(c.Get("b"), 4u);
}

TEST(FWCounterTest, ClearOnlyTouchesExistingCounters) {
  FWCounter c;
  // A result of 42 means there is no such counter, and none is created; 0 means that it was reset.
  EXPECT_EQ(c.Clear("c"), 42);
  EXPECT_FALSE(c.Exists("c"));
  c.Increment("c", 3);
  EXPECT_EQ(c.Clear("c"), 0);
  EXPECT_TRUE(c.Exists("c"));
  EXPECT_EQ(c.Get("c"), 0u);
}

TEST(FWCounterTest, GetOfAMissingCounterCreatesNothing) {
  FWCounter c;
  EXPECT_EQ(c.Get("missing"), 0u);
  EXPECT_FALSE(c.Exists("missing"));
}

TEST(FWCounterTest, IncrementWrapsModulo32Bits) {
  FWCounter c;
  c.Set("w", 4294967295u);
  // 4294967295 + 2 is 2^32 + 1, which leaves 1.
  c.Increment("w", 2);
  EXPECT_EQ(c.Get("w"), 1u);
  c.Increment("w", 4294967295u);  // adding 2^32 - 1 is subtracting one
  EXPECT_EQ(c.Get("w"), 0u);
}

TEST(FWCounterTest, NamesCompareByteForByte) {
  FWCounter c;
  c.Increment("Port_Sessions", 1);
  c.Increment("port_sessions", 2);
  // The explicit length keeps the NUL byte inside the name. Cut off at the NUL it would become
  // "a", which the last check rules out.
  c.Increment(std::string("a\0b", 3), 3);
  EXPECT_EQ(c.Get("Port_Sessions"), 1u);
  EXPECT_EQ(c.Get("port_sessions"), 2u);
  EXPECT_EQ(c.Get(std::string("a\0b", 3)), 3u);
  EXPECT_FALSE(c.Exists("a"));
}

TEST(FWCounterTest, TheProcessWideCounterIsUsable) {
  const std::string name = "FWCounterTest_Global";
  // Set comes first because this counter outlives the case, so an earlier value under the same
  // name must not count.
  Counter.Set(name, 11);
  Counter.Increment(name, 1);
  EXPECT_EQ(Counter.Get(name), 12u);
}

}  // namespace

// A slot is the counter itself: what is added through it is what Get reads,
// with the same wrap, and it stays valid as other counters are made.
TEST(FWCounterTest, SlotAddsToTheNamedCounter) {
  FWCounter c;
  c.Increment("a", 5);
  uint32_t& a = c.Slot("a");
  FWCounter::Add(a, 7);
  EXPECT_EQ(c.Get("a"), 12u);
  uint32_t& fresh = c.Slot("fresh");
  EXPECT_TRUE(c.Exists("fresh"));
  // So many insertions would move the entries of a container without stable references, and fresh
  // would then dangle.
  for (int i = 0; i < 100; ++i) c.Increment("other" + std::to_string(i), 1);
  FWCounter::Add(fresh, 0xFFFFFFFFu);
  FWCounter::Add(fresh, 2);
  EXPECT_EQ(c.Get("fresh"), 1u);
  // Clear zeroes the counter in place and does not remove it, so the slot taken earlier still
  // leads to it: 0 + 3 is 3.
  EXPECT_EQ(c.Clear("fresh"), 0);
  FWCounter::Add(fresh, 3);
  EXPECT_EQ(c.Get("fresh"), 3u);
}

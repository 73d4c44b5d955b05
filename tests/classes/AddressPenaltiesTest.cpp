// Failed logins by address on a clock of the test's own: when the checks of
// an address are slowed, how the delay grows, that right passwords are
// paced alike, and when an address is forgotten.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "AddressPenalties.h"

namespace {

using namespace std::chrono_literals;
using Clock = AddressPenalties::Clock;

class AddressPenaltiesTest : public ::testing::Test {
 protected:
  // A check of the address at its first due moment, at least a second
  // after the last one.
  AddressPenalties::Outcome Check(const std::string& address, bool failed) {
    now = std::max(now + 1s, penalties.CheckDue(address));
    return penalties.RecordCheck(address, failed, now, bounds);
  }

  MonitoringBounds bounds;
  AddressPenalties penalties;
  Clock::time_point now = Clock::time_point() + 1000h;
};

TEST_F(AddressPenaltiesTest, PastTheFreeFailuresEveryCheckWaitsAGrowingDelay) {
  for (size_t i = 0; i < bounds.freeFailures; ++i) {
    const auto outcome = Check("127.0.0.2", true);
    EXPECT_EQ(outcome.delay, Clock::duration::zero()) << i;
    EXPECT_LE(penalties.CheckDue("127.0.0.2"), now);
  }
  const auto first = Check("127.0.0.2", true);
  EXPECT_TRUE(first.started);
  EXPECT_EQ(first.delay, bounds.firstCheckDelay);
  EXPECT_EQ(penalties.CheckDue("127.0.0.2"), now + bounds.firstCheckDelay);
  // Doubling, up to the most.
  Clock::duration expected = bounds.firstCheckDelay;
  for (int i = 0; i < 6; ++i) {
    expected = std::min<Clock::duration>(expected * 2, bounds.maxCheckDelay);
    const auto next = Check("127.0.0.2", true);
    EXPECT_FALSE(next.started);
    EXPECT_EQ(next.delay, expected) << i;
  }
  EXPECT_EQ(expected, bounds.maxCheckDelay);
  // The right password is paced like a wrong one, and clears nothing.
  EXPECT_EQ(Check("127.0.0.2", false).delay, bounds.maxCheckDelay);
  EXPECT_EQ(Check("127.0.0.2", true).delay, bounds.maxCheckDelay);
  // Other addresses are not slowed.
  EXPECT_LE(penalties.CheckDue("127.0.0.3"), now);
  EXPECT_EQ(Check("127.0.0.3", true).delay, Clock::duration::zero());
}

// However the checks come, at their due moments: over a long run no more
// than the window allows at the most delay, plus the free ones.
TEST_F(AddressPenaltiesTest, GuessingStaysAtTheNamedRate) {
  const Clock::time_point start = now + 1s;
  size_t checks = 0;
  const auto hour = start + 1h;
  while (now < hour) {
    now = std::max(now, penalties.CheckDue("127.0.0.2"));
    if (now >= hour) break;
    penalties.RecordCheck("127.0.0.2", true, now, bounds);
    ++checks;
    now += 1ms;
  }
  const auto perWindow = bounds.failureWindow / bounds.maxCheckDelay;
  EXPECT_LE(checks, static_cast<size_t>(60 * perWindow) + bounds.freeFailures + 4);
  EXPECT_GE(checks, static_cast<size_t>(60 * perWindow));
}

TEST_F(AddressPenaltiesTest, FailuresSlowerThanTheWindowNeverSlow) {
  for (int i = 0; i < 50; ++i) {
    now += bounds.failureWindow / bounds.freeFailures;
    EXPECT_EQ(penalties.RecordCheck("127.0.0.2", true, now, bounds).delay, Clock::duration::zero())
        << i;
  }
}

TEST_F(AddressPenaltiesTest, ForgetsQuietAddressesAndStaysWithinItsCapacity) {
  // A right password from an address never seen costs no record.
  Check("127.0.0.4", false);
  EXPECT_EQ(penalties.Size(), 0u);
  for (size_t i = 0; i <= bounds.freeFailures; ++i) Check("127.0.0.2", true);
  EXPECT_GT(penalties.CheckDue("127.0.0.2"), now);
  EXPECT_EQ(penalties.Size(), 1u);
  penalties.Expire(now + bounds.addressMemory - 1s, bounds);
  EXPECT_EQ(penalties.Size(), 1u);
  penalties.Expire(now + bounds.addressMemory, bounds);
  EXPECT_EQ(penalties.Size(), 0u);
  EXPECT_EQ(Check("127.0.0.2", true).delay, Clock::duration::zero());
  // Slowed, an address stays slowed until a window passes without a failure.
  for (size_t i = 0; i <= bounds.freeFailures; ++i) Check("127.0.0.5", true);
  now += bounds.failureWindow - 2s;
  EXPECT_EQ(Check("127.0.0.5", false).delay, bounds.firstCheckDelay);
  now += bounds.failureWindow;
  EXPECT_EQ(Check("127.0.0.5", true).delay, Clock::duration::zero());

  bounds.maxAddresses = 100;
  for (size_t i = 0; i < bounds.maxAddresses + 50; ++i)
    Check("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), true);
  EXPECT_EQ(penalties.Size(), bounds.maxAddresses);
}

}  // namespace

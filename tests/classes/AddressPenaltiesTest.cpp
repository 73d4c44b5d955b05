// Failed logins by address on a clock of the test's own: when a penalty
// starts, how long it lasts, what it refuses and when it is forgotten.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "AddressPenalties.h"

namespace {

using namespace std::chrono_literals;
using Clock = AddressPenalties::Clock;

class AddressPenaltiesTest : public ::testing::Test {
 protected:
  // Failures of the address one second apart from at; whether the last
  // started a penalty, and its length.
  bool Fail(const std::string& address, size_t count, Clock::time_point& at,
            Clock::duration& length) {
    bool started = false;
    for (size_t i = 0; i < count; ++i) {
      at += 1s;
      started = penalties.RecordFailure(address, at, length);
    }
    return started;
  }

  AddressPenalties penalties;
  Clock::time_point now = Clock::time_point() + 1000h;
  Clock::duration length{};
};

TEST_F(AddressPenaltiesTest, MoreThanTheRateStartsAPenaltyThatRefusesAndEnds) {
  EXPECT_FALSE(Fail("127.0.0.2", AddressPenalties::MaxFailures, now, length));
  EXPECT_FALSE(penalties.Refuse("127.0.0.2", now));
  EXPECT_TRUE(Fail("127.0.0.2", 1, now, length));
  EXPECT_EQ(length, Clock::duration(AddressPenalties::FirstPenalty));
  const Clock::time_point started = now;

  // Only that address, for the whole penalty, every refusal counted.
  EXPECT_FALSE(penalties.Refuse("127.0.0.3", now));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(penalties.Refuse("127.0.0.2", now + 10s * i));
  EXPECT_TRUE(penalties.Expire(started + AddressPenalties::FirstPenalty - 1s).empty());
  EXPECT_TRUE(penalties.Refuse("127.0.0.2", started + AddressPenalties::FirstPenalty - 1s));
  const auto ended = penalties.Expire(started + AddressPenalties::FirstPenalty);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].address, "127.0.0.2");
  EXPECT_EQ(ended[0].refused, 4u);
  EXPECT_FALSE(penalties.Refuse("127.0.0.2", started + AddressPenalties::FirstPenalty));
  EXPECT_TRUE(penalties.Expire(started + AddressPenalties::FirstPenalty + 1s).empty());
}

TEST_F(AddressPenaltiesTest, FailuresSlowerThanTheRateNeverStartOne) {
  for (int i = 0; i < 100; ++i) {
    now += AddressPenalties::FailureWindow / AddressPenalties::MaxFailures;
    EXPECT_FALSE(penalties.RecordFailure("127.0.0.2", now, length)) << i;
  }
}

// Each later penalty of an address lasts twice as long, up to the longest;
// once quiet for long enough, the address starts again from the first.
TEST_F(AddressPenaltiesTest, PenaltiesGrowUntilTheAddressIsForgotten) {
  Clock::duration expected = AddressPenalties::FirstPenalty;
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(Fail("127.0.0.2", AddressPenalties::MaxFailures + 1, now, length)) << round;
    EXPECT_EQ(length, expected) << round;
    now += length;
    ASSERT_EQ(penalties.Expire(now).size(), 1u) << round;
    expected = std::min<Clock::duration>(expected * 2, AddressPenalties::MaxPenalty);
  }
  EXPECT_EQ(length, Clock::duration(AddressPenalties::MaxPenalty));
  EXPECT_EQ(penalties.Size(), 1u);
  now += AddressPenalties::Memory;
  EXPECT_TRUE(penalties.Expire(now).empty());
  EXPECT_EQ(penalties.Size(), 0u);
  ASSERT_TRUE(Fail("127.0.0.2", AddressPenalties::MaxFailures + 1, now, length));
  EXPECT_EQ(length, Clock::duration(AddressPenalties::FirstPenalty));
}

// Past its capacity the table forgets the quietest address that is not
// refused, so a crowd of new addresses cannot lift a penalty.
TEST_F(AddressPenaltiesTest, StaysWithinItsCapacityAndKeepsPenalties) {
  ASSERT_TRUE(Fail("10.0.0.1", AddressPenalties::MaxFailures + 1, now, length));
  for (size_t i = 0; i < AddressPenalties::MaxAddresses + 100; ++i) {
    now += 1ms;
    penalties.RecordFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), now,
                            length);
  }
  EXPECT_EQ(penalties.Size(), AddressPenalties::MaxAddresses);
  EXPECT_TRUE(penalties.Refuse("10.0.0.1", now));
}

}  // namespace

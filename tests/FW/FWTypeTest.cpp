/*
 * Checks how typed values are filled from text, turned back into text, compared and cleared, and
 * how the free conversion functions treat bool, int, double and long. Null is a state of its own
 * for the integer variable, kept beside the value, whereas a string is null exactly when it is
 * empty.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FWType.h"
#include "TestSupport.h"

namespace {

TEST(FWTypeTest, IntegerFromTextFollowsStrtol) {
  struct Case {
    const char* text;
    bool null;
    int value;
  };
  // Only empty text makes the variable null; text without digits gives 0 and is not null. Reading
  // is decimal and stops at the first character that does not fit, so "0x10" ends at the x and
  // yields 0.
  const Case cases[] = {
      {"", true, 0},    {"12abc", false, 12}, {"abc", false, 0},
      {" 7", false, 7}, {"-40", false, -40},  {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    // Starting from 99 makes a conversion that leaves the old value in place visible.
    FWVariable<int> v(99);
    v.SetFromString(c.text);
    EXPECT_EQ(v.IsNull(), c.null) << '"' << c.text << '"';
    if (!c.null) {
      EXPECT_EQ(v.GetValue(), c.value) << c.text;
    }
    EXPECT_EQ(v.GetAsString(), c.null ? std::string() : std::to_string(c.value));
  }
}

TEST(FWTypeTest, NullVariablesCompareByNullnessFirst) {
  FWVariable<int> null;
  FWVariable<int> zero(0);
  // This null keeps a 7 behind it, so the comparison with the plain null shows that hidden values
  // play no part.
  FWVariable<int> nullWithValue(7);
  nullWithValue.Clear();

  EXPECT_TRUE(nullWithValue.IsNull());
  EXPECT_EQ(nullWithValue.GetValue(), 7) << "Clear keeps the value field";
  EXPECT_TRUE(null != zero);
  EXPECT_TRUE(zero != null);
  EXPECT_TRUE(null == nullWithValue);
  EXPECT_TRUE(FWVariable<int>(3) == FWVariable<int>(3));
  EXPECT_TRUE(FWVariable<int>(3) != FWVariable<int>(4));

  FWVariable<int> assigned;
  assigned = 5;
  EXPECT_FALSE(assigned.IsNull());
  EXPECT_EQ(assigned.GetValue(), 5);

  // The caller owns the clone, so it is held in a unique_ptr.
  std::unique_ptr<FWBaseType> clone(zero.Clone());
  EXPECT_FALSE(clone->IsNull());
  EXPECT_EQ(clone->GetAsString(), "0");
}

TEST(FWTypeTest, StringKeepsTextUnchangedAndEmptyIsNull) {
  FWString s;
  EXPECT_TRUE(s.IsNull());
  s.SetFromString(" a \"quoted\" b ");
  EXPECT_EQ(s, " a \"quoted\" b ");
  EXPECT_EQ(s.GetAsString(), " a \"quoted\" b ");
  EXPECT_FALSE(s.IsNull());
  s.SetFromString("");
  EXPECT_TRUE(s.IsNull());
  s = "x";
  s.Clear();
  EXPECT_TRUE(s.empty());
}

TEST(FWTypeTest, ConversionFunctions) {
  EXPECT_EQ(FWVariableAsString(true), "true");
  EXPECT_EQ(FWVariableAsString(false), "false");
  EXPECT_EQ(FWVariableAsString(1.5), "1.500000");
  EXPECT_EQ(FWVariableAsString(-3), "-3");

  for (const char* yes : {"t", "True", "y", "Yes", "1"}) {
    bool b = false;
    FWVariableFromString(b, yes);
    EXPECT_TRUE(b) << yes;
  }
  // Leading blanks are not skipped here, so " t" is false, although numbers accept them. The flag
  // starts as true, so an untouched one would fail.
  for (const char* no : {"", "f", "no", "0", " t"}) {
    bool b = true;
    FWVariableFromString(b, no);
    EXPECT_FALSE(b) << no;
  }
  double d = 0;
  FWVariableFromString(d, "2.25x");
  EXPECT_EQ(d, 2.25);
  int i = 0;
  FWVariableFromString(i, "  42 and more");
  EXPECT_EQ(i, 42);
}

TEST(FWTypeTest, TimeConversionUsesLocalTime) {
  const testsupport::ScopedTimeZone zone(testsupport::UtcZone);

  // A long is treated as a point in time and written as a date, while the int -3 above is written
  // as a number. 86400 seconds is one day after the epoch.
  EXPECT_EQ(FWVariableAsString(86400L), "Jan 02, 1970, 00:00:00");
  long t = 0;
  FWVariableFromString(t, "Jan 02, 1970, 00:00:00");
  EXPECT_EQ(t, 86400L);
}

}  // namespace

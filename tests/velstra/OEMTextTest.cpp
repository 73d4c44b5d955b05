/*
 * Checks the product texts that OEMText supplies: fixed names and versions, placeholder
 * substitution, the HTML notice and the build time. Tests that only read use the shared instance,
 * while the substitution test fills an object of its own so its values can't reach the others. The
 * build time tests construct a new object under each time zone, because the value is made in the
 * zone in force at construction.
 */
#include <gtest/gtest.h>

#include <string>

#include "FWStringUtils.h"
#include "OEMText.h"
#include "TestSupport.h"

namespace {

// The result depends on the zone in force at the call, so callers hold a ScopedTimeZone around it.
std::string LocalDate(long time) {
  return FWStringUtils::GetDefaultInstance().Time2Str(time, "%b %d, %Y", false);
}

TEST(OEMTextTest, NamesAndVersions) {
  const OEMText& text = OEMText::GetInstance();
  EXPECT_EQ(&text, &OEMText::GetInstance());
  EXPECT_EQ(text.FileName, "velstrad");
  EXPECT_EQ(text.FileVersion, "1.2.1.5");
  EXPECT_EQ(text.FullVersion, "V1.2.1.5");
  EXPECT_EQ(text.FullName, "velstrad V1.2.1.5");
  EXPECT_EQ(text.ProductName, "Velstra");
  EXPECT_EQ(text.ProductVersion, "1.2");
  EXPECT_EQ(text.VersionSuffix, "");
  EXPECT_EQ(text.UpdateResult, "");
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(text.UpdateURL.rfind("http://", 0), 0u) << text.UpdateURL;
  EXPECT_EQ(text.SupportURL.rfind("mailto:", 0), 0u) << text.SupportURL;
}

TEST(OEMTextTest, FixTextReplacesEachPlaceholderInOrder) {
  OEMText text;
  text.DownloadURL = "D";
  text.HomePageURL = "H";
  text.LegalCopyright = "C";
  text.OrderURL = "O";
  text.Price = "P";
  text.UpdateURL = "U";
  text.SupportURL = "S";
  struct Case {
    const char* input;
    const char* output;
  };
  // Names match by exact case, yet [HomepageURL] and [HomePageURL] both work. [Product] gives the
  // file name, not the product name, and unknown or unclosed placeholders stay as written.
  const Case cases[] = {
      {"[FileName] [Version]", "velstrad V1.2.1.5"},
      {"[Product]", "velstrad"},
      {"[ProductName]", "Velstra"},
      {"[Unknown]", "[Unknown]"},
      {"[DownloadURL][FileName][FileVersion][FullName][FullVersion][HomePageURL]",
       "Dvelstrad1.2.1.5velstrad V1.2.1.5V1.2.1.5H"},
      {"[LegalCopyright][OrderURL][Price][UpdateURL][ProductName][ProductVersion][SupportURL]",
       "COPUVelstra1.2S"},
      {"[HomepageURL] [OriginalFileName] [Product] [Version]", "H velstrad velstrad V1.2.1.5"},
      {"[FileName][FileName]", "velstradvelstrad"},
      {"[filename] [FileName", "[filename] [FileName"},
  };
  for (const Case& c : cases) EXPECT_EQ(text.FixText(c.input), c.output) << c.input;

  // A value holding a later placeholder is expanded by the later step; an
  // earlier one is not.
  text.DownloadURL = "[Version]";
  // [FileName] has already been replaced when this value is inserted, so it survives, whereas the
  // [Version] brought in by DownloadURL still becomes V1.2.1.5.
  text.SupportURL = "[FileName]";
  EXPECT_EQ(text.FixText("[DownloadURL] [SupportURL]"), "V1.2.1.5 [FileName]");
}

TEST(OEMTextTest, NoticeNamesTheHolderAndLinks) {
  const OEMText& text = OEMText::GetInstance();
  // A bracket left over would mean a placeholder that was not expanded.
  EXPECT_EQ(text.NoticeHTML.find('['), std::string::npos) << text.NoticeHTML;
  EXPECT_NE(text.NoticeHTML.find("<a href=\"" + text.HomePageURL + "\">" + text.LegalCopyright +
                                 "</a><br>"),
            std::string::npos);
  EXPECT_NE(text.NoticeHTML.find("Internet: <a href=\"" + text.HomePageURL + "\">"),
            std::string::npos);
  EXPECT_NE(text.NoticeHTML.find("E-Mail: <a href=\"" + text.SupportURL + "\">" + text.SupportURL +
                                 "</a><br>"),
            std::string::npos);
}

TEST(OEMTextTest, BuildTimeIsTheBuildDayInEveryZone) {
  // POSIX zone strings need no zone database; the sign is west of UTC.
  const char* const zones[] = {testsupport::UtcZone,
                               "XXX+11",
                               "XXX-11",
                               "XXX-14",
                               "XXX+12",
                               testsupport::BerlinZone,
                               "EST5EDT,M3.2.0,M11.1.0",
                               testsupport::KolkataZone,
                               testsupport::StJohnsZone};
  for (const char* zone : zones) {
    testsupport::ScopedTimeZone scope(zone);
    // Must follow the scope, so that the constructor runs in the zone under test.
    const OEMText text;
    EXPECT_EQ(LocalDate(text.BuildTime), "Sep 26, 2006") << zone;
  }

  // Noon, so a build time is still the same day when printed up to eleven
  // hours away from the zone it was made in.
  long built;
  {
    testsupport::ScopedTimeZone scope(testsupport::UtcZone);
    built = OEMText().BuildTime;
  }
  // Noon UTC reads 01:00 in XXX+11 and 23:00 in XXX-11, both still the 26th; twelve hours east
  // would already be midnight of the 27th.
  for (const char* away : {"XXX+11", "XXX-11"}) {
    testsupport::ScopedTimeZone scope(away);
    EXPECT_EQ(LocalDate(built), "Sep 26, 2006") << away;
  }
}

}  // namespace

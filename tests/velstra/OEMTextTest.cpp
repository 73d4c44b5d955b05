#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "FWStringUtils.h"
#include "OEMText.h"

namespace {

// Sets TZ for one scope and puts the previous value back.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* previous = std::getenv("TZ");
    hadZone = previous != nullptr;
    if (hadZone) saved = previous;
    Set(zone);
  }
  ~ZoneScope() {
    if (hadZone)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool hadZone = false;
  std::string saved;
};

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
  text.SupportURL = "[FileName]";
  EXPECT_EQ(text.FixText("[DownloadURL] [SupportURL]"), "V1.2.1.5 [FileName]");
}

TEST(OEMTextTest, NoticeNamesTheHolderAndLinks) {
  const OEMText& text = OEMText::GetInstance();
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
  const char* const zones[] = {"UTC0",
                               "XXX+11",
                               "XXX-11",
                               "XXX-14",
                               "XXX+12",
                               "CET-1CEST,M3.5.0,M10.5.0/3",
                               "EST5EDT,M3.2.0,M11.1.0",
                               "XXX-5:30"};
  ZoneScope scope("UTC0");
  for (const char* zone : zones) {
    scope.Set(zone);
    const OEMText text;
    EXPECT_EQ(LocalDate(text.BuildTime), "Sep 26, 2006") << zone;
  }

  // Noon, so a build time is still the same day when printed up to eleven
  // hours away from the zone it was made in.
  scope.Set("UTC0");
  const OEMText built;
  for (const char* away : {"XXX+11", "XXX-11"}) {
    scope.Set(away);
    EXPECT_EQ(LocalDate(built.BuildTime), "Sep 26, 2006") << away;
  }
}

}  // namespace

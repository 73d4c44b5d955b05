#include "OEMText.h"

#include "FWStringUtils.h"

namespace {

// Seconds from midnight to noon: a build time at noon names the same day
// wherever it is printed within eleven hours of the build's zone.
constexpr long HalfDay = 43200;

// The build date has the compiler's date form "Mon DD YYYY"; its year is
// the copyright year.
const char* const BuildDate = VELSTRA_BUILD_DATE;

std::string BuildYear() {
  const std::string date = BuildDate;
  return date.size() >= 4 ? date.substr(date.size() - 4) : date;
}

// Wording of the legal notice; the holder's name and address are build
// settings, the links are filled in by FixText.
std::string NoticeTemplate() {
  return std::string("<a href=\"[HomepageURL]\">[LegalCopyright]</a><br>\n") +
         VELSTRA_HOLDER_ADDRESS +
         "<br>\n"
         "Internet: <a href=\"[HomePageURL]\">[HomePageURL]</a><br>\n"
         "E-Mail: <a href=\"[SupportURL]\">[SupportURL]</a><br>\n";
}

// The product's version: the first two parts of the file version.
std::string MajorMinor(const std::string& version) {
  const size_t first = version.find('.');
  if (first == std::string::npos) return version;
  return version.substr(0, version.find('.', first + 1));
}

}  // namespace

OEMText::OEMText() {
  DownloadURL = VELSTRA_DOWNLOAD_URL;
  FileName = "velstrad";
  FileVersion = VELSTRA_VERSION;
  HomePageURL = VELSTRA_HOMEPAGE_URL;
  LegalCopyright = "Copyright (C) " + BuildYear() + " " + VELSTRA_HOLDER_NAME;
  OrderURL = VELSTRA_ORDER_URL;
  Price = VELSTRA_PRICE;
  ProductName = "Velstra";
  ProductVersion = MajorMinor(FileVersion);
  VersionSuffix = "";
  UpdateURL = VELSTRA_UPDATE_URL;
  SupportURL = VELSTRA_SUPPORT_URL;

  BuildTime = FWStringUtils::GetDefaultInstance().Str2Time(BuildDate, "mdy", false) + HalfDay;
  FullVersion = "V" + FileVersion + VersionSuffix;
  FullName = FileName + " " + FullVersion;
  NoticeHTML = FixText(NoticeTemplate());
}

OEMText& OEMText::GetInstance() {
  static OEMText instance;
  return instance;
}

#include "FWFileVersion.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "FWException.h"
#include "FWStringUtils.h"

namespace {

// The running executable, whatever name it was started under.
const char* const ExecutablePath = "/proc/self/exe";

// Installing (copying or unpacking) the executable sets its status-change
// time, while its modification time may be kept from the build.
long ExecutableInstallTime() {
  struct stat info;
  if (stat(ExecutablePath, &info) != 0) return 0;
  return static_cast<long>(info.st_ctime);
}

}  // namespace

FWFileVersion::FWFileVersion() {
  try {
    FWStringUtils::LoadFromFile(OSVersion, "/proc/version", MaxOSVersionSize);
  } catch (const FWException&) {
    OSVersion.clear();
  }

  std::string meminfo;
  try {
    FWStringUtils::LoadFromFile(meminfo, "/proc/meminfo", MaxMeminfoSize);
  } catch (const FWException&) {
    meminfo.clear();
  }
  PhysicalMemory = PhysicalMemoryFromMeminfo(meminfo);

  InstallTime = ExecutableInstallTime();
  StartTime = static_cast<long>(time(nullptr));
}

int32_t FWFileVersion::PhysicalMemoryFromMeminfo(const std::string& meminfo) {
  std::vector<std::string> lines;
  FWStringUtils::Str2Lines(meminfo, lines);
  for (const std::string& line : lines) {
    // Wide enough for any memory size, so the scan cannot overflow.
    long long kB = 0;
    if (FWStringUtils::Scanf(line, "MemTotal: %lld", &kB) != 1 || kB < 0) continue;
    const long long mB = kB / 1024 + 1;
    return mB > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mB);
  }
  return DefaultPhysicalMemory;
}

std::string FWFileVersion::FixText(const std::string& text) const {
  // Order matters: a value holding a later placeholder is expanded by the
  // later step.
  const std::pair<const char*, const std::string*> steps[] = {
      {"[DownloadURL]", &DownloadURL},
      {"[FileName]", &FileName},
      {"[FileVersion]", &FileVersion},
      {"[FullName]", &FullName},
      {"[FullVersion]", &FullVersion},
      {"[HomePageURL]", &HomePageURL},
      {"[LegalCopyright]", &LegalCopyright},
      {"[OrderURL]", &OrderURL},
      {"[Price]", &Price},
      {"[UpdateURL]", &UpdateURL},
      {"[ProductName]", &ProductName},
      {"[ProductVersion]", &ProductVersion},
      {"[SupportURL]", &SupportURL},
      {"[HomepageURL]", &HomePageURL},
      {"[OriginalFileName]", &FileName},
      {"[Product]", &FileName},
      {"[Version]", &FullVersion},
  };
  std::string result = text;
  for (const auto& step : steps) FWStringUtils::ReplaceAll(result, step.first, *step.second);
  return result;
}

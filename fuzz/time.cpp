// Str2Time on arbitrary text and date orders must not fault; and every time
// Time2Str writes with the default format reads back to the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "FWStringUtils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A zone with daylight saving time, fixed for every run.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  static const char* const Orders[] = {"mdy", "dmy", "ymd", "ydm", "xyz", ""};
  const bool utc = data[0] & 1;
  const std::string order = Orders[(data[0] >> 1) % 6];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)utils.Str2Time(text, order, utc);
  (void)utils.Str2Time(text, text.substr(0, 8), utc);
  (void)utils.Time2Str(static_cast<long>(data[1]) << 24, text, utc);

  // A time between 1970 and 2038 from four input bytes, read back in UTC.
  uint32_t bits;
  std::memcpy(&bits, data + 1, sizeof bits);
  const long when = static_cast<long>(bits & 0x7FFFFFFF);
  const std::string written = utils.Time2Str(when, utils.GetTimeFormat(), true);
  if (utils.Str2Time(written, utils.GetDateOrder(), true) != when) std::abort();
  return 0;
}

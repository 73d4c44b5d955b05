/*
 * Checks the host facts that FWFileVersion collects: the kernel's version text, the physical
 * memory in megabytes, and the start and install times. The parsing of the memory text is tested
 * on fixed strings, and the constructor against what the running Linux system reports.
 */
#include <gtest/gtest.h>
#include <sys/sysinfo.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "FWFileVersion.h"

namespace {

TEST(FWFileVersionTest, PhysicalMemoryFindsMemTotalWhereverItStands) {
  struct Case {
    const char* name;
    std::string meminfo;
    int32_t megabytes;
  };
  // The result is kB / 1024 rounded down, plus one: 255280 kB gives 249 + 1 = 250, and exactly
  // 1024 kB gives 2. Without a usable MemTotal it is 256, and a value too large for the type is
  // held at INT32_MAX.
  const Case cases[] = {
      {"old layout, fourth line",
       "        total:    used:    free:  shared: buffers:  cached:\n"
       "Mem:  261406720 256122880  5283840        0 12410880 144101376\n"
       "Swap: 534601728  7245824 527355904\n"
       "MemTotal:       255280 kB\n"
       "MemFree:          5160 kB\n",
       250},
      {"current layout, first line",
       "MemTotal:       24680460 kB\nMemFree:        24163152 kB\nMemAvailable:   24298956 kB\n",
       24103},
      {"later line, DOS line ends", "MemFree:  1 kB\r\nMemTotal:  1023 kB\r\n", 1},
      {"exactly one MB", "MemTotal: 1024 kB\n", 2},
      {"no MemTotal line", "MemFree: 1000 kB\nSwapTotal: 2000 kB\n", 256},
      {"MemTotal without a number", "MemTotal: unknown\n", 256},
      {"empty", "", 256},
      {"kB beyond 32 bits", "MemTotal: 4294967296 kB\n", 4194305},
      {"MB beyond 32 bits", "MemTotal: 8796093022208 kB\n", INT32_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FWFileVersion::PhysicalMemoryFromMeminfo(c.meminfo), c.megabytes) << c.name;
}

TEST(FWFileVersionTest, ConstructorReadsTheHostFacts) {
  const FWFileVersion version;

  std::ifstream file("/proc/version", std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string expected((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(version.OSVersion, expected);
  EXPECT_EQ(version.OSVersion.back(), '\n');

  // The kernel's own count, independent of the meminfo text.
  struct sysinfo info;
  ASSERT_EQ(sysinfo(&info), 0);
  // totalram counts units of mem_unit bytes. The cast widens it before the multiplication, which
  // could overflow where long has 32 bits.
  const unsigned long long kB =
      static_cast<unsigned long long>(info.totalram) * info.mem_unit / 1024;
  EXPECT_EQ(version.PhysicalMemory, static_cast<int32_t>(kB / 1024 + 1));

  EXPECT_GT(version.StartTime, 0);
  EXPECT_GT(version.InstallTime, 0);
  // The two times may be equal, but the install time must not be the later one.
  EXPECT_LE(version.InstallTime, version.StartTime);
}

}  // namespace

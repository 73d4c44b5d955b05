// Match against a plain reference: "*" any run, "?" any one character,
// everything else itself. Input: pattern, a NUL, text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FWStringUtils.h"

namespace {

// Dynamic programming over prefixes: can pattern[0, i) match text[0, j)?
bool Reference(const std::string& pattern, const std::string& text) {
  std::vector<std::vector<bool>> can(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
  can[0][0] = true;
  for (size_t i = 1; i <= pattern.size(); ++i) {
    const char p = pattern[i - 1];
    for (size_t j = 0; j <= text.size(); ++j) {
      if (p == '*')
        can[i][j] = can[i - 1][j] || (j > 0 && can[i][j - 1]);
      else
        can[i][j] = j > 0 && can[i - 1][j - 1] && (p == '?' || p == text[j - 1]);
    }
  }
  return can[pattern.size()][text.size()];
}

// Keeps the reference's table small.
constexpr size_t MaxSide = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  const std::string pattern = input.substr(0, split);
  const std::string text = input.substr(split + 1);
  if (pattern.size() > MaxSide || text.size() > MaxSide) return 0;
  if (FWStringUtils::Match(pattern, text) != Reference(pattern, text)) std::abort();
  return 0;
}

// The tail's one-pass conversion against the two passes it replaced: drop
// each piece's bytes from its first NUL, then convert line ends, then drop
// the CR inserted before a leading LF whose CR went out before.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FWStringUtils.h"
#include "TailText.h"

namespace {

std::string TwoPasses(const std::string& raw, bool& lastCR) {
  std::string kept;
  for (size_t piece = 0; piece < raw.size(); piece += TailText::PieceSize) {
    const size_t end = std::min(raw.size(), piece + TailText::PieceSize);
    size_t stop = piece;
    while (stop < end && raw[stop] != '\0') ++stop;
    kept.append(raw, piece, stop - piece);
  }
  if (kept.empty()) return std::string();
  std::string converted = FWStringUtils::Convert2Dos(kept);
  if (lastCR && kept[0] == '\n') converted.erase(0, 1);
  lastCR = kept.back() == '\r';
  return converted;
}

TEST(TailText, CasesAtLineEndsNulsAndPieceBoundaries) {
  const size_t P = TailText::PieceSize;
  struct Case {
    const char* what;
    std::string raw;
    bool lastCR;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"plain lines", "one\ntwo\r\nthree", false},
      {"a leading LF after a CR sent before", "\nrest\n", true},
      {"a leading LF after anything else", "\nrest\n", false},
      {"CR LF and lone CRs", "a\r\rb\r\n\r\n\n\r", false},
      {"a NUL drops the rest of its piece", std::string("ab\0cd\n", 6) + std::string(P, 'z'),
       false},
      {"a piece that starts with a NUL", std::string(1, '\0') + std::string(P + 5, 'q'), true},
      {"only NULs: nothing kept, the CR state stays", std::string(3 * P, '\0'), true},
      {"a CR at a piece's end before a NUL-cut piece's LF",
       std::string(P - 1, 'x') + "\r" + std::string("\n\0", 2) + "tail", false},
      {"a CR kept before a piece cut at its start",
       std::string(P - 1, 'x') + "\r" + std::string(1, '\0') + std::string(P - 1, 'y') + "\nz",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool expectedCR = c.lastCR, gotCR = c.lastCR;
    const std::string expected = TwoPasses(c.raw, expectedCR);
    std::string text = "before";  // appended to, never replaced
    TailText::Append(c.raw, gotCR, text);
    EXPECT_EQ(text, "before" + expected);
    EXPECT_EQ(gotCR, expectedCR);
  }
}

// Random bytes rich in line ends and NULs, converted whole and in chunks of
// whole pieces as the tail reads them: always what the two passes make.
TEST(TailText, AgreesWithTheTwoPassesOnRandomTextInAnyChunks) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&](uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % bound;
  };
  const char alphabet[] = {'\n', '\r', '\0', 'a', 'b', ' '};
  for (int round = 0; round < 200; ++round) {
    std::string raw(next(5000), ' ');
    // Some rounds without NULs, so pieces also run whole.
    const uint64_t letters = round % 3 == 0 ? 2 : sizeof alphabet;
    for (char& c : raw) c = next(4) == 0 ? alphabet[next(letters)] : 'x';
    bool expectedCR = next(2) == 1, gotCR = expectedCR;
    const std::string expected = TwoPasses(raw, expectedCR);
    std::string text;
    const size_t chunk = TailText::PieceSize * (1 + next(3));
    for (size_t at = 0; at < raw.size(); at += chunk)
      TailText::Append(std::string_view(raw).substr(at, chunk), gotCR, text);
    ASSERT_EQ(text, expected) << "round " << round;
    ASSERT_EQ(gotCR, expectedCR) << "round " << round;
  }
}

}  // namespace

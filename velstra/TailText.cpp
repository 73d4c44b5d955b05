/*
 * Line ends are found with memchr piece by piece, and the CR state is carried across pieces and,
 * through lastCR, across calls.
 */
#include "TailText.h"

#include <cstring>

void TailText::Append(std::string_view raw, bool& lastCR, std::string& text) {
  bool afterCR = lastCR;
  bool kept = false;
  for (size_t piece = 0; piece < raw.size(); piece += PieceSize) {
    std::string_view part = raw.substr(piece, PieceSize);
    if (const void* nul = std::memchr(part.data(), '\0', part.size()))
      part = part.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - part.data()));
    // A piece that starts with NUL leaves afterCR as it was; back() below needs a nonempty part.
    if (part.empty()) continue;
    kept = true;
    size_t from = 0;
    while (const void* found = std::memchr(part.data() + from, '\n', part.size() - from)) {
      const size_t lf = static_cast<size_t>(static_cast<const char*>(found) - part.data());
      // At lf 0 the byte before was kept from an earlier piece or call: "a\r" then "\n" gains no
      // second CR.
      const bool behindCR = lf > 0 ? part[lf - 1] == '\r' : afterCR;
      text.append(part.data() + from, lf - from);
      if (!behindCR) text += '\r';
      text += '\n';
      from = lf + 1;
    }
    text.append(part.data() + from, part.size() - from);
    afterCR = part.back() == '\r';
  }
  if (kept) lastCR = afterCR;
}

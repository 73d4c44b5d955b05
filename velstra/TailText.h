// What the tail makes of the bytes it reads from a log file: in each piece
// of PieceSize bytes, counted from the start of the read, the bytes from the
// first NUL on are dropped; every LF of the rest not already behind a CR
// gets one. One pass over the bytes, copying whole runs between line ends.
#ifndef VELSTRA_TAILTEXT_H
#define VELSTRA_TAILTEXT_H

#include <cstddef>
#include <string>
#include <string_view>

class TailText {
 public:
  static constexpr size_t PieceSize = 999;

  // Appends the text of raw, which starts at a piece boundary, to text.
  // lastCR tells whether the last byte sent before raw was a CR (so a
  // leading LF already ends a line) and becomes whether the last byte kept
  // is one; it stays as it is when nothing is kept.
  static void Append(std::string_view raw, bool& lastCR, std::string& text);
};

#endif  // VELSTRA_TAILTEXT_H

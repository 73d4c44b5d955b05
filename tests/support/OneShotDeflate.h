// The stream a frame's body must be, made without the frame codec: one
// level-1 compressor given the whole message and room it cannot fill, one
// sync flush, then the finish.
#ifndef TESTS_SUPPORT_ONESHOTDEFLATE_H
#define TESTS_SUPPORT_ONESHOTDEFLATE_H

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

inline std::string OneShotDeflate(const std::string& text) {
  if (text.empty()) return std::string();
  z_stream s{};
  if (deflateInit(&s, 1) != Z_OK) throw std::runtime_error("deflateInit");
  // The bound covers a finished stream; the flush adds its empty stored block.
  const size_t SyncFlushBytes = 16;
  std::vector<Bytef> out(deflateBound(&s, static_cast<uLong>(text.size())) + SyncFlushBytes);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  const int flushed = deflate(&s, Z_SYNC_FLUSH);
  const bool complete = flushed == Z_OK && s.avail_in == 0 && s.avail_out != 0;
  const int finished = deflate(&s, Z_FINISH);
  const size_t size = s.total_out;
  deflateEnd(&s);
  if (!complete || finished != Z_STREAM_END) throw std::runtime_error("one-shot deflate");
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// What follows the empty stored block of the flush: the empty final block
// and the check value.
constexpr size_t FinishBytes = 6;

// The shortest prefix of text whose stream has its sync flush end at or
// beyond offset. The stream grows with the text, if not strictly, so the
// bisection lands within a few bytes of the first such prefix.
inline size_t PrefixWhoseFlushEndsAt(const std::string& text, size_t offset) {
  size_t low = 0, high = text.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (OneShotDeflate(text.substr(0, middle)).size() >= offset + FinishBytes)
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_ONESHOTDEFLATE_H

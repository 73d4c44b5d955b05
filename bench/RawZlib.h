// zlib as the frame codec drives it, with nothing of the product around it:
// one complete level-1 stream per message, a sync flush and then finish,
// through a fixed output area. The yardstick the codec is measured against.
#ifndef BENCH_RAWZLIB_H
#define BENCH_RAWZLIB_H

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// The codec's step: what one deflate or inflate call may write.
constexpr size_t OutputArea = 100000;
constexpr int Level = 1;

// Owns one compressor; ends it when destroyed. Allocation goes through
// zalloc and zfree when they are given.
class Deflater {
 public:
  explicit Deflater(alloc_func zalloc = Z_NULL, free_func zfree = Z_NULL) {
    stream.zalloc = zalloc;
    stream.zfree = zfree;
    if (deflateInit(&stream, Level) != Z_OK) throw std::runtime_error("deflateInit");
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Reset() {
    if (deflateReset(&stream) != Z_OK) throw std::runtime_error("deflateReset");
  }

  z_stream stream{};
};

// Owns one decompressor; ends it when destroyed.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&stream) != Z_OK) throw std::runtime_error("inflateInit");
  }
  ~Inflater() { inflateEnd(&stream); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  void Reset() {
    if (inflateReset(&stream) != Z_OK) throw std::runtime_error("inflateReset");
  }

  z_stream stream{};
};

// Appends the stream of size bytes at in to out.
inline void Compress(z_stream& stream, const char* in, size_t size, std::vector<Bytef>& area,
                     std::string& out) {
  if (size == 0) return;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  stream.avail_in = static_cast<uInt>(size);
  auto step = [&](int flush) {
    stream.next_out = area.data();
    stream.avail_out = static_cast<uInt>(area.size());
    int rc = deflate(&stream, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("deflate");
    out.append(reinterpret_cast<const char*>(area.data()), area.size() - stream.avail_out);
    return rc;
  };
  // The input is taken first, so the sync flush is one step that the area
  // holds: one repeated because the area came back full would add a second
  // empty stored block.
  do {
    step(Z_NO_FLUSH);
  } while (stream.avail_in != 0 || stream.avail_out == 0);
  step(Z_SYNC_FLUSH);
  if (stream.avail_out == 0) throw std::runtime_error("sync flush beyond one output area");
  while (step(Z_FINISH) != Z_STREAM_END) {
  }
}

// Appends what the stream of size bytes at in expands to.
inline void Expand(z_stream& stream, const char* in, size_t size, std::vector<Bytef>& area,
                   std::string& out) {
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  stream.avail_in = static_cast<uInt>(size);
  for (;;) {
    stream.next_out = area.data();
    stream.avail_out = static_cast<uInt>(area.size());
    int rc = inflate(&stream, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("inflate");
    out.append(reinterpret_cast<const char*>(area.data()), area.size() - stream.avail_out);
    if (rc == Z_STREAM_END || (stream.avail_in == 0 && stream.avail_out != 0)) return;
  }
}

// One complete stream of text, made by a fresh compressor.
inline std::string Compressed(const std::string& text) {
  std::vector<Bytef> area(OutputArea);
  std::string out;
  Deflater deflater;
  Compress(deflater.stream, text.data(), text.size(), area, out);
  return out;
}

}  // namespace bench

#endif  // BENCH_RAWZLIB_H

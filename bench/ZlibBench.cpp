// zlib as the frame codec drives it: one complete level-1 stream per message,
// a sync flush and then finish, through a fixed output area. Compares a fresh
// compressor per message with one reused through deflateReset (and the same
// for the decompressor).
#include <zlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "LogText.h"

namespace {

// The codec's step: what one deflate or inflate call may write.
constexpr size_t OutputArea = 100000;
constexpr int Level = 1;

// Owns one compressor; ends it when destroyed.
class Deflater {
 public:
  Deflater() {
    if (deflateInit(&stream, Level) != Z_OK) throw std::runtime_error("deflateInit");
  }
  ~Deflater() { deflateEnd(&stream); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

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

  z_stream stream{};
};

void Compress(z_stream& stream, const std::string& in, std::vector<Bytef>& area, std::string& out) {
  out.clear();
  if (in.empty()) return;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  int flush = Z_SYNC_FLUSH;
  for (;;) {
    stream.next_out = area.data();
    stream.avail_out = static_cast<uInt>(area.size());
    int rc = deflate(&stream, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("deflate");
    out.append(reinterpret_cast<const char*>(area.data()), area.size() - stream.avail_out);
    if (rc == Z_STREAM_END) return;
    // The flush is complete once a call leaves room in the area.
    if (stream.avail_in == 0 && stream.avail_out != 0) flush = Z_FINISH;
  }
}

void Expand(z_stream& stream, const std::string& in, std::vector<Bytef>& area, std::string& out) {
  out.clear();
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    stream.next_out = area.data();
    stream.avail_out = static_cast<uInt>(area.size());
    int rc = inflate(&stream, Z_SYNC_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("inflate");
    out.append(reinterpret_cast<const char*>(area.data()), area.size() - stream.avail_out);
    if (rc == Z_STREAM_END || (stream.avail_in == 0 && stream.avail_out != 0)) return;
  }
}

void Report(benchmark::State& state, size_t size, size_t compressed) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(size);
}

void DeflateFresh(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  std::vector<Bytef> area(OutputArea);
  std::string out;
  for (auto _ : state) {
    Deflater deflater;
    Compress(deflater.stream, text, area, out);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, size, out.size());
}

void DeflateReused(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  std::vector<Bytef> area(OutputArea);
  std::string out;
  Deflater deflater;
  for (auto _ : state) {
    if (deflateReset(&deflater.stream) != Z_OK) throw std::runtime_error("deflateReset");
    Compress(deflater.stream, text, area, out);
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, size, out.size());
}

std::string Compressed(const std::string& text) {
  std::vector<Bytef> area(OutputArea);
  std::string out;
  Deflater deflater;
  Compress(deflater.stream, text, area, out);
  return out;
}

void InflateFresh(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  const std::string compressed = Compressed(text);
  std::vector<Bytef> area(OutputArea);
  std::string out;
  for (auto _ : state) {
    Inflater inflater;
    Expand(inflater.stream, compressed, area, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != text) state.SkipWithError("inflate did not give back the text");
  Report(state, size, compressed.size());
}

void InflateReused(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  const std::string compressed = Compressed(text);
  std::vector<Bytef> area(OutputArea);
  std::string out;
  Inflater inflater;
  for (auto _ : state) {
    if (inflateReset(&inflater.stream) != Z_OK) throw std::runtime_error("inflateReset");
    Expand(inflater.stream, compressed, area, out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != text) state.SkipWithError("inflate did not give back the text");
  Report(state, size, compressed.size());
}

BENCHMARK(DeflateFresh)->Name("zlib/DeflateFresh")->Apply(bench::ChunkSizes);
BENCHMARK(DeflateReused)->Name("zlib/DeflateReused")->Apply(bench::ChunkSizes);
BENCHMARK(InflateFresh)->Name("zlib/InflateFresh")->Apply(bench::ChunkSizes);
BENCHMARK(InflateReused)->Name("zlib/InflateReused")->Apply(bench::ChunkSizes);

}  // namespace

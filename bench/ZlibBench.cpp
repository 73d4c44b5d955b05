// zlib as the frame codec drives it (see RawZlib.h). Compares a fresh
// compressor per message with one reused through deflateReset, and the same
// for the decompressor. A fresh compressor whose state comes from freshly
// mapped pages shows what page faults add to every message; the faults per
// message are counted.
#include <sys/mman.h>

#include <new>

#include "BenchCommon.h"
#include "LogText.h"
#include "Paired.h"
#include "RawZlib.h"

namespace {

using bench::Compress;
using bench::Deflater;
using bench::Expand;
using bench::Inflater;

// Size is the plain text's length for both directions, so the rates of deflate and inflate count
// the same bytes. Compressed is the length of one stream: 150000 bytes of text that shrink to
// 30000 give a ratio of 0.2, and lower is better.
void Report(benchmark::State& state, size_t size, size_t compressed,
            const bench::FaultCount& faults) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["ratio"] = static_cast<double>(compressed) / static_cast<double>(size);
  state.counters["faults"] = faults.PerIteration(state);
}

// Every allocation its own new mapping, given back at once when freed: the
// state a fresh compressor gets from an allocator that has just returned
// its memory to the system.
voidpf MapPages(voidpf, uInt items, uInt size) {
  // An extra size_t in front keeps the mapping's length, because zfree is handed only the address
  // while munmap needs the length too. With 8-byte size_t, 2 items of 32768 bytes ask for 65544
  // bytes, which takes 17 pages of 4096 rather than 16.
  const size_t bytes = static_cast<size_t>(items) * size + sizeof(size_t);
  // Anonymous pages are backed only when first touched, so the compressor pays a fault as it
  // reaches new pages of its state.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // MAP_FAILED is not null, so it has to be translated: zlib takes Z_NULL as out of memory,
  // deflateInit then fails and the Deflater constructor throws.
  if (p == MAP_FAILED) return Z_NULL;
  *static_cast<size_t*>(p) = bytes;
  // What zlib gets starts just past the stored length, so it is aligned for a size_t but not to a
  // page.
  return static_cast<char*>(p) + sizeof(size_t);
}

// Steps back over the stored length to the start of the mapping, which is the address munmap
// needs. The length is read as an argument, before the call removes the page it lies in.
void UnmapPages(voidpf, voidpf address) {
  void* p = static_cast<char*>(address) - sizeof(size_t);
  munmap(p, *static_cast<size_t*>(p));
}

// Times deflateInit, the compression and deflateEnd together, since the compressor lives for one
// pass of the loop. The area and the output string are made outside it and keep their memory, so
// after the first pass the compressor's state is what is still allocated anew.
void DeflateFresh(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  bench::FaultCount faults;
  for (auto _ : state) {
    Deflater deflater;
    out.clear();
    Compress(deflater.stream, text.data(), text.size(), area, out);
    benchmark::DoNotOptimize(out.data());
  }
  faults.Stop();
  Report(state, size, out.size(), faults);
}

// The same loop as DeflateFresh with only the allocator exchanged, so the gap between the two
// results is the cost of mapping, faulting in and unmapping the state.
void DeflateFreshMapped(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  bench::FaultCount faults;
  for (auto _ : state) {
    Deflater deflater(MapPages, UnmapPages);
    out.clear();
    Compress(deflater.stream, text.data(), text.size(), area, out);
    benchmark::DoNotOptimize(out.data());
  }
  faults.Stop();
  Report(state, size, out.size(), faults);
}

// The compressor is built before the fault count starts, which leaves deflateInit out of the
// figures.
void DeflateReused(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  Deflater deflater;
  bench::FaultCount faults;
  for (auto _ : state) {
    // Compress ends the stream with Z_FINISH, and a finished stream takes no further input until
    // it is reset. The first pass resets a new stream, which does no harm.
    deflater.Reset();
    out.clear();
    Compress(deflater.stream, text.data(), text.size(), area, out);
    benchmark::DoNotOptimize(out.data());
  }
  faults.Stop();
  Report(state, size, out.size(), faults);
}

// The compressed input is made once, ahead of the loop, so only the expansion is timed.
void InflateFresh(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  const std::string compressed = bench::Compressed(text);
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  bench::FaultCount faults;
  for (auto _ : state) {
    Inflater inflater;
    out.clear();
    Expand(inflater.stream, compressed.data(), compressed.size(), area, out);
    benchmark::DoNotOptimize(out.data());
  }
  faults.Stop();
  // Out holds the last pass only, and comparing it after the loop keeps the check out of the
  // timing.
  if (out != text) state.SkipWithError("inflate did not give back the text");
  Report(state, size, compressed.size(), faults);
}

void InflateReused(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  const std::string compressed = bench::Compressed(text);
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  Inflater inflater;
  bench::FaultCount faults;
  for (auto _ : state) {
    // Expand leaves the stream at its end, so without the reset the next pass would produce
    // nothing.
    inflater.Reset();
    out.clear();
    Expand(inflater.stream, compressed.data(), compressed.size(), area, out);
    benchmark::DoNotOptimize(out.data());
  }
  faults.Stop();
  if (out != text) state.SkipWithError("inflate did not give back the text");
  Report(state, size, compressed.size(), faults);
}

// A compressor per message against the reused one (and the same for the
// decompressor): what the set-up of a frame costs on top of its compression.
void PairedDeflateSetUp(benchmark::State& state, alloc_func zalloc, free_func zfree) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  std::vector<Bytef> area(bench::OutputArea);
  std::string fresh, reused;
  Deflater deflater;
  // The fresh compressor is the subject and the reused one the yardstick, so vs_limit is reused
  // time over fresh time: 0.8 means that a fresh compressor takes 1.25 times as long.
  bench::RunPaired(
      state, size, "reused stream",
      [&] {
        Deflater once(zalloc, zfree);
        fresh.clear();
        Compress(once.stream, text.data(), text.size(), area, fresh);
        benchmark::DoNotOptimize(fresh.data());
      },
      [&] {
        deflater.Reset();
        reused.clear();
        Compress(deflater.stream, text.data(), text.size(), area, reused);
        benchmark::DoNotOptimize(reused.data());
      });
  // RunPaired calls each side at least once to warm up, so both strings are filled here. Equal
  // bytes show that the two sides did the same work and that a reset carries no history over.
  if (fresh != reused) state.SkipWithError("a reset stream gave other bytes than a fresh one");
}

// With Z_NULL for both functions zlib falls back on its own default allocator.
void PairedDeflateFresh(benchmark::State& state) {
  PairedDeflateSetUp(state, Z_NULL, Z_NULL);
}
// Only the subject's state is mapped anew; the reused yardstick stays on the default allocator.
// The ratio therefore holds the set-up and the page faults together.
void PairedDeflateFreshMapped(benchmark::State& state) {
  PairedDeflateSetUp(state, MapPages, UnmapPages);
}

void PairedInflateFresh(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  const std::string compressed = bench::Compressed(text);
  std::vector<Bytef> area(bench::OutputArea);
  std::string fresh, reused;
  Inflater inflater;
  bench::RunPaired(
      state, size, "reused stream",
      [&] {
        Inflater once;
        fresh.clear();
        Expand(once.stream, compressed.data(), compressed.size(), area, fresh);
        benchmark::DoNotOptimize(fresh.data());
      },
      [&] {
        inflater.Reset();
        reused.clear();
        Expand(inflater.stream, compressed.data(), compressed.size(), area, reused);
        benchmark::DoNotOptimize(reused.data());
      });
  // Both sides are held against the text itself, as two equal but wrong results would pass a
  // comparison with each other.
  if (fresh != text || reused != text) state.SkipWithError("inflate did not give back the text");
}

// The paired runs add messages of 5 and 48 bytes, where set-up weighs most against the
// compression. They run one iteration each because RunPaired repeats the calls itself.
BENCHMARK(PairedDeflateFresh)->Name("Pair/DeflateFresh")->Apply(bench::MessageSizes);
BENCHMARK(PairedDeflateFreshMapped)->Name("Pair/DeflateFreshMapped")->Apply(bench::MessageSizes);
BENCHMARK(PairedInflateFresh)->Name("Pair/InflateFresh")->Apply(bench::MessageSizes);

BENCHMARK(DeflateFresh)->Name("zlib/DeflateFresh")->Apply(bench::ChunkSizes);
BENCHMARK(DeflateFreshMapped)->Name("zlib/DeflateFreshMapped")->Apply(bench::ChunkSizes);
BENCHMARK(DeflateReused)->Name("zlib/DeflateReused")->Apply(bench::ChunkSizes);
BENCHMARK(InflateFresh)->Name("zlib/InflateFresh")->Apply(bench::ChunkSizes);
BENCHMARK(InflateReused)->Name("zlib/InflateReused")->Apply(bench::ChunkSizes);

}  // namespace

// The frame codec as the daemon runs it, each beside the least the same work
// can cost on this machine (see Paired.h for how a pair is measured):
//   Pair/FrameBuild   FrameCodec::AppendFrame, what SendReply does per
//                     message, against a reused raw zlib stream writing
//                     straight behind the header, then libcrypto's Blowfish
//                     over the padded stream in place (LibcryptoBlowfish.h);
//   Pair/FrameBuildFeed  the same over the feed benchmark's stamped lines, a
//                     second's worth at 1 and 5 MB/s;
//   Pair/FrameDecode  FrameCodec::TakeFrame over one received frame, what
//                     QueueOutgoing does with a message's bytes, against
//                     libcrypto's Blowfish into a buffer and a reused raw
//                     inflate of it;
//   Pair/Deflate, Pair/Inflate  the codec's compression alone against the
//                     reused raw stream;
//   Pair/FrameVsDeflate  a whole frame against its compression alone: what
//                     framing and encryption add, small frames above all.
// Sizes are of the log text a frame carries; throughput counts that text.
#include <cstring>
#include <string>
#include <vector>

#include "Blowfish.h"
#include "FrameCodec.h"
#include "LibcryptoBlowfish.h"
#include "LimitFrame.h"
#include "LogText.h"
#include "Paired.h"
#include "RawZlib.h"

namespace {

const std::string Key = "bench key 0123456789";

// Large enough for the biggest chunk's frame and text.
constexpr FrameCodec::Bounds Bounds = FrameCodec::DataBounds;

void BuildPair(benchmark::State& state, const std::string& text) {
  const size_t size = text.size();
  Blowfish cipher;
  cipher.Init(Key);
  std::string output, limitOutput;
  bench::LimitFrameBuilder limit(Key);
  bench::RunPaired(
      state, size, "raw zlib + libcrypto",
      [&] {
        output.clear();
        FrameCodec::AppendFrame(cipher, text, output);
        benchmark::DoNotOptimize(output.data());
      },
      [&] {
        limit.Build(text, limitOutput);
        benchmark::DoNotOptimize(limitOutput.data());
      });
  if (output != limitOutput) state.SkipWithError("the frames differ");
}

void FrameBuild(benchmark::State& state) {
  BuildPair(state, bench::LogText(static_cast<size_t>(state.range(0))));
}

// One check's worth of the feed benchmark's text at 1 and 5 MB/s: what the
// daemon's frames cost per MB there is set against this limit.
void FrameBuildFeed(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  BuildPair(state, bench::StampedLogText(size, size / 20000));
}

void FrameDecode(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  Blowfish cipher;
  cipher.Init(Key);
  std::string frame;
  FrameCodec::AppendFrame(cipher, text, frame);
  std::string bytes, decoded;

  const bench::LibcryptoBlowfish yardstick(Key);
  std::string compressed = bench::Compressed(text);
  const size_t length = compressed.size();
  compressed.resize(bench::Padded(length), Blowfish::PadByte);
  std::vector<unsigned char> body(compressed.begin(), compressed.end()), plain(body.size());
  yardstick.Encrypt(body.data(), body.size());
  if (frame.compare(FrameCodec::HeaderSize, std::string::npos,
                    reinterpret_cast<const char*>(body.data()), body.size()) != 0) {
    state.SkipWithError("the ciphers make different bodies");
    return;
  }
  bench::Inflater inflater;
  std::vector<Bytef> area(bench::OutputArea);
  std::string limitDecoded;

  bench::RunPaired(
      state, size, "libcrypto + raw zlib",
      [&] {
        bytes.assign(frame);  // what the receive appends to the session's buffer
        decoded.clear();
        FrameCodec::TakeFrame(cipher, bytes, decoded, Bounds);
        benchmark::DoNotOptimize(decoded.data());
      },
      [&] {
        yardstick.Decrypt(body.data(), plain.data(), body.size());
        inflater.Reset();
        limitDecoded.clear();
        bench::Expand(inflater.stream, reinterpret_cast<const char*>(plain.data()), length, area,
                      limitDecoded);
        benchmark::DoNotOptimize(limitDecoded.data());
      });
  if (decoded != text || limitDecoded != text)
    state.SkipWithError("a side did not decode the text");
}

void Deflate(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  std::string work;
  bench::Deflater deflater;
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  bench::RunPaired(
      state, size, "raw zlib",
      [&] {
        work = text;  // the codec compresses in place
        FrameCodec::Deflate(work);
        benchmark::DoNotOptimize(work.data());
      },
      [&] {
        deflater.Reset();
        out.clear();
        bench::Compress(deflater.stream, text.data(), text.size(), area, out);
        benchmark::DoNotOptimize(out.data());
      });
  if (work != out) state.SkipWithError("the streams differ");
}

void Inflate(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  const std::string compressed = bench::Compressed(text);
  std::string work;
  bench::Inflater inflater;
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  bench::RunPaired(
      state, size, "raw zlib",
      [&] {
        work = compressed;  // the codec expands in place
        FrameCodec::Inflate(work, Bounds.maxText);
        benchmark::DoNotOptimize(work.data());
      },
      [&] {
        inflater.Reset();
        out.clear();
        bench::Expand(inflater.stream, compressed.data(), compressed.size(), area, out);
        benchmark::DoNotOptimize(out.data());
      });
  if (work != text || out != text) state.SkipWithError("a side did not give back the text");
}

void FrameVsDeflate(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string text = bench::LogText(size);
  Blowfish cipher;
  cipher.Init(Key);
  std::string output;
  bench::Deflater deflater;
  std::vector<Bytef> area(bench::OutputArea);
  std::string out;
  bench::RunPaired(
      state, size, "raw zlib alone",
      [&] {
        output.clear();
        FrameCodec::AppendFrame(cipher, text, output);
        benchmark::DoNotOptimize(output.data());
      },
      [&] {
        deflater.Reset();
        out.clear();
        bench::Compress(deflater.stream, text.data(), text.size(), area, out);
        benchmark::DoNotOptimize(out.data());
      });
}

BENCHMARK(FrameBuild)->Name("Pair/FrameBuild")->Apply(bench::MessageSizes);
BENCHMARK(FrameBuildFeed)->Name("Pair/FrameBuildFeed")->Arg(1000000)->Arg(5000000);
BENCHMARK(FrameDecode)->Name("Pair/FrameDecode")->Apply(bench::PairSizes);
BENCHMARK(Deflate)->Name("Pair/Deflate")->Apply(bench::PairSizes);
BENCHMARK(Inflate)->Name("Pair/Inflate")->Apply(bench::PairSizes);
BENCHMARK(FrameVsDeflate)->Name("Pair/FrameVsDeflate")->Apply(bench::MessageSizes);

}  // namespace

// Command text from a client, framed under the session's key so that every
// input reaches the command handler: NUL bytes separate the messages, each
// sent as a frame of its own, and the frames arrive in two pieces.
#include <cstddef>
#include <cstdint>

#include "SessionBench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::SessionBench bench;
  const std::string input(reinterpret_cast<const char*>(data), size);
  Blowfish& cipher = bench.Cipher();
  std::string frames;
  size_t start = 0;
  for (;;) {
    const size_t end = input.find('\0', start);
    FrameCodec::AppendFrame(
        cipher, input.substr(start, end == std::string::npos ? end : end - start), frames);
    if (end == std::string::npos) break;
    start = end + 1;
  }

  testsupport::SessionBench::Opened opened;
  if (!bench.Open(opened)) return 0;
  const size_t split = size == 0 ? 0 : (data[0] * frames.size()) / 256;
  if (testsupport::SessionBench::Feed(*opened.session, frames.substr(0, split)) &&
      testsupport::SessionBench::Feed(*opened.session, frames.substr(split)))
    bench.Check(*opened.session);
  return 0;
}

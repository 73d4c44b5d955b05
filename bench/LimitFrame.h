// The least a frame can cost on this machine: a reused raw zlib stream
// written straight behind the frame header, then libcrypto's Blowfish block
// function over the padded stream in place. Makes the product's frame, byte
// for byte.
#ifndef BENCH_LIMITFRAME_H
#define BENCH_LIMITFRAME_H

#include <string>
#include <vector>

#include "Blowfish.h"
#include "FrameCodec.h"
#include "LibcryptoBlowfish.h"
#include "RawZlib.h"

namespace bench {

inline size_t Padded(size_t size) {
  return (size + Blowfish::BlockSize - 1) / Blowfish::BlockSize * Blowfish::BlockSize;
}

class LimitFrameBuilder {
 public:
  explicit LimitFrameBuilder(const std::string& key) : cipher(key), area(OutputArea) {}
  void Build(const std::string& text, std::string& output) {
    output.assign(FrameCodec::HeaderSize, '\0');
    deflater.Reset();
    Compress(deflater.stream, text.data(), text.size(), area, output);
    const size_t length = output.size() - FrameCodec::HeaderSize;
    output[4] = static_cast<char>(length >> 24);
    output[5] = static_cast<char>(length >> 16);
    output[6] = static_cast<char>(length >> 8);
    output[7] = static_cast<char>(length);
    output.resize(FrameCodec::HeaderSize + Padded(length), Blowfish::PadByte);
    cipher.Encrypt(reinterpret_cast<unsigned char*>(&output[FrameCodec::HeaderSize]),
                   Padded(length));
  }

 private:
  const LibcryptoBlowfish cipher;
  Deflater deflater;
  std::vector<Bytef> area;
};

}  // namespace bench

#endif  // BENCH_LIMITFRAME_H

#include "FrameCodec.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "FWStringUtils.h"

namespace {

// zlib takes at most this many bytes per call.
const size_t MaxZlibChunk = UINT_MAX;

// The length field of the header at the front of bytes.
uint32_t Length(std::string_view bytes) {
  const unsigned char* head = reinterpret_cast<const unsigned char*>(bytes.data());
  return (static_cast<uint32_t>(head[4]) << 24) | (static_cast<uint32_t>(head[5]) << 16) |
         (static_cast<uint32_t>(head[6]) << 8) | static_cast<uint32_t>(head[7]);
}

// The body's size: the length rounded up to whole cipher blocks.
uint64_t Padded(uint32_t length) {
  const uint64_t block = Blowfish::BlockSize;
  return (static_cast<uint64_t>(length) + block - 1) / block * block;
}

std::string ZlibDetail(const char* call, int code) {
  return FWStringUtils::Printf("%s: %d", call, code);
}

// One compressor, kept for the life of the thread and reset per message:
// a reset stream yields the same bytes as a fresh one without paying for
// a new allocation on every frame. Ends the stream when destroyed.
class FrameDeflater {
 public:
  FrameDeflater() : area(FrameCodec::CompressionAreaSize) {
    int code = deflateInit(&stream, 1);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::Deflate", ZlibDetail("deflateInit", code));
  }
  ~FrameDeflater() { deflateEnd(&stream); }
  FrameDeflater(const FrameDeflater&) = delete;
  FrameDeflater& operator=(const FrameDeflater&) = delete;

  // Appends the stream of text to result, which text may not be part of.
  void Compress(std::string_view text, std::string& result) {
    Begin();
    Feed(text, result);
    End(result);
  }

  // The same in pieces: Begin, Feed for each piece, End. The stream is the
  // one Compress makes of the pieces joined: without a flush, the
  // compressor's choices depend on the bytes alone, not on how they came.
  void Begin() {
    int code = deflateReset(&stream);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::CleanupCompression",
               ZlibDetail("deflateReset", code));
  }

  void Feed(std::string_view text, std::string& result) {
    const char* input = text.data();
    size_t remaining = text.size();
    // The stream is one sync flush of the whole message, then the finish.
    // A sync flush that comes back with the area full may be complete or
    // not, and repeating a complete one adds a second empty stored block;
    // so the input is taken without a flush (a step that leaves room has
    // taken all it can), and the flush is then one step, which the area
    // always holds.
    while (remaining > 0) {
      const size_t chunk = std::min(remaining, MaxZlibChunk);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
      stream.avail_in = static_cast<uInt>(chunk);
      do {
        Step(Z_NO_FLUSH, result);
      } while (stream.avail_in > 0 || stream.avail_out == 0);
      input += chunk;
      remaining -= chunk;
    }
  }

  void End(std::string& result) {
    // Left for the flush: at most one block of symbols not yet written
    // (16383 at the default memory level) and the input short of a match's
    // look-ahead (261 bytes), each symbol at most 31 bits in the fixed code
    // that bounds every block, so about 65000 bytes: inside the area.
    Step(Z_SYNC_FLUSH, result);
    FW_ASSERT(stream.avail_out != 0);
    for (;;) {
      if (Step(Z_FINISH, result) == Z_STREAM_END) break;
    }
  }

 private:
  int Step(int flush, std::string& result) {
    stream.next_out = area.data();
    stream.avail_out = static_cast<uInt>(area.size());
    int code = deflate(&stream, flush);
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
      FW_THROW(OperationFailed, "ProxySession::Deflate", ZlibDetail("deflate", code));
    result.append(reinterpret_cast<const char*>(area.data()), area.size() - stream.avail_out);
    return code;
  }

  // Zeroed: the default allocator, and no input before the first message.
  z_stream stream{};
  std::vector<Bytef> area;
};

// One decompressor, kept and reset per message like the compressor.
class FrameInflater {
 public:
  FrameInflater() : area(FrameCodec::CompressionAreaSize) {
    int code = inflateInit(&stream);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::Inflate", ZlibDetail("inflateInit", code));
  }
  ~FrameInflater() { inflateEnd(&stream); }
  FrameInflater(const FrameInflater&) = delete;
  FrameInflater& operator=(const FrameInflater&) = delete;

  // A stream cut short yields what was decoded so far; bytes after the end
  // of the stream are ignored.
  void Decompress(std::string& text, size_t limit) {
    std::string result;
    DecompressAppend(text.data(), text.size(), result, limit);
    text.swap(result);
  }

  // Appends the message that the size bytes at data expand to; throws once
  // the message grows past limit bytes.
  void DecompressAppend(const char* data, size_t size, std::string& result, size_t limit) {
    int code = inflateReset(&stream);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::CleanupCompression",
               ZlibDetail("inflateReset", code));
    const size_t start = result.size();
    const char* input = data;
    size_t remaining = size;
    for (;;) {
      const size_t chunk = std::min(remaining, MaxZlibChunk);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
      stream.avail_in = static_cast<uInt>(chunk);
      for (;;) {
        stream.next_out = area.data();
        stream.avail_out = static_cast<uInt>(area.size());
        code = inflate(&stream, Z_SYNC_FLUSH);
        const size_t produced = area.size() - stream.avail_out;
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
          FW_THROW(OperationFailed, "ProxySession::Inflate", ZlibDetail("inflate", code));
        if (result.size() - start + produced > limit)
          throw MessageTooLong(__FILE__, __LINE__, "ProxySession::Inflate",
                               FWStringUtils::Printf("inflate: message exceeds %zu bytes", limit));
        result.append(reinterpret_cast<const char*>(area.data()), produced);
        if (code == Z_STREAM_END) return;
        if (code == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0)) break;
      }
      input += chunk;
      remaining -= chunk;
      if (remaining == 0) break;
    }
  }

 private:
  // Zeroed: the default allocator, and no input before the first message.
  z_stream stream{};
  std::vector<Bytef> area;
};

FrameDeflater& Deflater() {
  thread_local FrameDeflater deflater;
  return deflater;
}

FrameInflater& Inflater() {
  thread_local FrameInflater inflater;
  return inflater;
}

// The compressed message of the frame being decoded: kept by the thread, so
// a large frame is not copied into freshly mapped memory every time.
std::string& FrameStream() {
  thread_local std::string stream;
  return stream;
}

}  // namespace

namespace {

// Writes the length of the stream behind the header at start and enciphers
// the stream where it lies.
void SealFrame(const Blowfish& cipher, std::string& output, size_t start) {
  const size_t streamSize = output.size() - start - FrameCodec::HeaderSize;
  // The length field has 32 bits; no message of this system comes near.
  FW_ASSERT(streamSize <= UINT32_MAX);
  const uint32_t length = static_cast<uint32_t>(streamSize);
  output[start + 4] = static_cast<char>(length >> 24);
  output[start + 5] = static_cast<char>(length >> 16);
  output[start + 6] = static_cast<char>(length >> 8);
  output[start + 7] = static_cast<char>(length);
  cipher.EncryptFrom(output, start + FrameCodec::HeaderSize);
}

}  // namespace

FrameError::FrameError(const std::string& file, unsigned line, const std::string& text)
    : FWException(file, line, FWNotification(text, 0, FWNError)) {}

void FrameCodec::AppendFrame(const Blowfish& cipher, std::string_view message,
                             std::string& output) {
  // The stream is written behind the header and enciphered where it lies:
  // neither the message nor its stream is copied.
  const size_t start = output.size();
  output.append(HeaderSize, '\0');
  try {
    if (!message.empty()) Deflater().Compress(message, output);
  } catch (...) {
    // No part of a frame is left behind for the peer.
    output.resize(start);
    throw;
  }
  SealFrame(cipher, output, start);
}

FrameCodec::FrameBuilder::FrameBuilder(std::string& output) : output(output), start(output.size()) {
  output.append(HeaderSize, '\0');
}

FrameCodec::FrameBuilder::~FrameBuilder() {
  // Unfinished, by a failure or a message without bytes: nothing is left.
  if (!finished) output.resize(start);
}

void FrameCodec::FrameBuilder::Add(std::string_view piece) {
  if (piece.empty()) return;
  if (added == 0) Deflater().Begin();
  added += piece.size();
  Deflater().Feed(piece, output);
}

bool FrameCodec::FrameBuilder::Finish(const Blowfish& cipher) {
  if (added == 0) return false;
  Deflater().End(output);
  SealFrame(cipher, output, start);
  finished = true;
  return true;
}

size_t FrameCodec::FrameSize(std::string_view bytes, uint32_t maxBody) {
  if (bytes.size() < HeaderSize) return 0;
  if (bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0)
    throw FrameError(__FILE__, __LINE__, "lost sync reading from server");
  const uint32_t length = Length(bytes);
  // Padded size in 64 bits, so the largest length fields cannot wrap.
  const uint64_t padded = Padded(length);
  if (padded > maxBody)
    throw FrameError(
        __FILE__, __LINE__,
        FWStringUtils::Printf("frame of %u bytes exceeds the limit of %u bytes", length, maxBody));
  return HeaderSize + static_cast<size_t>(padded);
}

void FrameCodec::DecryptFrame(const Blowfish& cipher, std::string_view frame, std::string& stream) {
  const uint32_t length = Length(frame);
  FW_ASSERT(frame.size() == HeaderSize + Padded(length));
  stream.assign(frame.substr(HeaderSize));
  cipher.Decrypt(stream, length);
}

void FrameCodec::DecodeFrame(const Blowfish& cipher, std::string_view frame, std::string& text,
                             size_t maxText) {
  std::string& stream = FrameStream();
  DecryptFrame(cipher, frame, stream);
  if (stream.empty()) return;
  // Expanded straight into text, which keeps its room from frame to frame.
  const size_t before = text.size();
  try {
    Inflater().DecompressAppend(stream.data(), stream.size(), text,
                                maxText - std::min(maxText, before));
  } catch (...) {
    // Nothing of a frame that fails stays in text, however late it fails.
    text.resize(before);
    throw;
  }
}

bool FrameCodec::TakeFrame(const Blowfish& cipher, std::string& bytes, std::string& text,
                           const Bounds& bounds) {
  const size_t size = FrameSize(bytes, bounds.maxBody);
  if (size == 0 || bytes.size() < size) return false;
  DecodeFrame(cipher, std::string_view(bytes).substr(0, size), text, bounds.maxText);
  bytes.erase(0, size);
  return true;
}

void FrameCodec::Deflate(std::string& text) {
  if (text.empty()) return;
  std::string stream;
  Deflater().Compress(text, stream);
  text.swap(stream);
}

void FrameCodec::Inflate(std::string& text, size_t limit) {
  if (text.empty()) return;
  Inflater().Decompress(text, limit);
}

// The wire format of the log feed, spoken alike by the daemon and its
// clients. A frame is four zero bytes, the compressed length L (big-endian)
// and the message compressed into one complete zlib stream, padded with 0x01
// to whole cipher blocks and encrypted. Each message is a frame of its own;
// nothing but the key carries over from one frame to the next, so a reader
// measures and decodes one frame at a time.
//
// Every failure is thrown: FrameError for bytes that are no frame the reader
// takes (lost sync, a length past its bound), FWEOperationFailed for a body
// that does not expand (another key, damage) or expands past the reader's
// bound. The compressor and decompressor are kept per thread and reset per
// message, so a reused one yields the bytes of a fresh one.
#ifndef VELSTRA_FRAMECODEC_H
#define VELSTRA_FRAMECODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Blowfish.h"
#include "FWException.h"

// Bytes that are no frame a reader takes. Its text is the line a session
// logs before it closes.
class FrameError : public FWException {
 public:
  FrameError(const std::string& file, unsigned line, const std::string& text);
};

// A frame whose message expands past the reader's bound (a decompression
// bomb): told apart from one that does not decode at all. Its text is the
// inflate failure's, as the daemon logs it.
class MessageTooLong : public FWEOperationFailed {
 public:
  using FWEOperationFailed::FWEOperationFailed;
};

class FrameCodec {
 public:
  static constexpr size_t HeaderSize = 8;
  // Compression works through an output area of this size per step.
  static constexpr size_t CompressionAreaSize = 100000;
  // A reader of log data takes frames this large: one check of the tail
  // sends at most 32 MiB once its line ends are converted, with room for the
  // compressed form of data that does not compress.
  static constexpr uint32_t MaxDataFrameBody = 64 * 1024 * 1024;
  static constexpr size_t MaxDataText = 64 * 1024 * 1024;

  // What a reader takes: the padded body of one frame, and the text that
  // frames may fill, counted with what the text already holds.
  struct Bounds {
    uint32_t maxBody;
    size_t maxText;
  };
  static constexpr Bounds DataBounds{MaxDataFrameBody, MaxDataText};

  // Appends the frame of one message to output, which the message may not
  // be part of; on a failure output is as it was.
  static void AppendFrame(const Blowfish& cipher, std::string_view message, std::string& output);

  // The frame of one message given in pieces, appended to output: each
  // piece is compressed as it comes, so a text made a block at a time is
  // compressed while the block is in the cache and never held whole. The
  // frame is AppendFrame's of the pieces joined. One builder at a time per
  // thread (they share the thread's compressor); output is not touched by
  // anything else meanwhile. A builder that is not finished, or whose
  // pieces held no byte, leaves output as it was.
  class FrameBuilder {
   public:
    explicit FrameBuilder(std::string& output);
    ~FrameBuilder();
    FrameBuilder(const FrameBuilder&) = delete;
    FrameBuilder& operator=(const FrameBuilder&) = delete;
    void Add(std::string_view piece);
    // Ends and enciphers the frame; false, with no frame, when no piece
    // held a byte.
    bool Finish(const Blowfish& cipher);
    size_t Added() const { return added; }

   private:
    std::string& output;
    size_t start;
    size_t added = 0;
    bool finished = false;
  };

  // The size, header included, of the frame at the front of bytes; 0 while
  // its header is incomplete. A frame whose padded body exceeds maxBody is
  // refused on sight, before anything is allocated for it.
  static size_t FrameSize(std::string_view bytes, uint32_t maxBody);
  // The compressed message of one whole frame, as FrameSize measured it.
  static void DecryptFrame(const Blowfish& cipher, std::string_view frame, std::string& stream);
  // Appends the message of one whole frame to text, which may not grow past
  // maxText; on a failure text is as it was.
  static void DecodeFrame(const Blowfish& cipher, std::string_view frame, std::string& text,
                          size_t maxText);
  // Takes the first frame off the front of bytes and appends its message to
  // text; false while bytes holds no complete frame. On a failure bytes and
  // text are as they were.
  static bool TakeFrame(const Blowfish& cipher, std::string& bytes, std::string& text,
                        const Bounds& bounds);

  // Replace the text by its compressed or decompressed form; Inflate stops
  // with an error once the result grows past limit bytes. A stream cut short
  // yields what it held; bytes after the end of the stream are ignored.
  static void Deflate(std::string& text);
  static void Inflate(std::string& text, size_t limit);
};

#endif  // VELSTRA_FRAMECODEC_H

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Blowfish.h"
#include "FWTestSupport.h"
#include "FrameCodec.h"
#include "MonitoringSession.h"
#include "OneShotDeflate.h"
#include "TestSupport.h"

namespace {

using testsupport::ThrownText;

const char Key[] = "frame-codec-test-key-of-48-bytes-0123456789abcd";

std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes += static_cast<char>(v);
  return bytes;
}

std::string Header(uint32_t length) {
  return Bytes({0, 0, 0, 0, int(length >> 24), int((length >> 16) & 0xFF),
                int((length >> 8) & 0xFF), int(length & 0xFF)});
}

// A frame built by hand from an already compressed body.
std::string RawFrame(const Blowfish& cipher, std::string body) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  cipher.Encrypt(body);
  return Header(length) + body;
}

std::string Deflated(std::string text) {
  FrameCodec::Deflate(text);
  return text;
}

// Deterministic bytes that do not compress.
std::string Noise(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  uint32_t x = seed | 1;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return text;
}

// Log-like text of about the given size.
std::string LogText(size_t size) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i)
    text += "10.0.0." + std::to_string(i % 251) + " - - [GET /page/" + std::to_string(i * 7919u) +
            ".html] 200 " + std::to_string((i * 104729u) % 65536) + "\n";
  return text;
}

// Bounds no frame of these tests comes near.
const FrameCodec::Bounds Unbounded{0xFFFFFFF8u, size_t(1) << 30};

// Takes every complete frame off the front of bytes, as a reader does, and
// returns their messages run together.
std::string TakeAll(const Blowfish& cipher, std::string& bytes,
                    const FrameCodec::Bounds& bounds = Unbounded) {
  std::string text;
  while (FrameCodec::TakeFrame(cipher, bytes, text, bounds)) {
  }
  return text;
}

// The text of the FrameError that measuring bytes throws.
std::string SizeRefusal(const std::string& bytes, uint32_t maxBody) {
  return ThrownText<FrameError>([&] { FrameCodec::FrameSize(bytes, maxBody); });
}

class FrameCodecTest : public ::testing::Test {
 protected:
  FrameCodecTest() { cipher.Init(Key); }
  Blowfish cipher;
};

TEST_F(FrameCodecTest, WorkedExample) {
  const std::string stream = Bytes({0x78, 0x01, 0xD2, 0xF6, 0xF7, 0xE6, 0xE5, 0x02, 0x00, 0x00,
                                    0x00, 0xFF, 0xFF, 0x03, 0x00, 0x03, 0x1D, 0x00, 0xDD});
  EXPECT_EQ(Deflated("+OK\r\n"), stream);
  EXPECT_EQ(testsupport::OneShotDeflate("+OK\r\n"), stream);

  std::string frame;
  FrameCodec::AppendFrame(cipher, "+OK\r\n", frame);
  ASSERT_EQ(frame.size(), 32u);
  EXPECT_EQ(frame.substr(0, 8), Bytes({0, 0, 0, 0, 0, 0, 0, 0x13}));
  std::string body = frame.substr(8);
  cipher.Decrypt(body, 24);
  EXPECT_EQ(body, stream + std::string(5, '\x01'));

  EXPECT_EQ(FrameCodec::FrameSize(frame, 24), 32u);
  std::string text;
  ASSERT_TRUE(FrameCodec::TakeFrame(cipher, frame, text, Unbounded));
  EXPECT_EQ(text, "+OK\r\n");
  EXPECT_TRUE(frame.empty());
}

TEST_F(FrameCodecTest, EmptyMessageIsAZeroLengthFrame) {
  EXPECT_EQ(Deflated(""), "");
  std::string frame;
  FrameCodec::AppendFrame(cipher, "", frame);
  EXPECT_EQ(frame, std::string(8, '\0'));

  // A zero-length frame before a real one changes nothing.
  FrameCodec::AppendFrame(cipher, "user x\r\n", frame);
  EXPECT_EQ(FrameCodec::FrameSize(frame, 0), 8u);
  EXPECT_EQ(TakeAll(cipher, frame), "user x\r\n");
  EXPECT_TRUE(frame.empty());
}

TEST_F(FrameCodecTest, BodyIsPaddedToWholeBlocksOnlyWhenNeeded) {
  bool sawMultipleOfEight = false, sawOneOver = false;
  for (size_t n = 1; n < 400; n += 3) {
    const std::string text = LogText(n).substr(0, n);
    const size_t length = Deflated(text).size();
    std::string frame;
    FrameCodec::AppendFrame(cipher, text, frame);
    const size_t padded = (length + 7) / 8 * 8;
    ASSERT_EQ(frame.size(), 8 + padded) << n;
    std::string body = frame.substr(8);
    cipher.Decrypt(body, static_cast<unsigned>(padded));
    EXPECT_EQ(body.substr(length), std::string(padded - length, '\x01')) << n;
    sawMultipleOfEight |= length % 8 == 0;
    sawOneOver |= length % 8 == 1;
  }
  EXPECT_TRUE(sawMultipleOfEight);
  EXPECT_TRUE(sawOneOver);

  // Streams from another compressor: 8 bytes travel in one block, 9 in two.
  const std::string eight = Bytes({0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  const std::string nine = Bytes({0x78, 0x01, 0x4B, 0x04, 0x00, 0x00, 0x62, 0x00, 0x62});
  std::string frames = RawFrame(cipher, eight) + RawFrame(cipher, nine);
  ASSERT_EQ(frames.size(), (8u + 8u) + (8u + 16u));
  EXPECT_EQ(FrameCodec::FrameSize(frames, 8), 16u);
  EXPECT_EQ(FrameCodec::FrameSize(frames.substr(16), 16), 24u);
  EXPECT_EQ(TakeAll(cipher, frames), "a");
}

TEST_F(FrameCodecTest, FramesArrivingInPiecesAndTogether) {
  std::string wire;
  FrameCodec::AppendFrame(cipher, "first\r\n", wire);
  FrameCodec::AppendFrame(cipher, "second\r\n", wire);
  std::string third;
  FrameCodec::AppendFrame(cipher, "third\r\n", third);

  // One byte at a time: the size once the header is there, the message once
  // the last byte of the frame is.
  std::string buffer, text;
  for (size_t i = 0; i < third.size(); ++i) {
    buffer += third[i];
    ASSERT_EQ(FrameCodec::FrameSize(buffer, 1024), i + 1 < 8 ? 0 : third.size()) << i;
    ASSERT_EQ(FrameCodec::TakeFrame(cipher, buffer, text, {1024, 1024}), i + 1 == third.size())
        << i;
  }
  EXPECT_EQ(text, "third\r\n");
  EXPECT_TRUE(buffer.empty());

  // Two frames and the start of a third in one piece.
  std::string bytes = wire + third.substr(0, 5);
  EXPECT_EQ(TakeAll(cipher, bytes), "first\r\nsecond\r\n");
  EXPECT_EQ(bytes, third.substr(0, 5));
}

TEST_F(FrameCodecTest, LostSyncKeepsWhatCameBefore) {
  for (int wrong = 0; wrong < 4; ++wrong) {
    std::string bytes;
    FrameCodec::AppendFrame(cipher, "ok\r\n", bytes);
    std::string next = Header(0);
    next[wrong] = 1;
    bytes += next;
    std::string text;
    ASSERT_TRUE(FrameCodec::TakeFrame(cipher, bytes, text, Unbounded));
    EXPECT_EQ(text, "ok\r\n");
    EXPECT_EQ(
        ThrownText<FrameError>([&] { FrameCodec::TakeFrame(cipher, bytes, text, Unbounded); }),
        "Lost sync reading from server")
        << wrong;
    EXPECT_EQ(bytes, next);
    EXPECT_EQ(SizeRefusal(next, 0xFFFFFFF8u), "Lost sync reading from server");
  }
}

// A length field is refused on sight when its padded size exceeds the bound,
// computed without wrap-around; within the bound the codec waits for the body.
TEST_F(FrameCodecTest, LengthFieldBounds) {
  struct Row {
    uint32_t maxBody;
    uint32_t length;
    bool refused;
  };
  const uint32_t command = MonitoringSession::MaxCommandFrameBody;
  const Row rows[] = {
      {command, command, false},
      {command, command - 7, false},
      {command, command + 1, true},
      {command, 0xFFFFFFF9u, true},
      {command, 0xFFFFFFFFu, true},
      {0xFFFFFFF8u, 0xFFFFFFF8u, false},
      {0xFFFFFFF8u, 0xFFFFFFF9u, true},
      {0xFFFFFFF8u, 0xFFFFFFFFu, true},
      {FrameCodec::MaxDataFrameBody, FrameCodec::MaxDataFrameBody + 1, true},
  };
  for (const Row& row : rows) {
    const std::string bytes = Header(row.length) + "partial";
    if (row.refused) {
      EXPECT_EQ(SizeRefusal(bytes, row.maxBody), "Frame of " + std::to_string(row.length) +
                                                     " bytes exceeds the limit of " +
                                                     std::to_string(row.maxBody) + " bytes");
      continue;
    }
    EXPECT_EQ(FrameCodec::FrameSize(bytes, row.maxBody), 8 + (uint64_t(row.length) + 7) / 8 * 8)
        << row.length;
    std::string waiting = bytes, text;
    EXPECT_FALSE(FrameCodec::TakeFrame(cipher, waiting, text, {row.maxBody, 1024}));
    EXPECT_EQ(waiting, bytes) << row.length;
    EXPECT_EQ(text, "");
  }
}

TEST_F(FrameCodecTest, FrameFillingTheBoundExactlyIsDecoded) {
  // Incompressible text whose stream is one to eight bytes short of the bound.
  const uint32_t bound = MonitoringSession::MaxCommandFrameBody;
  const size_t overhead = Deflated(Noise(bound - 100, 7)).size() - (bound - 100);
  std::string text;
  for (size_t n = bound - overhead - 16; n <= bound; ++n) {
    std::string candidate = Noise(n, 7);
    const size_t length = Deflated(candidate).size();
    if (length > bound - 8 && length <= bound) {
      text = candidate;
      break;
    }
  }
  ASSERT_FALSE(text.empty());
  std::string frame;
  FrameCodec::AppendFrame(cipher, text, frame);
  ASSERT_EQ(frame.size(), 8u + bound);
  EXPECT_EQ(TakeAll(cipher, frame, MonitoringSession::CommandBounds), text);
  EXPECT_TRUE(frame.empty());
}

// The decoded text is bounded with what it already holds, and a frame that
// would pass the bound stays in the buffer, nothing of it in the text.
TEST_F(FrameCodecTest, DecodedTextIsBounded) {
  const size_t limit = 64 * 1024;
  std::string exact;
  FrameCodec::AppendFrame(cipher, std::string(limit, 'a'), exact);
  EXPECT_EQ(TakeAll(cipher, exact, {0xFFFFFFF8u, limit}).size(), limit);

  // A bomb: a frame within the command bound that inflates to 10 MB.
  std::string bomb;
  FrameCodec::AppendFrame(cipher, std::string(10 * 1024 * 1024, 'A'), bomb);
  EXPECT_LT(bomb.size(), MonitoringSession::MaxCommandFrameBody);
  std::string bytes = bomb;
  EXPECT_EQ(ThrownText<FWEOperationFailed>([&] {
              TakeAll(cipher, bytes, {0xFFFFFFF8u, limit});
            }),
            "ProxySession::Inflate operation failed (inflate: message exceeds 65536 bytes)");
  EXPECT_EQ(bytes, bomb);

  // Two frames that fit alone but not together.
  std::string two;
  FrameCodec::AppendFrame(cipher, std::string(limit / 2 + 1, 'b'), two);
  const size_t first = two.size();
  FrameCodec::AppendFrame(cipher, std::string(limit / 2, 'c'), two);
  const std::string second = two.substr(first);
  std::string text;
  EXPECT_EQ(ThrownText<FWEOperationFailed>([&] {
              while (FrameCodec::TakeFrame(cipher, two, text, {0xFFFFFFF8u, limit})) {
              }
            }),
            "ProxySession::Inflate operation failed (inflate: message exceeds 32767 bytes)");
  EXPECT_EQ(text, std::string(limit / 2 + 1, 'b'));
  EXPECT_EQ(two, second);
}

TEST_F(FrameCodecTest, DamagedStreams) {
  // Under another key the body is noise: inflate reports a damaged stream.
  Blowfish other;
  other.Init("another key");
  std::string frame;
  FrameCodec::AppendFrame(other, "user logwatcher\r\n", frame);
  EXPECT_EQ(ThrownText<FWEOperationFailed>([&] { TakeAll(cipher, frame); }),
            "ProxySession::Inflate operation failed (inflate: -3)");

  // A stream that asks for a preset dictionary.
  std::string dictionary = RawFrame(cipher, Bytes({0x78, 0x20, 0, 0, 0, 1}));
  EXPECT_EQ(ThrownText<FWEOperationFailed>([&] { TakeAll(cipher, dictionary); }),
            "ProxySession::Inflate operation failed (inflate: 2)");

  // Cut short: the text decoded so far, without an error. Bytes after the end
  // of the stream are ignored.
  const std::string stream = Deflated("+OK\r\n");
  std::string cut = RawFrame(cipher, stream.substr(0, 13));
  EXPECT_EQ(TakeAll(cipher, cut), "+OK\r\n");
  std::string trailing = RawFrame(cipher, stream + "garbage");
  EXPECT_EQ(TakeAll(cipher, trailing), "+OK\r\n");

  // The reused decompressor is sound again after a failure.
  std::string good;
  FrameCodec::AppendFrame(cipher, "after\r\n", good);
  EXPECT_EQ(TakeAll(cipher, good), "after\r\n");
}

TEST_F(FrameCodecTest, ReusedCompressorMatchesAFreshOne) {
  const std::vector<std::string> messages = {"+OK\r\n",
                                             "",
                                             LogText(3 * 1024 * 1024),
                                             "-ERR invalid command\r\n",
                                             Noise(250000, 3),
                                             std::string(1, '\0'),
                                             LogText(100),
                                             std::string(300000, 'x'),
                                             "+OK\r\n"};
  for (size_t i = 0; i < messages.size(); ++i)
    EXPECT_EQ(Deflated(messages[i]), testsupport::OneShotDeflate(messages[i])) << i;
}

// However the output areas fall, the stream is the one sync flush of the
// whole message and the finish: the flush ending before an area's end,
// exactly at it, with its empty stored block straddling it, or the input
// all taken by a step that filled the area before the flush was done.
TEST_F(FrameCodecTest, OneSyncFlushWhereverTheOutputAreaEnds) {
  using testsupport::FinishBytes;
  const std::string letters = testsupport::RandomLetters(400000, 7);
  const long Window = 60;
  for (size_t areas = 1; areas <= 2; ++areas) {
    const size_t end = areas * FrameCodec::CompressionAreaSize;
    const size_t middle = testsupport::PrefixWhoseFlushEndsAt(letters, end);
    std::set<long> flushEnds;
    for (size_t n = middle - Window; n <= middle + Window; ++n) {
      const std::string text = letters.substr(0, n);
      const std::string expected = testsupport::OneShotDeflate(text);
      const std::string actual = Deflated(text);
      ASSERT_TRUE(actual == expected)
          << n << " letters: " << actual.size() << " bytes, not " << expected.size();
      flushEnds.insert(long(expected.size() - FinishBytes) - long(end));
    }
    // The empty stored block takes five bytes.
    for (long offset = -2; offset <= 6; ++offset)
      EXPECT_EQ(flushEnds.count(offset), 1u) << "no flush ending at " << offset;
  }
}

// A frame built from pieces is the frame of the pieces joined, however the
// message is cut: the compressor's choices do not depend on the cuts.
TEST_F(FrameCodecTest, AFrameBuiltFromPiecesIsTheFrameOfTheWhole) {
  const std::string text = LogText(2 * 1024 * 1024) + Noise(300000, 5) + LogText(5000);
  for (const size_t piece :
       {size_t(1), size_t(999), size_t(64 * 999), size_t(1) << 20, text.size()}) {
    SCOPED_TRACE(piece);
    std::string expected = "before";
    FrameCodec::AppendFrame(cipher, text, expected);
    std::string built = "before";
    FrameCodec::FrameBuilder builder(built);
    // One-byte pieces over the first few KiB only: the rest in big ones.
    for (size_t at = 0; at < text.size();) {
      const size_t n = at < 4096 ? piece : std::max(piece, size_t(1) << 20);
      builder.Add(std::string_view(text).substr(at, n));
      builder.Add("");
      at += n;
    }
    EXPECT_EQ(builder.Added(), text.size());
    ASSERT_TRUE(builder.Finish(cipher));
    EXPECT_TRUE(built == expected);
  }
  // Nothing added, or not finished: output as it was.
  std::string output = "kept";
  {
    FrameCodec::FrameBuilder builder(output);
    builder.Add("");
    EXPECT_FALSE(builder.Finish(cipher));
  }
  {
    FrameCodec::FrameBuilder builder(output);
    builder.Add(text);
  }
  EXPECT_EQ(output, "kept");
}

TEST_F(FrameCodecTest, MultiMegabyteMessageSpansOutputAreas) {
  const std::string text = LogText(6 * 1024 * 1024) + Noise(1024 * 1024, 11);
  std::string compressed = Deflated(text);
  EXPECT_GT(compressed.size(), 3 * FrameCodec::CompressionAreaSize);
  std::string restored = compressed;
  FrameCodec::Inflate(restored, text.size());
  EXPECT_EQ(restored, text);

  std::string frame;
  FrameCodec::AppendFrame(cipher, text, frame);
  EXPECT_TRUE(TakeAll(cipher, frame, FrameCodec::DataBounds) == text);
  EXPECT_TRUE(frame.empty());
}

// A frame whose stream fails only after it has given text (here its check
// value at the end is wrong) leaves none of that text behind, and the next
// decode starts clean.
TEST_F(FrameCodecTest, AFrameFailingLateLeavesNothingOfItself) {
  std::string stream = Deflated(LogText(300000));
  stream.back() = static_cast<char>(stream.back() ^ 1);
  const std::string damaged = RawFrame(cipher, stream);
  std::string text = "first\r\n";
  EXPECT_EQ(ThrownText<FWEOperationFailed>(
                [&] { FrameCodec::DecodeFrame(cipher, damaged, text, size_t(1) << 30); }),
            "ProxySession::Inflate operation failed (inflate: -3)");
  EXPECT_EQ(text, "first\r\n");

  std::string good;
  FrameCodec::AppendFrame(cipher, "second\r\n", good);
  FrameCodec::DecodeFrame(cipher, good, text, size_t(1) << 30);
  EXPECT_EQ(text, "first\r\nsecond\r\n");
}

}  // namespace

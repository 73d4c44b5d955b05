#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "FWException.h"
#include "FrameCodec.h"
#include "FrameWire.h"
#include "ScriptedDaemon.h"
#include "TailClient.h"
#include "TestSupport.h"

namespace {

// The values are unsigned because one such as 0xD2 would be a narrowing error in a list of signed
// chars. Appending one at a time keeps zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string text;
  for (unsigned v : values) text += static_cast<char>(v);
  return text;
}

// What velstra-tail says on standard error when it lists the peer on port
// under the key "k"; its exit status is expected to be status.
std::string ListThrough(const std::string& port, int status) {
  TailSettings settings;
  settings.list = true;
  TailTarget target;
  target.address = "127.0.0.1";
  target.port = port;
  target.user = "logwatcher";
  target.key = target.password = "k";
  settings.targets = {target};
  testsupport::TempDirectory dir;
  const int out = open(dir.Path("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  const int err = open(dir.Path("err").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  {
    TailClient client(settings, FrameWire::Factory(), out, err);
    EXPECT_EQ(client.Run(), status);
  }
  close(out);
  close(err);
  return testsupport::ReadFile(dir.Path("err"));
}

// The worked example of the protocol documentation: "+OK\r\n" as a zlib
// stream and as a frame under the key example-key-0123456789.
TEST(FrameWire, DocumentedExampleHolds) {
  std::string stream = "+OK\r\n";
  FrameCodec::Deflate(stream);
  EXPECT_EQ(stream, Bytes({0x78, 0x01, 0xD2, 0xF6, 0xF7, 0xE6, 0xE5, 0x02, 0x00, 0x00, 0x00, 0xFF,
                           0xFF, 0x03, 0x00, 0x03, 0x1D, 0x00, 0xDD}));

  FrameWire wire("example-key-0123456789");
  std::string frame;
  wire.Encode("+OK\r\n", frame);
  // Fixed bytes can be expected only because the same key and text give the same frame; a random
  // part in Encode would break this.
  EXPECT_EQ(frame, Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x13, 0x40, 0x46, 0xED,
                          0x28, 0x90, 0x38, 0x5F, 0x16, 0x02, 0xAC, 0xCE, 0xAF, 0x63, 0x5D,
                          0x94, 0x51, 0xE2, 0x9C, 0x38, 0x40, 0x78, 0x4C, 0x64, 0xE6}));
}

// The worked example as the protocol documentation spells it out, group by
// group: together the groups are the stream, byte for byte, of the length
// the text names.
TEST(FrameWire, DocumentedExampleAddsUp) {
  std::ifstream in(std::string(VELSTRA_SOURCE_DIR) + "/docs/protocol.md");
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t start = doc.find("**Worked example.**");
  ASSERT_NE(start, std::string::npos);
  // The paragraph runs to the next blank line. Without one, find gives npos, and the length is
  // still large enough for substr to take the rest of the document.
  const std::string paragraph = doc.substr(start, doc.find("\n\n", start) - start);
  std::string groups;
  for (size_t open = paragraph.find('`'); open != std::string::npos;
       open = paragraph.find('`', open + 1)) {
    const size_t close = paragraph.find('`', open + 1);
    ASSERT_NE(close, std::string::npos);
    std::istringstream group(paragraph.substr(open + 1, close - open - 1));
    std::string byte, bytes;
    bool hex = true;
    // A quoted span counts only if each of its words is two hex digits: "78 01" adds two bytes,
    // while a span like "+OK" fails at its first word and adds nothing. The check also keeps stoi
    // from throwing.
    while (hex && group >> byte) {
      hex = byte.size() == 2 && std::isxdigit(static_cast<unsigned char>(byte[0])) &&
            std::isxdigit(static_cast<unsigned char>(byte[1]));
      if (hex) bytes += static_cast<char>(std::stoi(byte, nullptr, 16));
    }
    if (hex) groups += bytes;
    // Moves on to the closing quote, so the next search finds an opening one.
    open = close;
  }
  std::string stream = "+OK\r\n";
  FrameCodec::Deflate(stream);
  EXPECT_EQ(groups.size(), stream.size());
  EXPECT_TRUE(groups == stream);
  EXPECT_NE(paragraph.find(std::to_string(stream.size()) + "-byte zlib"), std::string::npos);
}

TEST(FrameWire, TakesOneFrameAtATime) {
  FrameWire wire("k");
  std::string bytes;
  wire.Encode("partial line", bytes);
  wire.Encode("+OK closing connection\r\n", bytes);
  wire.Encode("", bytes);
  // Decode eats the buffer, so the second half of the test needs this copy.
  const std::string all = bytes;

  std::string message;
  ASSERT_TRUE(wire.Decode(bytes, message));
  EXPECT_EQ(message, "partial line");  // not run together with the reply
  ASSERT_TRUE(wire.Decode(bytes, message));
  EXPECT_EQ(message, "+OK closing connection\r\n");
  ASSERT_TRUE(wire.Decode(bytes, message));
  // An empty message is still a frame: the return value, not the text, tells it from having
  // nothing to decode.
  EXPECT_EQ(message, "");
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(wire.Decode(bytes, message));

  // Byte by byte: nothing until the last byte of the first frame.
  std::string trickle;
  size_t decoded = 0;
  for (char c : all) {
    trickle += c;
    while (wire.Decode(trickle, message)) ++decoded;
  }
  EXPECT_EQ(decoded, 3u);
}

TEST(FrameWire, RefusesWhatIsNoFrameOrDoesNotDecode) {
  FrameWire wire("right key"), other("wrong key");
  std::string message;

  // Another protocol's bytes, or a frame no daemon sends: no frame at all.
  for (std::string bytes :
       {std::string("HTTP/1.0 200 OK\r\n\r\n"), Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0})}) {
    try {
      wire.Decode(bytes, message);
      // Returning false is a failure too: a client would go on waiting for the rest of a frame
      // that never comes.
      ADD_FAILURE() << "decoded " << bytes;
    } catch (const WireError& e) {
      EXPECT_EQ(e.GetKind(), WireError::NotAFrame);
    }
  }

  std::string foreign;
  other.Encode("velstrad V1.2.1.5 Monitoring Service Ready.\r\n", foreign);
  // Under the wrong key the outcome is not fixed: Decode may want more bytes, yield other text or
  // throw. Each counts as refused; only the original text coming back does not.
  bool refused = false;
  try {
    refused = !wire.Decode(foreign, message) ||
              message != "velstrad V1.2.1.5 Monitoring Service Ready.\r\n";
  } catch (const FWException&) {
    refused = true;
  } catch (const std::exception&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
}

// The first bytes of another service are no frame: that is not a question
// of keys.
TEST(FrameWire, AnotherServiceIsNotTakenForAnotherKey) {
  testsupport::ScriptedDaemon other({[](testsupport::PeerConnection& c) {
    c.SendRaw("SSH-2.0-OpenSSH_9.2\r\n");
    c.WaitClosed();
  }});
  EXPECT_EQ(ListThrough(other.Port(), TailExitNoGreeting),
            "velstra-tail: 127.0.0.1:" + other.Port() +
                " does not speak the monitoring protocol (its first bytes are no frame): not a "
                "velstrad monitoring port\n");
}

// A small frame that expands past what a reader takes: told apart from a
// frame of another key, and reported as what it is.
TEST(FrameWire, ADecompressionBombIsReportedAsOne) {
  Blowfish cipher;
  cipher.Init("k");
  std::string bomb;
  FrameCodec::AppendFrame(cipher, std::string(FrameCodec::MaxDataText + 1, 'x'), bomb);
  ASSERT_LT(bomb.size(), 1u << 20);
  FrameWire wire("k");
  std::string copy = bomb, message;
  try {
    wire.Decode(copy, message);
    ADD_FAILURE() << "decoded a message of " << message.size() << " bytes";
  } catch (const WireError& e) {
    EXPECT_EQ(e.GetKind(), WireError::TooLong);
  }

  testsupport::ScriptedDaemon daemon({[&](testsupport::PeerConnection& c) {
    c.SendRaw(bomb);
    c.WaitClosed();
  }});
  const std::string said = ListThrough(daemon.Port(), TailExitUndecodable);
  EXPECT_NE(said.find("a decompression bomb"), std::string::npos) << said;
  EXPECT_EQ(said.find("cipher key"), std::string::npos) << said;
}

}  // namespace

/*
 * Checks the Blowfish class against known vectors, against its own block function and against
 * itself. The vectors come from a text file in two byte orders and tie Encrypt, Decrypt, BF_En and
 * BF_De to fixed answers. The later tests build on that: they take their expected bytes from
 * Encrypted, which keys a new cipher for each call, and cover padding, lengths, offsets and keys.
 * Texts are compared as hex where a failure message would otherwise hold raw bytes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Blowfish.h"

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  // Takes two digits at a time, so "0aff" gives the bytes 0A FF. An odd digit at the end is
  // dropped, and stoi throws on a pair that does not start as a number.
  for (std::string::size_type i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, because a plain char may be negative from 0x80 on and would then index before the
  // digits.
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 0xF];
  }
  return hex;
}

// Reverses the bytes of each 32-bit half: big-endian halves to the class's order and back.
std::string SwapHalves(std::string bytes) {
  // The bytes 01 23 45 67 become 67 45 23 01. Fewer than four bytes at the end stay as they are.
  for (std::string::size_type i = 0; i + 4 <= bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
  return bytes;
}

Blowfish::Word BigEndianWord(const std::string& bytes, std::string::size_type at) {
  Blowfish::Word w = 0;
  // The bytes 01 23 45 67 give 0x01234567. Without the cast a byte from 0x80 on could be
  // sign-extended and overwrite the bits already gathered. The caller must have four bytes from at
  // on.
  for (int i = 0; i < 4; ++i) w = w << 8 | static_cast<unsigned char>(bytes[at + i]);
  return w;
}

// The result is padded to whole blocks, so it can be longer than data: 13 bytes come back as 16.
std::string Encrypted(const std::string& key, std::string data) {
  Blowfish cipher;
  cipher.Init(key);
  cipher.Encrypt(data);
  return data;
}

// One row of the vector file. The BE pair has each 32-bit half most significant byte first, the LE
// pair is handed to the class as it stands; line is the row's place in the file, for failure
// messages.
struct Vector {
  int line;
  std::string key, plainBE, cipherBE, plainLE, cipherLE;
};

std::vector<Vector> ReadVectors() {
  const std::string path = std::string(VELSTRA_SOURCE_DIR) + "/tests/FW/data/blowfish-vectors.txt";
  std::ifstream in(path);
  // EXPECT and not ASSERT, which may only be used in a function returning void. With no file the
  // list comes back empty, and the caller's size check stops the test.
  EXPECT_TRUE(in.is_open()) << "cannot read " << path;
  std::vector<Vector> vectors;
  std::string text;
  // Counts skipped comments and blank lines too, so that the number matches the one an editor
  // shows.
  for (int line = 1; std::getline(in, text); ++line) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::string hex[5];
    for (std::string& field : hex) fields >> field;
    EXPECT_FALSE(fields.fail()) << path << ":" << line << ": five columns expected";
    EXPECT_EQ(16u, hex[1].size()) << path << ":" << line;
    vectors.push_back({line, FromHex(hex[0]), FromHex(hex[1]), FromHex(hex[2]), FromHex(hex[3]),
                       FromHex(hex[4])});
  }
  return vectors;
}

TEST(BlowfishTest, PublishedVectorsInBothConventions) {
  const std::vector<Vector> vectors = ReadVectors();
  // Without this, an empty list would pass: the loop below would check nothing.
  ASSERT_GE(vectors.size(), 10u) << "the vector file is missing or nearly empty";
  for (const Vector& v : vectors) {
    SCOPED_TRACE("vector at line " + std::to_string(v.line) + ", key " + ToHex(v.key));
    Blowfish cipher;
    cipher.Init(v.key);

    // The class's convention: the strings as the file gives them.
    std::string data = v.plainLE;
    cipher.Encrypt(data);
    EXPECT_EQ(ToHex(v.cipherLE), ToHex(data));
    cipher.Decrypt(data, 8);
    EXPECT_EQ(ToHex(v.plainLE), ToHex(data));

    // The published convention: big-endian halves, swapped before and after.
    data = SwapHalves(v.plainBE);
    cipher.Encrypt(data);
    EXPECT_EQ(ToHex(v.cipherBE), ToHex(SwapHalves(data)));

    // The block function on its own works on the published words.
    Blowfish::Word l = BigEndianWord(v.plainBE, 0), r = BigEndianWord(v.plainBE, 4);
    cipher.BF_En(&l, &r);
    EXPECT_EQ(BigEndianWord(v.cipherBE, 0), l);
    EXPECT_EQ(BigEndianWord(v.cipherBE, 4), r);
    cipher.BF_De(&l, &r);
    EXPECT_EQ(BigEndianWord(v.plainBE, 0), l);
    EXPECT_EQ(BigEndianWord(v.plainBE, 4), r);
  }
}

// Each block through the public block function on its own, halves read
// least significant byte first: what Encrypt and Decrypt must match whatever
// number of blocks they take at once.
std::string BlockByBlock(const Blowfish& cipher, std::string data, bool encrypt) {
  // The reverse of BigEndianWord: the bytes 01 02 03 04 give 0x04030201. store writes them back in
  // the same order.
  auto load = [&](size_t at) {
    Blowfish::Word w = 0;
    for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<unsigned char>(data[at + i]);
    return w;
  };
  auto store = [&](size_t at, Blowfish::Word w) {
    for (int i = 0; i < 4; ++i, w >>= 8) data[at + i] = static_cast<char>(w & 0xFF);
  };
  for (size_t at = 0; at + 8 <= data.size(); at += 8) {
    Blowfish::Word l = load(at), r = load(at + 4);
    encrypt ? cipher.BF_En(&l, &r) : cipher.BF_De(&l, &r);
    store(at, l);
    store(at + 4, r);
  }
  return data;
}

TEST(BlowfishTest, EveryBlockCountMatchesTheBlockFunction) {
  Blowfish cipher;
  cipher.Init("several blocks at once");
  std::vector<size_t> counts;
  // Counts 0 to 19 leave every possible remainder for batches of up to 20 blocks. The 257 below
  // adds a long run with one block left over for batches of 2, 4, 8 and so on up to 256.
  for (size_t blocks = 0; blocks <= 19; ++blocks) counts.push_back(blocks);
  counts.push_back(257);
  for (size_t blocks : counts) {
    std::string plain;
    // As 151 is odd, 256 bytes in a row all differ, so blocks swapped within a batch would show.
    for (size_t i = 0; i < blocks * 8; ++i) plain += static_cast<char>(i * 151 + blocks);
    std::string data = plain;
    cipher.Encrypt(data);
    ASSERT_EQ(ToHex(BlockByBlock(cipher, plain, true)), ToHex(data)) << blocks << " blocks";
    const std::string encrypted = data;
    // The length is needed here: the form without one cuts at a byte of value 1, and with one
    // block the plaintext starts with 0 * 151 + 1 = 1.
    cipher.Decrypt(data, static_cast<unsigned>(plain.size()));
    EXPECT_EQ(ToHex(BlockByBlock(cipher, encrypted, false)), ToHex(data)) << blocks << " blocks";
    EXPECT_EQ(plain, data) << blocks << " blocks";
  }
}

TEST(BlowfishTest, AllOnesKeyAndBlock) {
  const std::string ones(8, '\xFF');
  // In the class's byte order; with each half reversed it reads 51866fd5 b85ecb8a.
  EXPECT_EQ("d56f86518acb5eb8", ToHex(Encrypted(ones, ones)));
}

TEST(BlowfishTest, PadsToWholeBlocksAndCutsToLength) {
  const std::string key = "shared secret";
  const std::string text = "+OK welcome\r\n";  // 13 bytes
  std::string data = text;
  Blowfish cipher;
  cipher.Init(key);
  cipher.Encrypt(data);
  // Must hold before the substr calls below, which throw when the offset is past the end.
  ASSERT_EQ(16u, data.size());
  // The second block is the last five bytes followed by three pad bytes.
  EXPECT_EQ(data.substr(8), Encrypted(key, text.substr(8) + "\x01\x01\x01"));
  EXPECT_EQ(data.substr(0, 8), Encrypted(key, text.substr(0, 8)));

  std::string whole = data;
  // Asking for all 16 bytes shows the padding: Decrypt with a length removes none by itself.
  cipher.Decrypt(whole, 16);
  EXPECT_EQ(text + "\x01\x01\x01", whole);

  cipher.Decrypt(data, 13);
  EXPECT_EQ(text, data);
}

// A frame is enciphered behind its header, in place: the bytes before the
// offset are left alone, those from it on are what Encrypt makes of them.
TEST(BlowfishTest, EncryptFromLeavesTheBytesBeforeTheOffset) {
  const std::string key = "shared secret";
  Blowfish cipher;
  cipher.Init(key);
  // Offsets 3 and 13 are no multiples of 8, so they show that blocks are counted from the offset
  // and not from the start of the string. With offset 3 and length 13, the result has 3 + 16 = 19
  // bytes.
  for (size_t offset : {0, 3, 8, 13}) {
    for (size_t length : {0, 1, 8, 13, 16}) {
      const std::string head(offset, 'h');
      const std::string tail = std::string("+OK welcome\r\nmore text").substr(0, length);
      std::string data = head + tail;
      cipher.EncryptFrom(data, offset);
      EXPECT_EQ(data, head + Encrypted(key, tail)) << offset << " " << length;
    }
  }
}

TEST(BlowfishTest, WholeBlocksAreNotPaddedAndEachStandsAlone) {
  const std::string key = "k";
  const std::string block = "ABCDEFGH";
  const std::string data = Encrypted(key, block + block);
  ASSERT_EQ(16u, data.size());
  // No chaining: equal plaintext blocks give equal ciphertext blocks.
  EXPECT_EQ(data.substr(0, 8), data.substr(8));
  EXPECT_NE(block, data.substr(0, 8));
  EXPECT_EQ("", Encrypted(key, ""));
}

TEST(BlowfishTest, DecryptLeavesATrailingPartialBlock) {
  const std::string key = "key";
  const std::string text = "0123456789abcdef";
  std::string data = Encrypted(key, text) + "wxyz";
  Blowfish cipher;
  cipher.Init(key);

  std::string all = data;
  // Two whole blocks are deciphered; the four bytes after them pass through unchanged.
  cipher.Decrypt(all, 20);
  EXPECT_EQ(text + "wxyz", all);

  cipher.Decrypt(data, 16);
  EXPECT_EQ(text, data);

  // A length past the data extends it with NUL bytes.
  std::string extended = Encrypted(key, "12345678");
  cipher.Decrypt(extended, 10);
  // The count of 10 is needed, as a string built from the literal alone would end at the first
  // NUL.
  EXPECT_EQ(std::string("12345678\0\0", 10), extended);
}

TEST(BlowfishTest, DecryptWithoutLengthCutsAtFirstPadByte) {
  const std::string key = "key";
  Blowfish cipher;
  cipher.Init(key);
  // The first text gets three pad bytes and loses them again; the second fills two blocks and has
  // none. The third holds a 1 of its own at index 2, so only "ab" comes back: data that may
  // contain that byte needs the form with a length. Its literal is split because the \x escape
  // would take the following c, d, e and f as further digits.
  const struct {
    std::string plain, expected;
  } cases[] = {
      {"13 bytes text", "13 bytes text"},
      {"exactly sixteen!", "exactly sixteen!"},
      {std::string("ab\x01"
                   "cdefgh",
                   9),
       "ab"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string data = Encrypted(key, c.plain);
    cipher.Decrypt(data);
    EXPECT_EQ(c.expected, data) << "plaintext " << ToHex(c.plain);
  }
}

TEST(BlowfishTest, KeyBytesEndAtNulAndAfterSeventyTwo) {
  const std::string block = "abcdefgh";
  const std::string unkeyed = [&] {
    std::string data = block;
    Blowfish().Encrypt(data);
    return data;
  }();
  const std::string long72(72, 'q');
  const struct {
    // Each pair must encrypt alike: bytes from a NUL on, or beyond the 72nd, have no effect on the
    // key.
    std::string key, sameAs;
  } equal[] = {
      {std::string("abc\0def", 7), "abc"},
      {std::string("\0abc", 4), ""},
      {long72 + "tail", long72},
  };
  for (const auto& c : equal)
    EXPECT_EQ(ToHex(Encrypted(c.sameAs, block)), ToHex(Encrypted(c.key, block)))
        << "key " << ToHex(c.key);

  EXPECT_EQ(unkeyed, Encrypted("", block));
  EXPECT_NE(unkeyed, Encrypted("abc", block));
  EXPECT_NE(Encrypted("abc", block), Encrypted("abcdef", block));
  // The 72nd byte itself still counts, so the limit is not one too low.
  EXPECT_NE(Encrypted(long72, block), Encrypted(std::string(71, 'q') + "r", block));
}

TEST(BlowfishTest, InitAndResetDiscardThePreviousKey) {
  const std::string block = "abcdefgh";
  Blowfish cipher;
  cipher.Init("first");
  // No Reset in between: Init has to clear what "first" left, or the result would differ from that
  // of a new cipher.
  cipher.Init("second");
  std::string data = block;
  cipher.Encrypt(data);
  EXPECT_EQ(Encrypted("second", block), data);

  cipher.Reset();
  data = block;
  cipher.Encrypt(data);
  EXPECT_EQ(Encrypted("", block), data);

  // GenSubkeys alone mixes into what is there, so two calls differ from one.
  cipher.GenSubkeys("second");
  cipher.GenSubkeys("second");
  data = block;
  cipher.Encrypt(data);
  EXPECT_NE(Encrypted("second", block), data);
}

TEST(BlowfishTest, LongRoundTrip) {
  std::string text;
  // The pattern holds bytes of value 1 as well, so Decrypt below is given the length.
  for (int i = 0; i < 10007; ++i) text += static_cast<char>(i * 131 + 7);
  std::string data = text;
  Blowfish cipher;
  cipher.Init("a key of some length");
  cipher.Encrypt(data);
  // 10007 is 1250 * 8 + 7, so one pad byte completes block 1251.
  ASSERT_EQ(10008u, data.size());
  // Cut to the text's length first: 10008 bytes would differ from 10007 even if nothing had been
  // enciphered.
  EXPECT_NE(text, data.substr(0, text.size()));
  cipher.Decrypt(data, static_cast<unsigned>(text.size()));
  EXPECT_EQ(text, data);
}

}  // namespace

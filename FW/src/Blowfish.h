// The Blowfish block cipher over byte strings, in electronic-codebook mode.
#ifndef FW_BLOWFISH_H
#define FW_BLOWFISH_H

#include <cstddef>
#include <cstdint>
#include <string>

// Encrypts and decrypts whole strings under one key. Each 8-byte block is
// enciphered on its own; each 32-bit half of a block is read and written
// least significant byte first, whatever the machine's byte order. Strings are
// padded with bytes 0x01 to a whole number of blocks. Holds only its subkeys
// and S-boxes; copying copies the key.
class Blowfish {
 public:
  typedef uint32_t Word;

  static constexpr unsigned Rounds = 16;
  static constexpr unsigned SubkeyCount = Rounds + 2;
  static constexpr unsigned SBoxCount = 4;
  static constexpr unsigned SBoxSize = 256;
  static constexpr unsigned BlockSize = 8;
  // The key schedule folds key bytes into the 18 subkeys only.
  static constexpr unsigned MaxKeyBytes = SubkeyCount * 4;
  static constexpr char PadByte = 0x01;

  Blowfish();
  ~Blowfish() {}

  // Back to the initial tables: no key.
  void Reset();
  // Reset, then GenSubkeys with the key.
  void Init(const std::string& key);
  // Mixes the key into the current tables. The key bytes end at the first NUL;
  // an empty key leaves the tables unchanged.
  void GenSubkeys(const std::string& key);

  // One block, given as its two halves, in place.
  void BF_En(Word* left, Word* right) const;
  void BF_De(Word* left, Word* right) const;

  // Pads with PadByte to a whole number of blocks, then encrypts every block.
  void Encrypt(std::string& data) const { EncryptFrom(data, 0); }
  // The same for the bytes from offset on; those before it stay as they are.
  void EncryptFrom(std::string& data, size_t offset) const;
  // Decrypts every whole block (a trailing partial block stays as it is), then
  // cuts or extends (with NUL bytes) the data to length.
  void Decrypt(std::string& data, unsigned length) const;
  // Decrypts every whole block, then cuts the data before its first PadByte.
  void Decrypt(std::string& data) const;

 private:
  void DecryptBlocks(std::string& data) const;

  Word P[SubkeyCount];
  Word S[SBoxCount][SBoxSize];
};

#endif  // FW_BLOWFISH_H

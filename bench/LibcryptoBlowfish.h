// libcrypto's Blowfish as the yardstick of the product's cipher: its block
// function (BF_encrypt, BF_decrypt) on the same little-endian words the
// product reads, so both sides make the same bytes from the same data.
// BF_ecb_encrypt would not do: it reads big-endian halves, so it makes other
// bytes and pays for swapping them besides.
#ifndef BENCH_LIBCRYPTOBLOWFISH_H
#define BENCH_LIBCRYPTOBLOWFISH_H

#include <openssl/blowfish.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "Blowfish.h"

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the yardstick hands libcrypto the machine's words, which must be little-endian here"
#endif

namespace bench {

class LibcryptoBlowfish {
 public:
  explicit LibcryptoBlowfish(const std::string& keyText) {
    BF_set_key(&key, static_cast<int>(keyText.size()),
               reinterpret_cast<const unsigned char*>(keyText.data()));
  }

  // Every whole block of the size bytes at data, in place.
  void Encrypt(unsigned char* data, size_t size) const { Blocks(data, data, size, BF_encrypt); }
  void Decrypt(unsigned char* data, size_t size) const { Blocks(data, data, size, BF_decrypt); }
  // From one buffer into another, block by block.
  void Decrypt(const unsigned char* from, unsigned char* to, size_t size) const {
    Blocks(from, to, size, BF_decrypt);
  }

 private:
  template <typename Block>
  void Blocks(const unsigned char* from, unsigned char* to, size_t size, Block block) const {
    const unsigned char* const end = from + size - size % Blowfish::BlockSize;
    for (; from != end; from += Blowfish::BlockSize, to += Blowfish::BlockSize) {
      BF_LONG words[2];  // left half, then right half
      std::memcpy(words, from, sizeof words);
      block(words, &key);
      std::memcpy(to, words, sizeof words);
    }
  }

  BF_KEY key;
};

}  // namespace bench

#endif  // BENCH_LIBCRYPTOBLOWFISH_H

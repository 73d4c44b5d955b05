// The cipher against libcrypto's Blowfish over the same messages. Both sides
// pad the message to whole blocks on every pass and work in place, so each
// pass costs what one frame body costs.
#include <openssl/blowfish.h>

#include <cstring>
#include <string>
#include <vector>

#include "BenchCommon.h"
#include "Blowfish.h"
#include "LogText.h"
#include "Paired.h"

namespace {

const std::string Key = "bench key 0123456789";

size_t Padded(size_t size) {
  return (size + Blowfish::BlockSize - 1) / Blowfish::BlockSize * Blowfish::BlockSize;
}

void BlowfishEncrypt(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Blowfish cipher;
  cipher.Init(Key);
  std::string data = bench::LogText(size);
  data.reserve(Padded(size));
  for (auto _ : state) {
    data.resize(size);  // drops the previous pass's padding
    cipher.Encrypt(data);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BlowfishDecrypt(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Blowfish cipher;
  cipher.Init(Key);
  std::string data = bench::LogText(size);
  cipher.Encrypt(data);
  for (auto _ : state) {
    data.resize(Padded(size));  // restores the body that the previous pass cut
    cipher.Decrypt(data, static_cast<unsigned>(size));
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void LibcryptoPass(benchmark::State& state, int direction) {
  const size_t size = static_cast<size_t>(state.range(0));
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(Key.size()),
             reinterpret_cast<const unsigned char*>(Key.data()));
  const std::string text = bench::LogText(size);
  std::vector<unsigned char> data(Padded(size));
  std::memcpy(data.data(), text.data(), size);
  unsigned char* const end = data.data() + data.size();
  for (auto _ : state) {
    if (direction == BF_ENCRYPT)
      std::memset(data.data() + size, Blowfish::PadByte, data.size() - size);
    for (unsigned char* block = data.data(); block != end; block += Blowfish::BlockSize)
      BF_ecb_encrypt(block, block, &key, direction);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void LibcryptoEncrypt(benchmark::State& state) {
  LibcryptoPass(state, BF_ENCRYPT);
}
void LibcryptoDecrypt(benchmark::State& state) {
  LibcryptoPass(state, BF_DECRYPT);
}

// Both ciphers over the same message, in turns; the message is encrypted
// (or decrypted) again and again in place, which costs what fresh data would.
void PairedPass(benchmark::State& state, int direction) {
  const size_t size = static_cast<size_t>(state.range(0));
  Blowfish cipher;
  cipher.Init(Key);
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(Key.size()),
             reinterpret_cast<const unsigned char*>(Key.data()));
  std::string ours = bench::LogText(size);
  ours.reserve(Padded(size));
  std::vector<unsigned char> theirs(Padded(size), Blowfish::PadByte);
  std::memcpy(theirs.data(), ours.data(), size);
  if (direction == BF_DECRYPT) cipher.Encrypt(ours);
  unsigned char* const end = theirs.data() + theirs.size();
  bench::RunPaired(
      state, size, "libcrypto",
      [&] {
        if (direction == BF_ENCRYPT) {
          ours.resize(size);
          cipher.Encrypt(ours);
        } else {
          ours.resize(Padded(size));
          cipher.Decrypt(ours, static_cast<unsigned>(size));
        }
        benchmark::DoNotOptimize(ours.data());
        benchmark::ClobberMemory();
      },
      [&] {
        if (direction == BF_ENCRYPT)
          std::memset(theirs.data() + size, Blowfish::PadByte, theirs.size() - size);
        for (unsigned char* block = theirs.data(); block != end; block += Blowfish::BlockSize)
          BF_ecb_encrypt(block, block, &key, direction);
        benchmark::DoNotOptimize(theirs.data());
        benchmark::ClobberMemory();
      });
}

void PairedEncrypt(benchmark::State& state) {
  PairedPass(state, BF_ENCRYPT);
}
void PairedDecrypt(benchmark::State& state) {
  PairedPass(state, BF_DECRYPT);
}

BENCHMARK(PairedEncrypt)->Name("Pair/BlowfishEncrypt")->Apply(bench::PairSizes);
BENCHMARK(PairedDecrypt)->Name("Pair/BlowfishDecrypt")->Apply(bench::PairSizes);

BENCHMARK(BlowfishEncrypt)->Name("Blowfish/Encrypt")->Apply(bench::ChunkSizes);
BENCHMARK(LibcryptoEncrypt)->Name("libcrypto/Encrypt")->Apply(bench::ChunkSizes);
BENCHMARK(BlowfishDecrypt)->Name("Blowfish/Decrypt")->Apply(bench::ChunkSizes);
BENCHMARK(LibcryptoDecrypt)->Name("libcrypto/Decrypt")->Apply(bench::ChunkSizes);

}  // namespace

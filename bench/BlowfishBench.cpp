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

BENCHMARK(BlowfishEncrypt)->Name("Blowfish/Encrypt")->Apply(bench::ChunkSizes);
BENCHMARK(LibcryptoEncrypt)->Name("libcrypto/Encrypt")->Apply(bench::ChunkSizes);
BENCHMARK(BlowfishDecrypt)->Name("Blowfish/Decrypt")->Apply(bench::ChunkSizes);
BENCHMARK(LibcryptoDecrypt)->Name("libcrypto/Decrypt")->Apply(bench::ChunkSizes);

}  // namespace

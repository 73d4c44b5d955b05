// The cipher against libcrypto's block function over the same messages (see
// LibcryptoBlowfish.h). Both sides pad the message to whole blocks on every
// pass and work in place, so each pass costs what one frame body costs.
#include <cstring>
#include <string>

#include "BenchCommon.h"
#include "Blowfish.h"
#include "LibcryptoBlowfish.h"
#include "LogText.h"
#include "Paired.h"

namespace {

const std::string Key = "bench key 0123456789";

enum class Direction { Encrypt, Decrypt };

size_t Padded(size_t size) {
  return (size + Blowfish::BlockSize - 1) / Blowfish::BlockSize * Blowfish::BlockSize;
}

unsigned char* Bytes(std::string& data) {
  return reinterpret_cast<unsigned char*>(&data[0]);
}

// Whether both ciphers turn the text into the same bytes and back: a yardstick
// doing other work would measure nothing.
bool SameBytes(const Blowfish& cipher, const bench::LibcryptoBlowfish& yardstick,
               const std::string& text) {
  std::string ours = text, theirs = text;
  cipher.Encrypt(ours);
  theirs.resize(Padded(text.size()), Blowfish::PadByte);
  yardstick.Encrypt(Bytes(theirs), theirs.size());
  if (ours != theirs) return false;
  cipher.Decrypt(ours, static_cast<unsigned>(text.size()));
  yardstick.Decrypt(Bytes(theirs), theirs.size());
  return ours == text && theirs.compare(0, text.size(), text) == 0;
}

// The message as each side keeps it between passes: plain text for
// encrypting, an encrypted body for decrypting.
struct Sides {
  Sides(size_t size, Direction direction) : size(size), direction(direction), yardstick(Key) {
    cipher.Init(Key);
    ours = bench::LogText(size);
    agree = SameBytes(cipher, yardstick, ours);
    ours.reserve(Padded(size));
    theirs = ours;
    theirs.resize(Padded(size), Blowfish::PadByte);
    if (direction == Direction::Decrypt) {
      cipher.Encrypt(ours);
      yardstick.Encrypt(Bytes(theirs), theirs.size());
    }
  }

  void Ours() {
    if (direction == Direction::Encrypt) {
      ours.resize(size);  // drops the previous pass's padding
      cipher.Encrypt(ours);
    } else {
      ours.resize(Padded(size));  // restores the body that the previous pass cut
      cipher.Decrypt(ours, static_cast<unsigned>(size));
    }
    benchmark::DoNotOptimize(ours.data());
    benchmark::ClobberMemory();
  }

  void Theirs() {
    if (direction == Direction::Encrypt) {
      std::memset(Bytes(theirs) + size, Blowfish::PadByte, theirs.size() - size);
      yardstick.Encrypt(Bytes(theirs), theirs.size());
    } else {
      yardstick.Decrypt(Bytes(theirs), theirs.size());
    }
    benchmark::DoNotOptimize(theirs.data());
    benchmark::ClobberMemory();
  }

  const size_t size;
  const Direction direction;
  Blowfish cipher;
  const bench::LibcryptoBlowfish yardstick;
  std::string ours, theirs;
  bool agree = false;
};

void Single(benchmark::State& state, Direction direction, bool product) {
  Sides sides(static_cast<size_t>(state.range(0)), direction);
  if (!sides.agree) {
    state.SkipWithError("the ciphers make different bytes");
    return;
  }
  for (auto _ : state) product ? sides.Ours() : sides.Theirs();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sides.size));
}

// Both ciphers over the same message, in turns; the message is encrypted
// (or decrypted) again and again in place, which costs what fresh data would.
void Pair(benchmark::State& state, Direction direction) {
  Sides sides(static_cast<size_t>(state.range(0)), direction);
  if (!sides.agree) {
    state.SkipWithError("the ciphers make different bytes");
    return;
  }
  bench::RunPaired(
      state, sides.size, "libcrypto BF_encrypt/BF_decrypt", [&] { sides.Ours(); },
      [&] { sides.Theirs(); });
}

void PairedEncrypt(benchmark::State& state) {
  Pair(state, Direction::Encrypt);
}
void PairedDecrypt(benchmark::State& state) {
  Pair(state, Direction::Decrypt);
}
void BlowfishEncrypt(benchmark::State& state) {
  Single(state, Direction::Encrypt, true);
}
void BlowfishDecrypt(benchmark::State& state) {
  Single(state, Direction::Decrypt, true);
}
void LibcryptoEncrypt(benchmark::State& state) {
  Single(state, Direction::Encrypt, false);
}
void LibcryptoDecrypt(benchmark::State& state) {
  Single(state, Direction::Decrypt, false);
}

BENCHMARK(PairedEncrypt)->Name("Pair/BlowfishEncrypt")->Apply(bench::PairSizes);
BENCHMARK(PairedDecrypt)->Name("Pair/BlowfishDecrypt")->Apply(bench::PairSizes);

BENCHMARK(BlowfishEncrypt)->Name("Blowfish/Encrypt")->Apply(bench::ChunkSizes);
BENCHMARK(LibcryptoEncrypt)->Name("libcrypto/Encrypt")->Apply(bench::ChunkSizes);
BENCHMARK(BlowfishDecrypt)->Name("Blowfish/Decrypt")->Apply(bench::ChunkSizes);
BENCHMARK(LibcryptoDecrypt)->Name("libcrypto/Decrypt")->Apply(bench::ChunkSizes);

}  // namespace

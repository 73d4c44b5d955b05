// Arbitrary bytes from a client, in pieces, into a monitoring session: the
// frame decoder must refuse what is malformed without reading, allocating
// or inflating beyond its bounds.
#include <cstddef>
#include <cstdint>

#include "SessionBench.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::SessionBench bench;
  if (size == 0) return 0;
  // The first byte says into how many pieces the rest arrives.
  const size_t pieces = 1 + data[0] % 8;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  testsupport::SessionBench::Opened opened;
  if (!bench.Open(opened)) return 0;
  const size_t step = bytes.size() / pieces + 1;
  for (size_t at = 0; at < bytes.size(); at += step)
    if (!testsupport::SessionBench::Feed(*opened.session, bytes.substr(at, step))) return 0;
  bench.Check(*opened.session);
  return 0;
}

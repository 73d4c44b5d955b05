// The daemon's own frame codec behind velstra-tail's WireCodec: frames of
// one zlib stream each, Blowfish-encrypted under the shared key.
//
// Owns its cipher, keyed once.
#ifndef TOOLS_FRAMEWIRE_H
#define TOOLS_FRAMEWIRE_H

#include <cstdint>
#include <string>

#include "Blowfish.h"
#include "WireCodec.h"

class FrameWire : public WireCodec {
 public:
  explicit FrameWire(const std::string& key);
  void Encode(const std::string& message, std::string& output) override;
  bool Decode(std::string& bytes, std::string& message) override;

  static WireFactory Factory();

 private:
  Blowfish cipher;
};

#endif  // TOOLS_FRAMEWIRE_H

#include "FrameWire.h"

#include <memory>

#include "FWStringUtils.h"
#include "MonitoringSession.h"

FrameWire::FrameWire(const std::string& key) {
  cipher.Init(key);
}

void FrameWire::Encode(const std::string& message, std::string& output) {
  FrameCodec::AppendFrame(cipher, message, output);
}

bool FrameWire::Decode(std::string& bytes, std::string& message) {
  if (bytes.size() < FrameCodec::HeaderSize) return false;
  const unsigned char* header = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t length = (uint32_t(header[4]) << 24) | (uint32_t(header[5]) << 16) |
                          (uint32_t(header[6]) << 8) | uint32_t(header[7]);
  // The codec decodes every complete frame it is given; handing it one at a
  // time keeps the messages apart (a reply is not part of log data).
  const uint64_t padded =
      (uint64_t(length) + Blowfish::BlockSize - 1) / Blowfish::BlockSize * Blowfish::BlockSize;
  const uint64_t size = FrameCodec::HeaderSize + padded;
  std::string frame;
  if (bytes.size() >= size)
    frame = bytes.substr(0, static_cast<size_t>(size));
  else
    frame = bytes.substr(0, FrameCodec::HeaderSize);  // lets the codec judge the header

  message.clear();
  uint32_t badLength = 0;
  const FrameCodec::DecodeResult result =
      FrameCodec::DecodeFrames(cipher, frame, message, MonitoringSession::MaxDataFrameBody,
                               MonitoringSession::MaxDataText, badLength);
  if (result == FrameCodec::LostSync)
    throw WireError(WireError::NotAFrame, "lost sync: not a frame");
  if (result == FrameCodec::FrameTooLong)
    throw WireError(WireError::NotAFrame,
                    FWStringUtils::Printf("frame of %u bytes exceeds the limit of %u bytes",
                                          badLength, MonitoringSession::MaxDataFrameBody));
  if (bytes.size() < size) return false;
  bytes.erase(0, static_cast<size_t>(size));
  return true;
}

WireFactory FrameWire::Factory() {
  return [](const std::string& key) { return std::unique_ptr<WireCodec>(new FrameWire(key)); };
}

#include "FrameWire.h"

#include <memory>

#include "FWStringUtils.h"
#include "FrameCodec.h"

FrameWire::FrameWire(const std::string& key) {
  cipher.Init(key);
}

void FrameWire::Encode(const std::string& message, std::string& output) {
  FrameCodec::AppendFrame(cipher, message, output);
}

bool FrameWire::Decode(std::string& bytes, std::string& message) {
  // One frame at a time keeps the messages apart (a reply is not part of
  // log data); a header is judged as soon as it is there.
  message.clear();
  try {
    return FrameCodec::TakeFrame(cipher, bytes, message, FrameCodec::DataBounds);
  } catch (const FrameError& e) {
    throw WireError(WireError::NotAFrame, e.GetText());
  } catch (const MessageTooLong&) {
    throw WireError(WireError::TooLong,
                    FWStringUtils::Printf("a message of more than %zu bytes once decompressed",
                                          FrameCodec::MaxDataText));
  }
}

WireFactory FrameWire::Factory() {
  return [](const std::string& key) { return std::unique_ptr<WireCodec>(new FrameWire(key)); };
}

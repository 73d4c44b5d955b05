// How velstra-tail turns messages into frames and frames back into
// messages. The client's logic sees only this; the daemon's own frame codec
// stands behind it (FrameWire), and the client's tests may use a plain one.
#ifndef TOOLS_WIRECODEC_H
#define TOOLS_WIRECODEC_H

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Input that is not a frame, or a frame that does not decode.
class WireError : public std::runtime_error {
 public:
  enum Kind {
    NotAFrame,    // no frame at all: another protocol, or a damaged stream
    Undecodable,  // a frame whose body does not decode: another key
    TooLong,      // a frame whose message expands past the bound: a bomb
  };
  WireError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind GetKind() const { return kind; }

 private:
  Kind kind;
};

class WireCodec {
 public:
  virtual ~WireCodec() = default;
  // Appends the frame of one message to output.
  virtual void Encode(const std::string& message, std::string& output) = 0;
  // Takes the first frame off the front of bytes and stores its message.
  // Returns false while bytes holds no complete frame. Throws WireError (or
  // the codec's own exception) for bytes that are not a frame or do not
  // decode.
  virtual bool Decode(std::string& bytes, std::string& message) = 0;
};

// Makes the codec of one connection, keyed with the shared key.
typedef std::function<std::unique_ptr<WireCodec>(const std::string& key)> WireFactory;

#endif  // TOOLS_WIRECODEC_H

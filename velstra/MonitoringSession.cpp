#include "MonitoringSession.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "FWException.h"
#include "FWFile.h"
#include "FWLogStream.h"
#include "FWStringUtils.h"
#include "MonitoringPort.h"
#include "OEMText.h"

namespace {

const char GreetingSuffix[] = " Monitoring Service Ready.\r\n";

// zlib takes at most this many bytes per call.
const size_t MaxZlibChunk = UINT_MAX;

std::string ZlibDetail(const char* call, int code) {
  return FWStringUtils::Printf("%s: %d", call, code);
}

// One compressor, kept for the life of the thread and reset per message:
// a reset stream yields the same bytes as a fresh one without paying for
// a new allocation on every frame. Ends the stream when destroyed.
class FrameDeflater {
 public:
  FrameDeflater() : area(FrameCodec::CompressionAreaSize) {
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    int code = deflateInit(&stream, 1);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::Deflate", ZlibDetail("deflateInit", code));
  }
  ~FrameDeflater() { deflateEnd(&stream); }
  FrameDeflater(const FrameDeflater&) = delete;
  FrameDeflater& operator=(const FrameDeflater&) = delete;

  void Compress(std::string& text) {
    int code = deflateReset(&stream);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::CleanupCompression",
               ZlibDetail("deflateReset", code));
    std::string result;
    const char* input = text.data();
    size_t remaining = text.size();
    // The stream is one sync flush of the whole message, then the finish.
    // A sync flush that comes back with the area full may be complete or
    // not, and repeating a complete one adds a second empty stored block;
    // so the input is taken without a flush (a step that leaves room has
    // taken all it can), and the flush is then one step, which the area
    // always holds.
    for (;;) {
      const size_t chunk = std::min(remaining, MaxZlibChunk);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
      stream.avail_in = static_cast<uInt>(chunk);
      do {
        Step(Z_NO_FLUSH, result);
      } while (stream.avail_in > 0 || stream.avail_out == 0);
      input += chunk;
      remaining -= chunk;
      if (remaining == 0) break;
    }
    // Left for the flush: at most one block of symbols not yet written
    // (16383 at the default memory level) and the input short of a match's
    // look-ahead (261 bytes), each symbol at most 31 bits in the fixed code
    // that bounds every block, so about 65000 bytes: inside the area.
    Step(Z_SYNC_FLUSH, result);
    FW_ASSERT(stream.avail_out != 0);
    for (;;) {
      if (Step(Z_FINISH, result) == Z_STREAM_END) break;
    }
    text.swap(result);
  }

 private:
  int Step(int flush, std::string& result) {
    stream.next_out = area.data();
    stream.avail_out = static_cast<uInt>(area.size());
    int code = deflate(&stream, flush);
    if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
      FW_THROW(OperationFailed, "ProxySession::Deflate", ZlibDetail("deflate", code));
    result.append(reinterpret_cast<const char*>(area.data()), area.size() - stream.avail_out);
    return code;
  }

  z_stream stream;
  std::vector<Bytef> area;
};

// One decompressor, kept and reset per message like the compressor.
class FrameInflater {
 public:
  FrameInflater() : area(FrameCodec::CompressionAreaSize) {
    stream.zalloc = Z_NULL;
    stream.zfree = Z_NULL;
    stream.opaque = Z_NULL;
    stream.next_in = Z_NULL;
    stream.avail_in = 0;
    int code = inflateInit(&stream);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::Inflate", ZlibDetail("inflateInit", code));
  }
  ~FrameInflater() { inflateEnd(&stream); }
  FrameInflater(const FrameInflater&) = delete;
  FrameInflater& operator=(const FrameInflater&) = delete;

  // A stream cut short yields what was decoded so far; bytes after the end
  // of the stream are ignored.
  void Decompress(std::string& text, size_t limit) {
    std::string result;
    DecompressAppend(text.data(), text.size(), result, limit);
    text.swap(result);
  }

  // Appends the message that the size bytes at data expand to; throws once
  // the message grows past limit bytes.
  void DecompressAppend(const char* data, size_t size, std::string& result, size_t limit) {
    int code = inflateReset(&stream);
    if (code != Z_OK)
      FW_THROW(OperationFailed, "ProxySession::CleanupCompression",
               ZlibDetail("inflateReset", code));
    const size_t start = result.size();
    const char* input = data;
    size_t remaining = size;
    for (;;) {
      const size_t chunk = std::min(remaining, MaxZlibChunk);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
      stream.avail_in = static_cast<uInt>(chunk);
      for (;;) {
        stream.next_out = area.data();
        stream.avail_out = static_cast<uInt>(area.size());
        code = inflate(&stream, Z_SYNC_FLUSH);
        const size_t produced = area.size() - stream.avail_out;
        if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR)
          FW_THROW(OperationFailed, "ProxySession::Inflate", ZlibDetail("inflate", code));
        if (result.size() - start + produced > limit)
          FW_THROW(OperationFailed, "ProxySession::Inflate",
                   FWStringUtils::Printf("inflate: message exceeds %zu bytes", limit));
        result.append(reinterpret_cast<const char*>(area.data()), produced);
        if (code == Z_STREAM_END) return;
        if (code == Z_BUF_ERROR || (stream.avail_in == 0 && stream.avail_out != 0)) break;
      }
      input += chunk;
      remaining -= chunk;
      if (remaining == 0) break;
    }
  }

 private:
  z_stream stream;
  std::vector<Bytef> area;
};

FrameDeflater& Deflater() {
  thread_local FrameDeflater deflater;
  return deflater;
}

FrameInflater& Inflater() {
  thread_local FrameInflater inflater;
  return inflater;
}

// The body of the frame being decoded: kept by the thread, so a large frame
// is not copied into freshly mapped memory every time.
std::string& FrameBody() {
  thread_local std::string body;
  return body;
}

// The argument of a command: the line after the command word, leading white
// space removed, then the CR LF that ends the line.
std::string Argument(const std::string& line, size_t wordLength) {
  std::string argument = FWStringUtils::TrimRight(line.substr(std::min(wordLength, line.size())));
  if (argument.size() >= 2 && argument.compare(argument.size() - 2, 2, "\r\n") == 0)
    argument.erase(argument.size() - 2);
  return argument;
}

// Compares without stopping at the first difference, so the time taken
// tells nothing about how much of a password was right.
bool SameSecret(const std::string& given, const std::string& expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  const size_t n = std::max(given.size(), expected.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= a ^ b;
  }
  return difference == 0;
}

// Hands every complete line of text, CR LF included, to handle and keeps
// the rest. Cutting once after the scan keeps long texts linear.
// Stops early, keeping the remaining lines, once more is false.
template <class Handle, class More>
void TakeLines(std::string& text, Handle handle, More more) {
  size_t start = 0;
  for (size_t end; more() && (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    handle(text.substr(start, end + 2 - start));
  text.erase(0, std::min(start, text.size()));
}

template <class Handle>
void TakeLines(std::string& text, Handle handle) {
  TakeLines(text, handle, [] { return true; });
}

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
typedef std::unique_ptr<FILE, FileCloser> FileHandle;

}  // namespace

MonitoringSession::MonitoringSession(int number, MonitoringPort* port)
    : ProxySession(number, port), port(port) {}

MonitoringSession::~MonitoringSession() {
  Close();
}

void MonitoringSession::Open(int listenSocket) {
  ClearData();
  cipher.Init(port->GetCipherKey());
  if (listenSocket != 0) {
    OpenIncoming(listenSocket);
    open = true;
    clientModeState = ClientModeNone;
    protocolState = StateAuthorization;
    userAccepted = false;
    SendReply(OEMText::GetInstance().FullName + GreetingSuffix);
    if (clientSocket == 0) Close();
    catalogue.clear();
    CollectLogfiles(port->GetDocumentRoot());
    catalogue.sort();
    return;
  }
  OpenOutgoing(port->GetOutgoingServer(), port->GetOutgoingPort());
  open = true;
  protocolState = StateNone;
  clientModeState = ClientModeAwaitGreeting;
  if (serverSocket == 0) Close();
}

void MonitoringSession::Close() {
  ProxySession::Close();
  clientText.clear();
  clientBytes.clear();
  serverText.clear();
  serverBytes.clear();
  ClearData();
}

void MonitoringSession::ClearData() {
  receivedData.clear();
  transmitting = false;
  catalogue.clear();
  logFilePath.clear();
}

int MonitoringSession::GetMemoryRequired() const {
  return 0;
}

// A client that stops reading is not read from until its queued output
// drains, so commands cannot pile up replies without bound.
bool MonitoringSession::ReadyToReceiveIncoming() {
  return clientSocket != 0 && clientOutput.size() <= MaxQueuedOutput;
}

// Received data waits for its owner; while much of it waits, the peer is
// not read from, so nothing is dropped and memory stays bounded.
bool MonitoringSession::ReadyToReceiveOutgoing() {
  return serverSocket != 0 && receivedData.size() <= MaxReceivedData;
}

bool MonitoringSession::Finished() {
  return protocolState == StateClosing;
}

void MonitoringSession::SendReply(const std::string& text) {
  FrameCodec::AppendFrame(cipher, text, clientOutput);
}

void MonitoringSession::SendCommand(const std::string& text) {
  if (serverSocket != 0) FrameCodec::AppendFrame(cipher, text, serverOutput);
}

void MonitoringSession::Deflate(std::string& text) {
  FrameCodec::Deflate(text);
}

void MonitoringSession::Inflate(std::string& text, size_t limit) {
  FrameCodec::Inflate(text, limit);
}

bool MonitoringSession::DecodeFrames(std::string& bytes, std::string& text, uint32_t maxBody,
                                     size_t maxText) {
  uint32_t badLength = 0;
  switch (FrameCodec::DecodeFrames(cipher, bytes, text, maxBody, maxText, badLength)) {
    case FrameCodec::Complete:
      return true;
    case FrameCodec::LostSync:
      LogStream.Log("lost sync reading from server", prefix);
      break;
    case FrameCodec::FrameTooLong:
      LogStream.Log(FWStringUtils::Printf("frame of %u bytes exceeds the limit of %u bytes",
                                          badLength, maxBody),
                    prefix);
      break;
  }
  Close();
  return false;
}

void FrameCodec::AppendFrame(Blowfish& cipher, const std::string& text, std::string& output) {
  std::string body = text;
  Deflate(body);
  // The length field has 32 bits; no message of this system comes near.
  FW_ASSERT(body.size() <= UINT32_MAX);
  const uint32_t length = static_cast<uint32_t>(body.size());
  cipher.Encrypt(body);
  const char header[HeaderSize] = {0,
                                   0,
                                   0,
                                   0,
                                   static_cast<char>(length >> 24),
                                   static_cast<char>(length >> 16),
                                   static_cast<char>(length >> 8),
                                   static_cast<char>(length)};
  output.append(header, HeaderSize);
  output.append(body);
}

void FrameCodec::Deflate(std::string& text) {
  if (text.empty()) return;
  Deflater().Compress(text);
}

void FrameCodec::Inflate(std::string& text, size_t limit) {
  if (text.empty()) return;
  Inflater().Decompress(text, limit);
}

FrameCodec::DecodeResult FrameCodec::DecodeFrames(Blowfish& cipher, std::string& bytes,
                                                  std::string& text, uint32_t maxBody,
                                                  size_t maxText, uint32_t& badLength) {
  size_t consumed = 0;
  DecodeResult result = Complete;
  while (bytes.size() - consumed >= HeaderSize) {
    const unsigned char* head = reinterpret_cast<const unsigned char*>(bytes.data() + consumed);
    if (head[0] != 0 || head[1] != 0 || head[2] != 0 || head[3] != 0) {
      result = LostSync;
      break;
    }
    const uint32_t length = (static_cast<uint32_t>(head[4]) << 24) |
                            (static_cast<uint32_t>(head[5]) << 16) |
                            (static_cast<uint32_t>(head[6]) << 8) | static_cast<uint32_t>(head[7]);
    // Padded size in 64 bits, so the largest length fields cannot wrap.
    const uint64_t padded = (static_cast<uint64_t>(length) + 7) & ~static_cast<uint64_t>(7);
    if (padded > maxBody) {
      badLength = length;
      result = FrameTooLong;
      break;
    }
    if (bytes.size() - consumed < HeaderSize + padded) break;
    std::string& body = FrameBody();
    body.assign(bytes, consumed + HeaderSize, static_cast<size_t>(padded));
    consumed += HeaderSize + static_cast<size_t>(padded);
    cipher.Decrypt(body, length);
    // Expanded straight into text, which keeps its room from frame to frame.
    const size_t before = text.size();
    try {
      if (!body.empty())
        Inflater().DecompressAppend(body.data(), body.size(), text,
                                    maxText - std::min(maxText, before));
    } catch (...) {
      // The frames decoded so far, and the damaged one, are not decoded twice;
      // nothing of the damaged one stays in text.
      text.resize(before);
      bytes.erase(0, consumed);
      throw;
    }
  }
  bytes.erase(0, consumed);
  return result;
}

void MonitoringSession::QueueOutgoing(std::string data) {
  clientBytes += data;
  if (!DecodeFrames(clientBytes, clientText, MaxCommandFrameBody, MaxCommandText)) return;
  HandlePendingCommands();
  if (clientText.size() > MaxCommandLine && clientText.find("\r\n") == std::string::npos) {
    LogStream.Log(FWStringUtils::Printf("command line longer than %zu bytes", MaxCommandLine),
                  prefix);
    Close();
  }
}

// Commands wait while the client's queued output is above its bound (a burst
// of "list" commands would otherwise queue the catalogue again and again);
// the once-a-second check takes them up again.
void MonitoringSession::HandlePendingCommands() {
  TakeLines(
      clientText, [this](const std::string& line) { HandleCommand(line); },
      [this] { return clientOutput.size() <= MaxQueuedOutput; });
}

void MonitoringSession::QueueIncoming(std::string data, bool) {
  serverBytes += data;
  if (!DecodeFrames(serverBytes, serverText, MaxDataFrameBody, MaxDataText)) return;
  TakeLines(serverText, [this](const std::string& line) { HandleServerLine(line); });
  if (serverText.size() > MaxDataLine) {
    LogStream.Log(FWStringUtils::Printf("line longer than %zu bytes", MaxDataLine), prefix);
    Close();
  }
}

void MonitoringSession::HandleServerLine(const std::string& line) {
  if (clientModeState == ClientModeAwaitGreeting) {
    clientModeState = ClientModeReady;
    return;
  }
  if (!line.empty() && (line[0] == '-' || line[0] == '+')) return;
  receivedData += line;
}

void MonitoringSession::HandleCommand(const std::string& line) {
  const std::string command = FWStringUtils::GetDefaultInstance().Lower(line);
  if (command == "quit\r\n") {
    protocolState = StateClosing;
    SendReply("+OK closing connection\r\n");
  }

  if (protocolState == StateTransaction) {
    if (command.compare(0, 5, "start") == 0) {
      const std::string name = Argument(line, 5);
      if (!name.empty()) {
        // Only a listed name names a file, so no client text reaches a path.
        if (std::find(catalogue.begin(), catalogue.end(), name) != catalogue.end()) {
          logFilePath = port->GetDocumentRoot() + "/" + name;
          readPosition = -1;
          transmitting = true;
          lastSentCR = false;
        } else {
          logFilePath.clear();
          transmitting = false;
        }
      }
      SendReply(transmitting ? "+OK start transmitting " + logFilePath + "\r\n"
                             : std::string("-ERR invalid logfile name\r\n"));
    } else if (command == "stop\r\n") {
      SendReply("+OK logfile transmission stopped\r\n");
      transmitting = false;
    } else if (command == "list\r\n") {
      for (const std::string& entry : catalogue) SendReply(entry + "\r\n");
      SendReply("+OK\r\n");
    } else {
      SendReply("-ERR unrecognized command\r\n");
    }
    return;
  }

  if (protocolState == StateAuthorization) {
    if (command.compare(0, 4, "user") == 0) {
      const std::string name = Argument(line, 4);
      if (name.empty()) return;
      if (name == port->GetUser()) {
        userAccepted = true;
        SendReply("+OK\r\n");
      } else {
        SendReply("-ERR User unknown\r\n");
      }
    } else if (command.compare(0, 4, "pass") == 0 && userAccepted) {
      const std::string password = Argument(line, 4);
      if (password.empty()) return;
      if (SameSecret(password, port->GetPassword())) {
        protocolState = StateTransaction;
        SendReply("+OK Login successful\r\n");
      } else {
        SendReply("-ERR Login failed (invalid password)\r\n");
      }
    } else {
      SendReply("-ERR invalid command\r\n");
    }
  }
}

void MonitoringSession::CheckActive() {
  if (!open) return;
  HandlePendingCommands();
  if (!transmitting) return;
  if (clientOutput.size() > MaxQueuedOutput) return;  // resumes where it stopped
  TailPass& pass = port->GetTailPass();
  if (!pass.IsActive()) {
    const std::string data = Tail(logFilePath, readPosition);
    if (!data.empty()) SendReply(data);
    return;
  }
  // In a tick of the select loop, sessions that read the same range of the
  // same file in the same CR state share one frame: the key is the port's,
  // so it is the frame each of them would build.
  const TailPass::FileStatus& status = pass.Status(logFilePath);
  const bool grew = readPosition < status.size;
  const int64_t start = grew ? readPosition : 0;
  const bool cr = grew && lastSentCR;
  if (status.error == 0 && status.size > 0 && readPosition != -1 && readPosition != status.size) {
    if (const TailPass::Read* shared = pass.Find(logFilePath, start, cr)) {
      readPosition = shared->position;
      lastSentCR = shared->lastSentCR;
      clientOutput += shared->frame;
      return;
    }
  }
  std::string data;
  const bool read = ReadAppended(logFilePath, status, readPosition, data);
  TailPass::Read result;
  if (!data.empty()) FrameCodec::AppendFrame(cipher, data, result.frame);
  clientOutput += result.frame;
  if (!read) return;
  result.position = readPosition;
  result.lastSentCR = lastSentCR;
  pass.Store(logFilePath, start, cr, std::move(result));
}

void MonitoringSession::CollectLogfiles(const std::string& directory) {
  std::list<std::pair<dev_t, ino_t>> inside;
  struct stat status;
  if (stat(directory.c_str(), &status) == 0) inside.emplace_back(status.st_dev, status.st_ino);
  CollectLogfiles(directory, inside);
}

void MonitoringSession::CollectLogfiles(const std::string& directory,
                                        std::list<std::pair<dev_t, ino_t>>& inside) {
  FWDirectory listing;
  try {
    listing.Open(directory);
  } catch (const FWException& e) {
    LogStream.Log(FWStringUtils::Printf("can't open directory: %s (%s)", directory.c_str(),
                                        e.GetText().c_str()),
                  prefix);
    return;
  }

  const std::string root = port->GetDocumentRoot();
  std::string relative = directory;
  if (relative.compare(0, root.size(), root) == 0) relative.erase(0, root.size());
  if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  relative = FWFileName::SlashForce(relative);
  const std::string pattern = port->GetSearchPattern();

  for (std::string name = listing.NextName(); !name.empty(); name = listing.NextName()) {
    if (name == "." || name == "..") continue;
    const std::string path = FWFileName::SlashForce(directory) + name;
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      LogStream.Log(FWStringUtils::Printf("can't stat file: %s (%s)", path.c_str(),
                                          GetErrorMessage(errno).c_str()),
                    prefix);
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      // A symbolic link back to a directory the walk is inside would loop.
      const std::pair<dev_t, ino_t> id(status.st_dev, status.st_ino);
      if (std::find(inside.begin(), inside.end(), id) != inside.end()) continue;
      inside.push_back(id);
      CollectLogfiles(path, inside);
      inside.pop_back();
    } else if (FWStringUtils::Match(pattern, name)) {
      catalogue.push_back(relative + name);
    }
  }
  listing.Close();
}

std::string MonitoringSession::Tail(const std::string& path, int64_t& position) {
  std::string data;
  ReadAppended(path, TailPass::Lookup(path), position, data);
  return data;
}

bool MonitoringSession::ReadAppended(const std::string& path, const TailPass::FileStatus& status,
                                     int64_t& position, std::string& data) {
  if (status.error != 0) {
    LogStream.Log(FWStringUtils::Printf("can't stat file: %s (%s)", path.c_str(),
                                        GetErrorMessage(status.error).c_str()),
                  prefix);
    position = 0;
    lastSentCR = false;
    return false;
  }
  const int64_t size = status.size;
  if (size == 0) {
    position = 0;
    lastSentCR = false;
    return false;
  }
  if (size == position) return false;

  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    LogStream.Log(FWStringUtils::Printf("can't read file: %s (%s)", path.c_str(),
                                        GetErrorMessage(errno).c_str()),
                  prefix);
    return false;
  }
  if (position < size) {
    if (position == -1) {
      position = size;
      return false;
    }
    if (fseeko(file.get(), static_cast<off_t>(position), SEEK_SET) != 0) return false;
  } else {
    // Shrunk or replaced by a shorter file: send it from its start.
    position = 0;
    lastSentCR = false;
  }

  // Only up to the size found now: what the writer appends meanwhile is
  // read by the next check, never twice.
  const int64_t wanted = std::min(size - position, MaxReadPerCheck);
  std::string raw(static_cast<size_t>(wanted), '\0');
  const size_t got = std::fread(&raw[0], 1, raw.size(), file.get());
  raw.resize(got);
  position += static_cast<int64_t>(got);

  std::string kept;
  kept.reserve(got);
  for (size_t piece = 0; piece < got; piece += TailPieceSize) {
    const size_t end = std::min(got, piece + TailPieceSize);
    size_t stop = piece;
    while (stop < end && raw[stop] != '\0') ++stop;
    kept.append(raw, piece, stop - piece);
  }
  if (kept.empty()) return true;

  std::string converted = FWStringUtils::Convert2Dos(kept);
  // The CR of this line end went out with the previous chunk.
  if (lastSentCR && kept[0] == '\n') converted.erase(0, 1);
  lastSentCR = kept.back() == '\r';
  data += converted;
  return true;
}

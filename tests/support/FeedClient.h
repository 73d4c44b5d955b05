// A monitoring client for tests, built on the daemon's own frame codec:
// connects over loopback, sends command lines and raw bytes, and reads the
// daemon's frames one message at a time, every wait bounded.
#ifndef TESTS_SUPPORT_FEEDCLIENT_H
#define TESTS_SUPPORT_FEEDCLIENT_H

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Blowfish.h"
#include "FrameCodec.h"
#include "Loopback.h"
#include "TestSupport.h"

namespace testsupport {

class FeedClient {
 public:
  // How long a reply or a frame due now may take, in this build.
  static constexpr std::chrono::milliseconds Due = Scaled(std::chrono::milliseconds(5000));

  explicit FeedClient(const std::string& key) { cipher.Init(key); }
  ~FeedClient() { Disconnect(); }
  FeedClient(const FeedClient&) = delete;
  FeedClient& operator=(const FeedClient&) = delete;

  // From the loopback address source when given (127.0.0.2 and up are
  // loopback addresses too), else from 127.0.0.1.
  bool Connect(int port, int receiveBuffer = 0, const std::string& source = std::string()) {
    Disconnect();
    ConnectOptions options;
    options.source = source;
    options.receiveBuffer = receiveBuffer;
    fd = ConnectLoopback(port, options);
    return fd >= 0;
  }

  void Disconnect() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  // Closes with a reset instead of an orderly shutdown.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Disconnect();
  }

  int Descriptor() const { return fd; }

  std::string Frame(const std::string& text) {
    std::string frame;
    FrameCodec::AppendFrame(cipher, text, frame);
    return frame;
  }

  bool SendRaw(const std::string& bytes) { return SendAll(fd, bytes); }

  bool Send(const std::string& text) { return SendRaw(Frame(text)); }

  // The next message, or false when none arrived in time or the peer closed.
  bool Read(std::string& message, std::chrono::milliseconds limit = Due) {
    if (!ReadStream(message, limit)) return false;
    FrameCodec::Inflate(message, size_t(1) << 30);
    return true;
  }

  // The next frame's compressed message, decrypted but not expanded.
  bool ReadStream(std::string& stream, std::chrono::milliseconds limit = Due) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (TakeStream(stream)) return true;
      if (!Fill(deadline)) return false;
    }
  }

  // Reads until the peer closes; false when it stayed open past the limit.
  bool WaitClosed(std::chrono::milliseconds limit = Due) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Fill(deadline)) {
    }
    return closed;
  }

  // Appends numbered probe lines to the followed file until the feed sends
  // one, then one more, and reads until that one arrived: from then on the
  // feed stands at the file's end (its first check, which only sets the
  // position, has been). What arrived; empty when nothing came in time.
  std::string SyncTail(const std::string& path) {
    std::vector<std::string> received;
    return SyncTails({this}, path, &received) ? received.front() : std::string();
  }

  // The same for several clients following one file; received, when
  // given, gets what each of them got.
  static bool SyncTails(const std::vector<FeedClient*>& clients, const std::string& path,
                        std::vector<std::string>* received = nullptr) {
    // Longer than most of a check's interval, so few probes are wasted.
    constexpr std::chrono::milliseconds Round(300);
    using Clock = std::chrono::steady_clock;
    std::vector<std::string> got(clients.size());
    const auto probe = [&](int n) { return AppendFile(path, "probe " + std::to_string(n) + "\n"); };
    const auto reached = [&] {
      return std::none_of(got.begin(), got.end(), [](const std::string& g) { return g.empty(); });
    };
    const auto deadline = Clock::now() + Scaled(std::chrono::seconds(10));
    int n = 0;
    std::string message;
    while (!reached() && Clock::now() < deadline) {
      if (!probe(n++)) return false;
      const auto roundEnd = Clock::now() + Round;
      for (size_t i = 0; i < clients.size(); ++i)
        while (got[i].empty() && Clock::now() < roundEnd &&
               clients[i]->Read(message, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             roundEnd - Clock::now())))
          got[i] += message;
    }
    // Every feed has had its first check: one more probe, and each stands
    // at the end once it has that one.
    const std::string last = "probe " + std::to_string(n) + "\r\n";
    if (!reached() || !probe(n)) return false;
    bool all = true;
    for (size_t i = 0; i < clients.size(); ++i) {
      const auto ends = [&] {
        return got[i].size() >= last.size() &&
               got[i].compare(got[i].size() - last.size(), last.size(), last) == 0;
      };
      while (!ends() && clients[i]->Read(message, Scaled(std::chrono::seconds(3))))
        got[i] += message;
      all = all && ends();
    }
    if (received != nullptr) *received = got;
    return all;
  }

  bool Closed() const { return closed; }
  const std::string& Pending() const { return bytes; }

 private:
  bool TakeStream(std::string& stream) {
    const size_t frame = FrameCodec::FrameSize(bytes, FrameCodec::MaxDataFrameBody);
    if (frame == 0 || bytes.size() < frame) return false;
    FrameCodec::DecryptFrame(cipher, std::string_view(bytes).substr(0, frame), stream);
    bytes.erase(0, frame);
    return true;
  }

  bool Fill(std::chrono::steady_clock::time_point deadline) {
    return ReceiveSome(fd, deadline, bytes, closed);
  }

  Blowfish cipher;
  int fd = -1;
  std::string bytes;
  bool closed = false;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FEEDCLIENT_H

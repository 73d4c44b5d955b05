// A monitoring client for tests, built on the daemon's own frame codec:
// connects over loopback, sends command lines and raw bytes, and reads the
// daemon's frames one message at a time, every wait bounded.
#ifndef TESTS_SUPPORT_FEEDCLIENT_H
#define TESTS_SUPPORT_FEEDCLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "Blowfish.h"
#include "FrameCodec.h"

namespace velstra_test {

class FeedClient {
 public:
  static constexpr int ConnectTimeoutSeconds = 5;

  explicit FeedClient(const std::string& key) { cipher.Init(key); }
  ~FeedClient() { Disconnect(); }
  FeedClient(const FeedClient&) = delete;
  FeedClient& operator=(const FeedClient&) = delete;

  // From the loopback address source when given (127.0.0.2 and up are
  // loopback addresses too), else from 127.0.0.1.
  bool Connect(int port, int receiveBuffer = 0, const std::string& source = std::string()) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    if (receiveBuffer > 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
          bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return false;
    }
    // A full accept queue would keep connect() waiting for minutes.
    timeval limit{ConnectTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return true;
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

  bool SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  bool Send(const std::string& text) { return SendRaw(Frame(text)); }

  // The next message, or false when none arrived in time or the peer closed.
  bool Read(std::string& message, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (!ReadStream(message, limit)) return false;
    FrameCodec::Inflate(message, size_t(1) << 30);
    return true;
  }

  // The next frame's compressed message, decrypted but not expanded.
  bool ReadStream(std::string& stream, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (TakeStream(stream)) return true;
      if (!Fill(deadline)) return false;
    }
  }

  // Reads until the peer closes; false when it stayed open past the limit.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Fill(deadline)) {
    }
    return closed;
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
    if (fd < 0 || closed) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    bytes.append(buffer, static_cast<size_t>(n));
    return true;
  }

  Blowfish cipher;
  int fd = -1;
  std::string bytes;
  bool closed = false;
};

}  // namespace velstra_test

#endif  // TESTS_SUPPORT_FEEDCLIENT_H

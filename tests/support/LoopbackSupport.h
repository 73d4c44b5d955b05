// Loopback helpers shared by the select-loop and end-to-end tests: a free
// port, a bounded wait, and a plain TCP client that never blocks, so one
// test thread can drive the server's loop and its clients in turn.
#ifndef TESTS_SUPPORT_LOOPBACKSUPPORT_H
#define TESTS_SUPPORT_LOOPBACKSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// A loopback port that was free a moment ago; 0 when none could be had.
inline int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// Polls done every 20 ms until it holds or the limit has passed.
inline bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Whether the descriptor has something to read (a connection to accept,
// bytes, or an end) within the limit.
inline bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// A TCP client on 127.0.0.1; owns its descriptor and closes it when
// destroyed. Reads never wait: Poll takes what has arrived.
class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connect(int port) {
    Close();
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Appends whatever has arrived; notes when the peer has closed.
  void Poll() {
    if (fd < 0 || closed) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
      return;
    }
  }

  const std::string& Received() {
    Poll();
    return received;
  }
  bool PeerClosed() {
    Poll();
    return closed;
  }

  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
  std::string received;
  bool closed = false;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_LOOPBACKSUPPORT_H

// A stand-in for the update service on loopback: serves one connection in
// its own thread, in one of a few manners, and records the request it got.
#ifndef TESTS_SUPPORT_UPDATESERVER_H
#define TESTS_SUPPORT_UPDATESERVER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

// Binds a listening socket on 127.0.0.1; port 0 lets the system choose.
// -1 when the port cannot be had (errno tells why). Not inherited by a
// program the test starts, which would otherwise keep the port listening.
inline int ListenLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

inline uint16_t PortOf(int fd) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

inline bool Readable(int fd, int ms) {
  pollfd wait = {fd, POLLIN, 0};
  return poll(&wait, 1, ms) == 1;
}

class UpdateServer {
 public:
  // CloseAtOnce ends its side before the request arrives (and drains it, so
  // the close is an orderly one); Reset aborts the connection; Silent holds
  // it without a word until the client goes; Stream sends without end.
  enum Manner { Answer, CloseAtOnce, Reset, Silent, Stream };
  // Says whether an accepted connection is the one to serve; the others are
  // closed at once and the server waits on.
  using Filter = std::function<bool(const sockaddr_in& peer)>;

  // Bound of every wait of the server; the clients' own waits are shorter.
  static constexpr int WaitMs = 30000;
  // What a streaming server sends at most before it gives up.
  static constexpr size_t StreamLimit = 16 * 1024 * 1024;

  // Takes over listener when given one; otherwise listens on a port of the
  // system's choice.
  explicit UpdateServer(Manner manner, std::string response = "", int listener = -1,
                        Filter filter = nullptr)
      : manner(manner), response(std::move(response)), filter(std::move(filter)) {
    fd = listener >= 0 ? listener : ListenLoopback(0);
    port = fd >= 0 ? PortOf(fd) : 0;
    thread = std::thread([this] { Serve(); });
  }
  ~UpdateServer() {
    Finish();
    if (fd >= 0) close(fd);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  uint16_t Port() const { return port; }
  // Waits for the server to be done; then its records can be read.
  void Finish() {
    if (thread.joinable()) thread.join();
  }
  const std::string& Request() {
    Finish();
    return request;
  }
  size_t Streamed() {
    Finish();
    return streamed;
  }
  bool Connected() {
    Finish();
    return connected;
  }
  // Set once the request has been read; safe to poll while serving.
  std::atomic<bool> requested{false};

 private:
  void Serve() {
    const int client = AcceptServed();
    // Nobody else is let in while the one connection is served: later
    // clients are refused as if no service ran.
    if (fd >= 0) close(fd);
    fd = -1;
    if (client < 0) return;
    connected = true;
    if (manner == Reset) {
      const linger abort = {1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(client);
      return;
    }
    if (manner == CloseAtOnce) shutdown(client, SHUT_WR);
    ReadRequest(client);
    requested = true;
    if (manner == Answer) SendAll(client, response);
    if (manner == Silent) {
      char byte;
      while (Readable(client, WaitMs) && recv(client, &byte, 1, 0) > 0) {
      }
    }
    if (manner == Stream) {
      SendAll(client, response);
      const std::string chunk(4096, 'x');
      while (streamed < StreamLimit && send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
        streamed += chunk.size();
    }
    close(client);
  }

  // The connection to serve, or -1 when none came in time.
  int AcceptServed() {
    if (fd < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(fd, static_cast<int>(left.count()))) return -1;
      sockaddr_in peer;
      socklen_t length = sizeof peer;
      const int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (client < 0) return -1;
      if (!filter || filter(peer)) return client;
      close(client);
    }
  }

  void ReadRequest(int client) {
    char buffer[4096];
    while (request.find("\n\n") == std::string::npos && Readable(client, WaitMs)) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
  }

  static void SendAll(int client, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(client, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  const Manner manner;
  const std::string response;
  const Filter filter;
  int fd = -1;
  uint16_t port = 0;
  std::string request;
  size_t streamed = 0;
  bool connected = false;
  std::thread thread;
};

// A typical answer's status line and headers.
constexpr const char* UpdateHeaders = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

}  // namespace testsupport

#endif  // TESTS_SUPPORT_UPDATESERVER_H

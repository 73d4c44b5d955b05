/*
 * Wraps the socket calls so that a test deals with plain descriptors, booleans and -1 instead of
 * errno. Listeners and clients each hold one descriptor, with -1 for none, and close it before
 * taking another. Waiting for input goes through WaitReadable, which comes before the accept or
 * recv that would otherwise block; LoopbackClient::Poll asks the kernel not to wait instead. Both
 * ConnectLoopback forms end in the one that takes an address, and LoopbackClient connects and
 * sends through the free functions.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

bool LoopbackListener::Listen(uint16_t wanted, const std::string& address, int backlog) {
  Close();
  error = 0;
  port = 0;
  sockaddr_storage bound{};
  socklen_t length = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    sockaddr_in6& a = reinterpret_cast<sockaddr_in6&>(bound);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(wanted);
    length = sizeof a;
    if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) {
      error = EINVAL;
      return false;
    }
  } else {
    sockaddr_in& a = reinterpret_cast<sockaddr_in&>(bound);
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted);
    length = sizeof a;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
      error = EINVAL;
      return false;
    }
  }
  fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return false;
  }
  const int on = 1;
  // Lets a port be bound again while connections of an earlier listener on it are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), length) != 0 || listen(fd, backlog) != 0) {
    // Saved before Close, whose own system call may overwrite errno.
    error = errno;
    Close();
    return false;
  }
  // Read back from the socket because wanted may be 0, where the system picks the number.
  port = PortOf(fd);
  return true;
}

int LoopbackListener::Accept(std::chrono::milliseconds limit, sockaddr_in* peer) {
  if (fd < 0 || !WaitReadable(fd, limit)) return -1;
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  const int client = accept4(fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (client >= 0 && peer != nullptr) *peer = reinterpret_cast<const sockaddr_in&>(from);
  return client;
}

// The destructor and Close find -1 afterwards and leave the descriptor alone; port and error keep
// their values.
int LoopbackListener::Release() {
  const int released = fd;
  fd = -1;
  return released;
}

void LoopbackListener::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}

int FreeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address makes bind choose a free one. The socket is closed before
  // returning, so the number is not reserved.
  const int port = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? PortOf(s) : 0;
  close(s);
  return port;
}

uint16_t PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  // A signal does not count as a timeout: the wait starts again with the full limit.
  while ((ready = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

namespace {

// After a connect that a signal interrupted: whether the connection it left
// under way was made. Closed instead, that connection would stay in the
// listener's queue, reset, and its next accept would take it for a new one.
bool Connected(int fd) {
  // A loopback handshake under way is done long before this.
  constexpr int HandshakeMilliseconds = 5000;
  pollfd done{fd, POLLOUT, 0};
  int ready;
  // POLLOUT reports the end of the handshake whether it succeeded or failed; SO_ERROR below tells
  // which.
  while ((ready = poll(&done, 1, HandshakeMilliseconds)) < 0 && errno == EINTR) {
  }
  int error = 0;
  socklen_t length = sizeof error;
  return ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

int ConnectLoopback(int port, const ConnectOptions& options) {
  return ConnectLoopback("127.0.0.1", port, options);
}

int ConnectLoopback(const std::string& address, int port, const ConnectOptions& options) {
  // A connection to a full accept queue gives up after this long.
  constexpr timeval ConnectLimit{5, 0};
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, since the TCP window scale is agreed during the handshake.
  if (options.receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  if (!options.source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, options.source.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  if (options.nonBlocking) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // On Linux the send timeout also bounds a blocking connect, which then fails with EINPROGRESS;
  // without nonBlocking that counts as a failure below.
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &ConnectLimit, sizeof ConnectLimit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      !(options.nonBlocking && errno == EINPROGRESS) && !(errno == EINTR && Connected(fd))) {
    close(fd);
    return -1;
  }
  // Zero removes the limit again, so it does not apply to the caller's later sends.
  const timeval none{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (fd >= 0 && sent < bytes.size()) {
    // The kernel may take only part: of 10 bytes with 6 accepted, the next round sends 4 from
    // offset 6. MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that
    // would end the test.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd >= 0;
}

bool ReceiveSome(int fd, std::chrono::steady_clock::time_point deadline, std::string& bytes,
                 bool& closed) {
  if (fd < 0 || closed) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Time left is cut to whole milliseconds, so 0.9 ms counts as expired.
  if (left.count() <= 0 || !WaitReadable(fd, left)) return false;
  char buffer[65536];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  bytes.append(buffer, static_cast<size_t>(n));
  return true;
}

bool LoopbackClient::Connect(int port) {
  Close();
  fd = ConnectLoopback(port);
  return fd >= 0;
}

void LoopbackClient::Poll() {
  if (fd < 0 || closed) return;
  char buffer[4096];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // An end of stream is tested first because recv sets no errno for it. The three excluded
    // errors mean only that nothing could be read now.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed = true;
    return;
  }
}

// Text already received stays available, as Poll returns at once without a descriptor.
void LoopbackClient::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace testsupport

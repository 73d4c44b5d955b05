// Sockets on loopback for the tests: the one listener every stand-in server
// is built on, a free port, connections from a loopback address of the
// test's choice, and a plain client that never blocks, so one test thread
// can drive a server's loop and its clients in turn.
#ifndef TESTS_SUPPORT_LOOPBACK_H
#define TESTS_SUPPORT_LOOPBACK_H

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// A listening TCP socket on a loopback address; owns its descriptor and
// closes it when destroyed. Programs the test starts do not inherit it (a
// daemon that did would keep the port listening).
class LoopbackListener {
 public:
  // Backlog of a test's server: a few clients at a time.
  static constexpr int DefaultBacklog = 16;

  // Not listening yet.
  LoopbackListener() = default;
  // Listens at once; port 0 lets the system choose, "::1" is IPv6.
  explicit LoopbackListener(uint16_t port, const std::string& address = "127.0.0.1",
                            int backlog = DefaultBacklog) {
    Listen(port, address, backlog);
  }
  ~LoopbackListener() { Close(); }

  // Listens there instead; false when the port could not be had.
  bool Listen(uint16_t port, const std::string& address = "127.0.0.1",
              int backlog = DefaultBacklog);
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False where the port could not be had (Error says why) or the machine
  // has no such address.
  bool Listening() const { return fd >= 0; }
  int Error() const { return error; }
  uint16_t Port() const { return port; }
  int Descriptor() const { return fd; }

  // The next connection, owned by the caller; -1 when none came in time.
  int Accept(std::chrono::milliseconds limit, sockaddr_in* peer = nullptr);
  // Hands the descriptor over to the caller.
  int Release();
  void Close();

 private:
  int fd = -1;
  int error = 0;
  uint16_t port = 0;
};

// A loopback port that was free a moment ago; 0 when none could be had.
int FreeLoopbackPort();

// The local port of a socket.
uint16_t PortOf(int fd);

// Whether the descriptor has something to read (a connection to accept,
// bytes, or an end) within the limit.
bool WaitReadable(int fd, std::chrono::milliseconds limit);

struct ConnectOptions {
  // A loopback address to connect from (127.0.0.2 and up are loopback
  // addresses too); empty for the system's choice.
  std::string source;
  // SO_RCVBUF when above 0: a small one makes a client that reads slowly.
  int receiveBuffer = 0;
  // Returns at once with the connection under way.
  bool nonBlocking = false;
};

// A TCP socket connected to 127.0.0.1:port, owned by the caller; -1 when
// the connection failed. A full accept queue fails it after a few seconds
// instead of the system's minutes.
int ConnectLoopback(int port, const ConnectOptions& options = ConnectOptions());
// The same to another loopback address.
int ConnectLoopback(const std::string& address, int port,
                    const ConnectOptions& options = ConnectOptions());

// Sends all of bytes; false when the connection failed first.
bool SendAll(int fd, const std::string& bytes);

// One read of what arrives before the deadline, appended to bytes; false
// when nothing came in time or the peer closed (closed is set then, and
// nothing is read any more).
bool ReceiveSome(int fd, std::chrono::steady_clock::time_point deadline, std::string& bytes,
                 bool& closed);

// A TCP client on 127.0.0.1; owns its descriptor and closes it when
// destroyed. Reads never wait: Poll takes what has arrived.
class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient() { Close(); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connect(int port);
  bool Send(const std::string& bytes) { return SendAll(fd, bytes); }
  // Appends whatever has arrived; notes when the peer has closed.
  void Poll();
  const std::string& Received() {
    Poll();
    return received;
  }
  bool PeerClosed() {
    Poll();
    return closed;
  }
  void Close();

 private:
  int fd = -1;
  std::string received;
  bool closed = false;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_LOOPBACK_H

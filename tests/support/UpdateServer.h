// Stand-ins for the update service on loopback: one that serves one
// connection in one of a few manners and records the request it got, and
// the service at the address a daemon was built with, which serves only
// the daemon of its test.
#ifndef TESTS_SUPPORT_UPDATESERVER_H
#define TESTS_SUPPORT_UPDATESERVER_H

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Loopback.h"

namespace testsupport {

// A typical answer's status line and headers.
constexpr const char* UpdateHeaders = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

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
  static constexpr std::chrono::seconds WaitLimit{30};
  // What a streaming server sends at most before it gives up.
  static constexpr size_t StreamLimit = 16 * 1024 * 1024;

  // Serves on a port of the system's choice.
  explicit UpdateServer(Manner manner, std::string response = "");
  // Takes the listener over (the caller's is left closed).
  UpdateServer(Manner manner, std::string response, LoopbackListener& listener,
               Filter filter = nullptr);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  uint16_t Port() const { return port; }
  // Waits for the server to be done; then its records can be read.
  void Finish();
  const std::string& Request();
  size_t Streamed();
  bool Connected();
  // Set once the request has been read; safe to poll while serving.
  bool Requested() const { return requested; }

 private:
  void Serve();
  int AcceptServed();
  void ReadRequest(int peer);

  const Manner manner;
  const std::string response;
  const Filter filter;
  // The listener and the connection served; the destructor may end either
  // while the server waits on it.
  std::mutex lock;
  int fd = -1;
  int client = -1;
  bool stopping = false;
  uint16_t port = 0;
  std::string request;
  size_t streamed = 0;
  bool connected = false;
  std::atomic<bool> requested{false};
  std::thread thread;
};

// An http URL on a loopback address: what a test may serve.
struct LoopbackUrl {
  std::string address;
  uint16_t port = 0;
  std::string path;
};

// False when the URL is not http on a loopback address (127.x.y.z, or
// localhost) with a path.
bool ParseLoopbackUrl(const std::string& url, LoopbackUrl& parsed);

// The update service at the address a daemon was built with. Every daemon
// on this machine calls there at start-up: it serves only the connection
// of the daemon whose pid it is told, and turns others away at once.
// Another test's service holds the address only until its daemon has
// called, so binding it waits for it.
class DaemonUpdateService {
 public:
  // Waiting this long for the address to be free is plenty.
  static constexpr std::chrono::seconds BindLimit{30};
  // A daemon started that long ago has called, or never will.
  static constexpr std::chrono::seconds CallLimit{20};

  explicit DaemonUpdateService(const LoopbackUrl& url);
  ~DaemonUpdateService();
  DaemonUpdateService(const DaemonUpdateService&) = delete;
  DaemonUpdateService& operator=(const DaemonUpdateService&) = delete;

  // Why the address could not be had; empty when it listens.
  const std::string& Problem() const { return problem; }
  // Begins to serve in the manner: until then a call waits in the queue.
  void Serve(UpdateServer::Manner manner, const std::string& response = "");
  // The daemon to serve.
  void ServeOnly(pid_t daemon) { pid = daemon; }
  UpdateServer& Server() { return *server; }

 private:
  sockaddr_in address{};
  LoopbackListener listener;
  std::string problem;
  std::atomic<pid_t> pid{0};
  std::atomic<bool> abandoned{false};
  std::unique_ptr<UpdateServer> server;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_UPDATESERVER_H

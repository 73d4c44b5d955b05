/*
 * Serves one loopback connection on a thread of its own, in a chosen manner, and lets a test read
 * afterwards what happened. The thread accepts until the filter takes a connection, closes the
 * listener, acts out the manner and closes the connection. The getters for its records join the
 * thread first, so they read without the lock, which guards the two descriptors that the
 * destructor shuts down to end waits early. DaemonUpdateService binds a fixed address and supplies
 * a filter that lets through only the daemon whose pid it was given.
 */
#include "UpdateServer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Processes.h"
#include "TestSupport.h"

namespace testsupport {

UpdateServer::UpdateServer(Manner manner, std::string response)
    : manner(manner), response(std::move(response)) {
  LoopbackListener listener(0);
  fd = listener.Release();
  port = fd >= 0 ? PortOf(fd) : 0;
  // Started last, since the thread uses fd at once.
  thread = std::thread([this] { Serve(); });
}

UpdateServer::UpdateServer(Manner manner, std::string response, LoopbackListener& listener,
                           Filter filter)
    : manner(manner), response(std::move(response)), filter(std::move(filter)) {
  fd = listener.Release();
  port = fd >= 0 ? PortOf(fd) : 0;
  thread = std::thread([this] { Serve(); });
}

UpdateServer::~UpdateServer() {
  {
    // Ends the server's waits now: a test that failed has no call coming.
    std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    // shutdown leaves the descriptor's number taken; close would let it be reused while the thread
    // still works with it.
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (client >= 0) shutdown(client, SHUT_RDWR);
  }
  // Joined with the lock free, because Serve must take it before it can return.
  Finish();
  if (fd >= 0) close(fd);
}

void UpdateServer::Finish() {
  // No longer joinable after the first join, so the getters and the destructor can each call this.
  if (thread.joinable()) thread.join();
}

const std::string& UpdateServer::Request() {
  Finish();
  return request;
}

size_t UpdateServer::Streamed() {
  Finish();
  return streamed;
}

bool UpdateServer::Connected() {
  Finish();
  return connected;
}

void UpdateServer::Serve() {
  const int accepted = AcceptServed();
  {
    // Nobody else is let in while the one connection is served: later
    // clients are refused as if no service ran.
    std::lock_guard<std::mutex> hold(lock);
    if (fd >= 0) close(fd);
    fd = -1;
    client = accepted;
    // The destructor may have run after the accept but before client was set. It had no connection
    // to shut down then, so it is done here; otherwise the join would wait for the client or the
    // time limit.
    if (client >= 0 && stopping) shutdown(client, SHUT_RDWR);
  }
  if (accepted < 0) return;
  connected = true;
  if (manner == Reset) {
    // Lingering for zero seconds makes the close below send a reset. This branch reads nothing, so
    // the request stays empty and Requested stays false.
    const linger abort = {1, 0};
    setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else {
    // Closes only the sending side: the client sees the end of the answer at once, while its
    // request can still be read.
    if (manner == CloseAtOnce) shutdown(accepted, SHUT_WR);
    ReadRequest(accepted);
    requested = true;
    if (manner == Answer) SendAll(accepted, response);
    if (manner == Silent) {
      char byte;
      while (WaitReadable(accepted, WaitLimit) && recv(accepted, &byte, 1, 0) > 0) {
      }
    }
    if (manner == Stream) {
      SendAll(accepted, response);
      const std::string chunk(4096, 'x');
      // At most 16 MiB / 4096 = 4096 chunks, the response not counted. MSG_NOSIGNAL turns a client
      // that has gone into an error that ends the loop, where SIGPIPE would end the test process.
      while (streamed < StreamLimit && send(accepted, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
        streamed += chunk.size();
    }
  }
  // Closed and cleared in one step under the lock, so the destructor cannot shut down a number
  // that has been given to another file.
  std::lock_guard<std::mutex> hold(lock);
  close(client);
  client = -1;
}

int UpdateServer::AcceptServed() {
  if (fd < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + WaitLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each round waits only for what is left of the one deadline, so connections that the filter
    // turns away do not start the time anew.
    if (left.count() <= 0 || !WaitReadable(fd, left)) return -1;
    sockaddr_in peer;
    socklen_t length = sizeof peer;
    const int accepted = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (accepted < 0) return -1;
    if (!filter || filter(peer)) return accepted;
    close(accepted);
  }
}

void UpdateServer::ReadRequest(int peer) {
  char buffer[4096];
  while (request.find("\n\n") == std::string::npos && WaitReadable(peer, WaitLimit)) {
    const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
}

bool ParseLoopbackUrl(const std::string& url, LoopbackUrl& parsed) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  const size_t slash = url.find('/', scheme.size());
  if (slash == std::string::npos) return false;
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  const size_t colon = authority.find(':');
  std::string host = authority.substr(0, colon);
  long port = 80;
  if (colon != std::string::npos) {
    char* end = nullptr;
    port = std::strtol(authority.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port <= 0 || port > 65535) return false;
  }
  if (host == "localhost") host = "127.0.0.1";
  in_addr address;
  if (inet_pton(AF_INET, host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
    return false;
  parsed.address = host;
  parsed.port = static_cast<uint16_t>(port);
  parsed.path = url.substr(slash);
  return true;
}

DaemonUpdateService::DaemonUpdateService(const LoopbackUrl& url) {
  address.sin_family = AF_INET;
  address.sin_port = htons(url.port);
  inet_pton(AF_INET, url.address.c_str(), &address.sin_addr);
  WaitUntil(BindLimit, [&] {
    // Only an address in use is tried again; another error ends the wait at once.
    return listener.Listen(url.port, url.address) || listener.Error() != EADDRINUSE;
  });
  if (!listener.Listening())
    problem = "cannot listen on " + url.address + ":" + std::to_string(url.port) + ": " +
              std::strerror(listener.Error()) +
              " (another program holds it; free it or build with another VELSTRA_UPDATE_URL)";
}

DaemonUpdateService::~DaemonUpdateService() {
  // Set before the reset, which joins the server's thread: that thread may be in the filter,
  // waiting for a pid.
  abandoned = true;
  server.reset();
}

void DaemonUpdateService::Serve(UpdateServer::Manner manner, const std::string& response) {
  // Works once per object, as the server takes the listener over.
  server =
      std::make_unique<UpdateServer>(manner, response, listener, [this](const sockaddr_in& peer) {
        // The daemon may call before its test has read its pid.
        WaitUntil(CallLimit, [&] { return pid != 0 || abandoned; });
        // The wait can also end by the limit or by abandonment, so the pid is checked again.
        return pid != 0 && HoldsConnection(pid, peer, address);
      });
}

}  // namespace testsupport

// The HTTP side of velstra-web: the embedded page, the event stream of each
// tab and the few requests the page makes, every one behind the access
// token. One event loop (Boost.Asio and Boost.Beast) serves every
// connection, each a state machine with a deadline, so a connection that
// only waits holds no thread; TLS when a certificate and key are given.
//
// Owns the listening socket and the connections; uses the gateway and the
// access checks it is given.
#ifndef TOOLS_WEB_WEBSERVER_H
#define TOOLS_WEB_WEBSERVER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Gateway.h"
#include "WebAccess.h"

// The page sends targets and host names, nothing larger.
constexpr size_t MaxRequestBody = 16 * 1024;
// A browser's request head with its cookies fits well within this.
constexpr size_t MaxRequestHead = 16 * 1024;
// A connection's whole first request (and TLS handshake) must have come
// this soon after accept: a peer that drips a header line now and then
// holds its connection no longer.
constexpr std::chrono::milliseconds RequestHeadDeadline{5000};
// A keep-alive connection with no next request is closed after this; a
// tab's stream is never idle (keep-alive comments).
constexpr std::chrono::milliseconds IdleDeadline{60000};
// Connections from one address that have had UnauthenticatedGrace to show
// the token and have not. A new one past it closes the oldest of them
// instead of being refused, so peers without the token never lock out the
// holder who shares their address (loopback, a NAT, a tunnel): the
// holder's request comes within the grace, the peers' never.
constexpr size_t MaxUnauthenticatedPerAddress = 32;
// Time for a new connection's request (over TLS, its handshake too) before
// it counts toward its address's bound: a burst of a browser's own
// connections is no crowd.
constexpr std::chrono::milliseconds UnauthenticatedGrace{1000};
// Connections at once: every tab's stream with room for the page's other
// requests and idle connections; the process raises its descriptor limit
// to hold them.
constexpr size_t MaxConnections = 4 * MaxStreams;
// A tab whose connection takes no bytes for this long has stopped reading.
constexpr std::chrono::milliseconds StreamWriteDeadline{10000};
// At the end, streams get this long to send their last event.
constexpr std::chrono::milliseconds StopDrain{1000};

struct WebServerBounds {
  std::chrono::milliseconds requestHead = RequestHeadDeadline;
  std::chrono::milliseconds idle = IdleDeadline;
  size_t maxUnauthenticatedPerAddress = MaxUnauthenticatedPerAddress;
  std::chrono::milliseconds unauthenticatedGrace = UnauthenticatedGrace;
  size_t maxConnections = MaxConnections;
  std::chrono::milliseconds streamWrite = StreamWriteDeadline;
  std::chrono::milliseconds keepAlive = StreamKeepAlive;
};

class WebServer {
 public:
  // Empty certificate and key: plain HTTP.
  WebServer(Gateway& gateway, const std::string& tlsCert, const std::string& tlsKey,
            const WebServerBounds& bounds = WebServerBounds());
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Why the server cannot serve (a certificate that does not load); empty
  // when it can.
  const std::string& SetupError() const;

  // Binds the address (port 0: any free port, stored in port). Returns an
  // error text, empty on success. The access check is made for the port.
  std::string Bind(const std::string& host, int& port);
  // The token the page's requests must carry and the names and origin it
  // answers to; set before Run.
  void SetAccess(const WebAccess& access, const WebOrigin& origin);
  // Notes for the operator (a tab dropped); set before Run.
  void SetNoteHandler(std::function<void(const std::string&)> handler);
  // Serves on the calling thread until Stop; returns false when serving
  // failed.
  bool Run();
  // May be called from any thread: closes the listening socket, lets the
  // streams send what the gateway queued last (at most StopDrain), ends Run.
  void Stop();

  class Loop;

 private:
  std::unique_ptr<Loop> loop;
};

#endif  // TOOLS_WEB_WEBSERVER_H

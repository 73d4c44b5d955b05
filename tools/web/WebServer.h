// The HTTP side of velstra-web: the embedded page, the event stream of each
// tab and the few requests the page makes, every one behind the access
// token. Built on cpp-httplib; TLS when a certificate and key are given.
//
// Owns the HTTP server; uses the gateway and the access check it is given.
#ifndef TOOLS_WEB_WEBSERVER_H
#define TOOLS_WEB_WEBSERVER_H

#include <cstddef>
#include <memory>
#include <string>

#include "Gateway.h"
#include "WebAccess.h"

namespace httplib {
class Server;
}

// Worker threads of the HTTP server: one per open event stream, and room
// for the page's other requests and the browser's idle connections.
constexpr size_t HttpWorkers = MaxStreams + 8;
// The page sends targets and host names, nothing larger.
constexpr size_t MaxRequestBody = 16 * 1024;
// A tab whose connection takes no bytes for this long has stopped reading.
constexpr int StreamWriteTimeoutSeconds = 10;

class WebServer {
 public:
  // Empty certificate and key: plain HTTP.
  WebServer(Gateway& gateway, const std::string& tlsCert, const std::string& tlsKey);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Why the server cannot serve (a certificate that does not load); empty
  // when it can.
  const std::string& SetupError() const { return error; }

  // Binds the address (port 0: any free port, stored in port). Returns an
  // error text, empty on success. The access check is made for the port.
  std::string Bind(const std::string& host, int& port);
  // The token the page's requests must carry; set before Run.
  void SetAccess(const WebAccess& access);
  // Serves until Stop; returns false when serving failed.
  bool Run();
  // May be called from any thread.
  void Stop();

 private:
  void Routes();

  Gateway& gateway;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<WebAccess> access;
  bool secure = false;
  std::string error;
};

#endif  // TOOLS_WEB_WEBSERVER_H

/*
 * Puts a gateway's feeds behind an HTTP or HTTPS server. A check that runs ahead of the routes
 * lets a request through by its cookie, or trades the token in the address for that cookie. Past
 * it, a request gets an embedded asset, an event stream that holds a worker thread while it is
 * open, or a small JSON answer to a command for the gateway. The calls have an order: construct,
 * Bind, SetAccess, then Run, which blocks until Stop is called from another thread.
 */
#include "WebServer.h"

#include <httplib.h>

#include <cstdlib>

#include "EventText.h"
#include "WebPage.h"

namespace {

// The first visit's answer: sets the cookie, then loads the page by a
// navigation of the page's own, which carries a SameSite=Strict cookie even
// when the address was opened from another site.
const char EnterPage[] =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta http-equiv=\"refresh\" content=\"0;url=/\"><title>velstra-web</title></head>"
    "<body><p><a href=\"/\">Open the live feeds</a></p></body></html>\n";

// Used for a wrong token and for a missing cookie alike, so the answer does not tell them apart.
const char Unauthorized[] =
    "401 Unauthorized: open the address that velstra-web printed when it started; it carries "
    "the access token.\n";

// The page runs only its own script and style, and talks only to its origin.
const char PagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

void Json(httplib::Response& response, int status, const std::string& body) {
  response.status = status;
  response.set_content(body, "application/json; charset=utf-8");
}

// No quotes are added around the text here; JsonString has to supply them along with the escaping.
void JsonError(httplib::Response& response, int status, const std::string& text) {
  Json(response, status, "{\"error\":" + JsonString(text) + "}");
}

}  // namespace

// Does not throw for a bad certificate: the reason is kept in error, and Bind refuses to go on
// while it is set.
WebServer::WebServer(Gateway& gateway, const std::string& tlsCert, const std::string& tlsKey)
    : gateway(gateway) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (!tlsCert.empty()) {
    secure = true;
    std::unique_ptr<httplib::SSLServer> tls(
        new httplib::SSLServer(tlsCert.c_str(), tlsKey.c_str()));
    if (!tls->is_valid())
      error = "cannot use the certificate " + tlsCert + " with the key " + tlsKey +
              " (unreadable, not PEM, or not a pair)";
    // Moved in even when it is not valid, so the setup below has a server to work on.
    server = std::move(tls);
  }
#else
  // A plain server is still created below, but the error keeps Bind from opening it, so asking for
  // TLS cannot end in serving without it.
  if (!tlsCert.empty()) error = "this velstra-web was built without TLS";
  (void)tlsKey;
#endif
  if (!server) server.reset(new httplib::Server);
  // httplib calls this when it starts to listen and deletes the pool itself.
  server->new_task_queue = [] { return new httplib::ThreadPool(HttpWorkers); };
  server->set_payload_max_length(MaxRequestBody);
  server->set_write_timeout(StreamWriteTimeoutSeconds, 0);
  // Sent with refusals too. no-store matters most for the feeds and for the answer that carries
  // the cookie.
  server->set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  Routes();
}

// Defined here because the header only declares httplib::Server, and unique_ptr needs the complete
// type to delete it.
WebServer::~WebServer() = default;

std::string WebServer::Bind(const std::string& host, int& port) {
  if (!error.empty()) return error;
  if (port == 0) {
    // On failure port is left holding httplib's negative result, so it is usable only after an
    // empty return.
    port = server->bind_to_any_port(host);
    if (port <= 0) return "cannot listen on " + host + ": no free port, or not a local address";
  } else if (!server->bind_to_port(host, port)) {
    return "cannot listen on " + host + " port " + std::to_string(port) +
           ": in use, or not a local address";
  }
  return std::string();
}

// The handlers read access without a lock, so it must not be replaced while Run is serving.
void WebServer::SetAccess(const WebAccess& check) {
  access.reset(new WebAccess(check));
}

// Needs a Bind that succeeded.
bool WebServer::Run() {
  return server->listen_after_bind();
}

void WebServer::Stop() {
  // Run returns only once httplib's workers have finished, and one waiting in NextEvents delays
  // that. The program therefore stops the gateway first.
  server->stop();
}

void WebServer::Routes() {
  server->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        // Until SetAccess has been called everything is refused.
        if (!access) {
          response.status = 503;
          return httplib::Server::HandlerResponse::Handled;
        }
        // Looked at before the cookie, so a browser holding an outdated cookie can still enter
        // with a new token. Only a GET of "/" is accepted.
        if (request.path == "/" && request.has_param("token")) {
          if (request.method != "GET" || !access->Matches(request.get_param_value("token"))) {
            response.status = 401;
            response.set_content(Unauthorized, "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
          }
          response.set_header("Set-Cookie", access->SetCookie());
          response.set_content(EnterPage, "text/html; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        // Without a Cookie header this passes an empty string, which has to be refused like a
        // wrong one.
        if (!access->CookieMatches(request.get_header_value("Cookie"))) {
          response.status = 401;
          response.set_content(Unauthorized, "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        // Lets httplib go on to the routes below.
        return httplib::Server::HandlerResponse::Unhandled;
      });

  server->Get(R"(/|/app\.js|/style\.css|/favicon\.svg)",
              [](const httplib::Request& request, httplib::Response& response) {
                const WebAsset* asset = FindWebAsset(request.path);
                // Covers a path that the pattern allows but the embedded files lack.
                if (!asset) {
                  response.status = 404;
                  return;
                }
                if (request.path == "/") response.set_header("Content-Security-Policy", PagePolicy);
                response.set_content(asset->body, asset->size, asset->type);
              });

  server->Get("/events", [this](const httplib::Request&, httplib::Response& response) {
    std::string refusal;
    std::shared_ptr<GatewayStream> stream = gateway.OpenStream(refusal);
    if (!stream) {
      // The gateway can turn a tab away; its reason becomes the body.
      response.status = 503;
      response.set_content(refusal + "\n", "text/plain; charset=utf-8");
      return;
    }
    // Asks a reverse proxy in front not to buffer, which would hold events back.
    response.set_header("X-Accel-Buffering", "no");
    // Both callbacks hold the shared pointer, so the stream outlives this handler. httplib calls
    // the first repeatedly for more data, and the second once when the response is over, however
    // it ended.
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) {
          std::string events;
          // False means the stream has ended: done() writes the closing chunk, and true reports a
          // normal end. A failed write below returns false instead, which makes httplib drop the
          // connection.
          if (!gateway.NextEvents(*stream, events)) {
            sink.done();
            return true;
          }
          return sink.write(events.data(), events.size());
        },
        [this, stream](bool) { gateway.CloseStream(*stream); });
  });

  server->Post("/api/watch", [this](const httplib::Request& request, httplib::Response& response) {
    uint64_t feed = 0;
    // A missing parameter arrives as an empty string, so the gateway has to judge it. feed is read
    // only when Watch reports no failure.
    const std::string failure =
        gateway.Watch(request.get_param_value("stream"), request.get_param_value("target"), feed);
    if (!failure.empty()) return JsonError(response, 400, failure);
    Json(response, 200, "{\"feed\":" + std::to_string(feed) + "}");
  });

  server->Post(
      "/api/unwatch", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string text = request.get_param_value("feed");
        char* end = nullptr;
        const unsigned long long feed = std::strtoull(text.c_str(), &end, 10);
        // "12x" stops at the x and is refused; empty text needs its own test because end then
        // already points at the terminator.
        if (text.empty() || *end != '\0') return JsonError(response, 400, "no feed number");
        const std::string failure = gateway.Unwatch(request.get_param_value("stream"), feed);
        if (!failure.empty()) return JsonError(response, 400, failure);
        Json(response, 200, "{}");
      });

  server->Post("/api/refresh",
               [this](const httplib::Request& request, httplib::Response& response) {
                 // Answers with an empty object on success, so the page can read JSON either way.
                 const std::string failure = gateway.Refresh(request.get_param_value("host"));
                 if (!failure.empty()) return JsonError(response, 400, failure);
                 Json(response, 200, "{}");
               });
}

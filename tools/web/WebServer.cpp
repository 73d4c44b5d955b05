#include "WebServer.h"

#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <list>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "EventText.h"
#include "WebPage.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// After a failed accept (no descriptor left), the next try waits this long
// instead of spinning.
constexpr std::chrono::milliseconds AcceptRetry{100};
// Compressed events kept for the tabs that have yet to send them; swept of
// events no tab holds any more once past this.
constexpr size_t DeflatedSweep = 256;
// The daemon's own level: log text shrinks several times at little cost.
constexpr int DeflateLevel = 1;
// The gzip header of a stream: no name, no time, unknown system.
const char GzipHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};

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

const char ForeignHost[] =
    "403 Forbidden: velstra-web answers only to the address it listens on and to localhost; "
    "start it with --allow-host NAME to open it under another name.\n";

const char ForeignOrigin[] = "403 Forbidden: this request did not come from velstra-web's page.\n";

// The page runs only its own script and style, and talks only to its origin.
const char PagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const char TextType[] = "text/plain; charset=utf-8";
const char JsonType[] = "application/json; charset=utf-8";

struct Header {
  const char* name;
  const char* value;
};

// Every answer's. The address of the first visit holds the token: it goes
// to no other origin, while the page's own requests say where they are from.
const Header CommonHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "same-origin"},
    {"X-Frame-Options", "DENY"},
};

typedef std::vector<std::pair<std::string, std::string>> Headers;
typedef std::multimap<std::string, std::string> Params;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form encoding: "+" is a space, "%41" a byte.
std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void ParseParams(const std::string& text, Params& params) {
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('&', position);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(position, end - position);
    const size_t equals = pair.find('=');
    if (!pair.empty())
      params.emplace(FormDecode(pair.substr(0, equals)), equals == std::string::npos
                                                             ? std::string()
                                                             : FormDecode(pair.substr(equals + 1)));
    position = end + 1;
  }
}

// The first value of name; empty when there is none.
std::string Param(const Params& params, const std::string& name) {
  const auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

// Whether an Accept-Encoding header takes gzip (and not as "gzip;q=0").
bool AcceptsGzip(std::string header) {
  for (char& c : header)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  header.erase(std::remove(header.begin(), header.end(), ' '), header.end());
  size_t position = 0;
  while (position <= header.size()) {
    size_t end = header.find(',', position);
    if (end == std::string::npos) end = header.size();
    const std::string coding = header.substr(position, end - position);
    if (coding == "gzip") return true;
    if (coding.compare(0, 7, "gzip;q=") == 0)
      return coding.find_first_not_of("0.", 7) != std::string::npos;
    position = end + 1;
  }
  return false;
}

std::string JsonError(const std::string& text) {
  return "{\"error\":" + JsonString(text) + "}";
}

// One accepted connection, whatever its stream; the loop keeps the list of
// those that have not shown the token.
class Connection {
 public:
  Connection(std::string address, Clock::time_point accepted)
      : address(std::move(address)), accepted(accepted) {}
  virtual ~Connection() = default;
  // Ends the connection at once, on the loop's thread.
  virtual void Close() = 0;

  const std::string address;
  const Clock::time_point accepted;
  bool authenticated = false;
  bool streaming = false;
  // Its places among those without the token: of all, and of its address.
  std::list<std::weak_ptr<Connection>>::iterator waiting;
  std::list<std::weak_ptr<Connection>>::iterator waitingFrom;
};

typedef beast::ssl_stream<beast::tcp_stream> TlsStream;

}  // namespace

class WebServer::Loop {
 public:
  Loop(Gateway& gateway, const WebServerBounds& bounds)
      : gateway(gateway), bounds(bounds), acceptor(io), retry(io), stopTimer(io) {}
  // Connections end before the loop's parts they use.
  ~Loop() {
    std::vector<std::shared_ptr<Connection>> all;
    for (const auto& entry : open)
      if (auto connection = entry.second.lock()) all.push_back(connection);
    for (const auto& connection : all) connection->Close();
  }

  void Accept();
  void OnAccepted(tcp::socket socket);
  void Authenticated(Connection& connection);
  void Unregister(Connection& connection);
  void Shutdown();
  void Note(const std::string& text) {
    if (note) note(text);
  }
  // The event as a piece of a gzip stream that any tab's stream may carry
  // next: compressed once for every tab (on its own, ending in a full
  // flush, so it refers to nothing before it).
  std::shared_ptr<const std::string> Deflated(const std::shared_ptr<const std::string>& event);

  Gateway& gateway;
  const WebServerBounds bounds;
  // Before the loop: a TLS connection's handlers may outlive the loop's run.
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::steady_timer stopTimer;
  std::unique_ptr<WebAccess> access;
  std::unique_ptr<WebOrigin> origin;
  std::function<void(const std::string&)> note;
  std::string error;
  bool stopping = false;

 private:
  // Closes the oldest connection without the token; false when there is
  // none.
  bool EvictOldest();

  // Every open connection; those without the token also in accept order,
  // of all and by address.
  std::map<Connection*, std::weak_ptr<Connection>> open;
  std::list<std::weak_ptr<Connection>> unauthenticated;
  std::map<std::string, std::list<std::weak_ptr<Connection>>> unauthenticatedFrom;
  bool acceptFailed = false;

  struct DeflatedEvent {
    std::weak_ptr<const std::string> event;
    std::shared_ptr<const std::string> bytes;
  };
  std::map<const std::string*, DeflatedEvent> deflated;
  size_t sweepAt = DeflatedSweep;
};

std::shared_ptr<const std::string> WebServer::Loop::Deflated(
    const std::shared_ptr<const std::string>& event) {
  DeflatedEvent& entry = deflated[event.get()];
  // An entry of another event that lived at the same address is replaced.
  if (entry.bytes && entry.event.lock() == event) return entry.bytes;
  z_stream stream = {};
  std::string bytes;
  if (deflateInit2(&stream, DeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    bytes.resize(deflateBound(&stream, event->size()) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(event->data()));
    stream.avail_in = static_cast<uInt>(event->size());
    stream.next_out = reinterpret_cast<Bytef*>(&bytes[0]);
    stream.avail_out = static_cast<uInt>(bytes.size());
    const int code = deflate(&stream, Z_FULL_FLUSH);
    bytes.resize(bytes.size() - stream.avail_out);
    deflateEnd(&stream);
    if (code != Z_OK || stream.avail_in != 0) bytes.clear();
  }
  if (bytes.empty()) {
    deflated.erase(event.get());
    return nullptr;
  }
  bytes.shrink_to_fit();
  entry.event = event;
  entry.bytes = std::make_shared<const std::string>(std::move(bytes));
  if (deflated.size() >= sweepAt) {
    for (auto it = deflated.begin(); it != deflated.end();)
      it = it->second.event.expired() ? deflated.erase(it) : std::next(it);
    sweepAt = std::max(DeflatedSweep, 2 * deflated.size());
  }
  return entry.bytes;
}

namespace {

// One connection's state machine: TLS handshake, then requests, each with
// its deadline; a request for /events turns it into a tab's stream, written
// from the gateway's shared events as they come.
template <class Stream>
class HttpConnection : public Connection,
                       public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  template <class... StreamArguments>
  HttpConnection(WebServer::Loop& loop, std::string address, Clock::time_point accepted,
                 StreamArguments&&... streamArguments)
      : Connection(std::move(address), accepted),
        loop(loop),
        stream(std::forward<StreamArguments>(streamArguments)...),
        headDeadline(accepted + loop.bounds.requestHead),
        keepAliveTimer(loop.io) {}

  void Start() {
    auto self = this->shared_from_this();
    Lowest().expires_at(headDeadline);
    if constexpr (std::is_same<Stream, TlsStream>::value) {
      stream.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (self->closed) return;
        if (ec) return self->Close();
        self->Read();
      });
    } else {
      Read();
    }
  }

  void Close() override {
    if (closed) return;
    closed = true;
    keepAliveTimer.cancel();
    if (events) loop.gateway.CloseStreamLater(events);
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().close();
    loop.Unregister(*this);
  }

 private:
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream); }

  void Read() {
    parser.emplace();
    parser->header_limit(MaxRequestHead);
    parser->body_limit(MaxRequestBody);
    // The first request is due by the deadline from accept; a later one,
    // after an idle time.
    if (requests == 0)
      Lowest().expires_at(headDeadline);
    else
      Lowest().expires_after(loop.bounds.idle);
    auto self = this->shared_from_this();
    http::async_read(stream, buffer, *parser,
                     [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (closed) return;
    if (ec == http::error::body_limit)
      return Answer(413, TextType, "413 Payload Too Large\n", false);
    if (ec == http::error::header_limit)
      return Answer(431, TextType, "431 Request Header Fields Too Large\n", false);
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return Answer(400, TextType, "400 Bad Request\n", false);
    if (ec) return Close();
    ++requests;
    request = parser->release();
    Handle();
  }

  void Handle() {
    const std::string host(request[http::field::host]);
    if (!loop.origin->HostAllowed(host)) return Answer(403, TextType, ForeignHost, false);
    if (!loop.access) return Answer(503, TextType, "503 Service Unavailable\n", false);
    const WebAccess& access = *loop.access;
    const std::string target(request.target());
    const size_t question = target.find('?');
    const std::string path = target.substr(0, question);
    Params params;
    if (question != std::string::npos) ParseParams(target.substr(question + 1), params);
    const bool get = request.method() == http::verb::get;
    const bool post = request.method() == http::verb::post;

    if (path == "/" && params.count("token")) {
      if (!get || !access.Matches(Param(params, "token")))
        return Answer(401, TextType, Unauthorized, false);
      loop.Authenticated(*this);
      return Answer(200, "text/html; charset=utf-8", EnterPage, true,
                    {{"Set-Cookie", access.SetCookie()}});
    }
    if (!access.CookieMatches(std::string(request[http::field::cookie])))
      return Answer(401, TextType, Unauthorized, false);
    loop.Authenticated(*this);
    if (!get && request.method() != http::verb::head &&
        !loop.origin->SameOrigin(host, std::string(request[http::field::origin]),
                                 std::string(request[http::field::referer])))
      return Answer(403, TextType, ForeignOrigin, false);

    if (get &&
        (path == "/" || path == "/app.js" || path == "/style.css" || path == "/favicon.svg")) {
      const WebAsset* asset = FindWebAsset(path);
      if (!asset) return Answer(404, TextType, "404 Not Found\n", true);
      Headers extra;
      if (path == "/") extra.push_back({"Content-Security-Policy", PagePolicy});
      return Answer(200, asset->type, std::string(asset->body, asset->size), true, extra);
    }
    if (get && path == "/events") return OpenEvents();
    if (post && (path == "/api/watch" || path == "/api/unwatch" || path == "/api/refresh")) {
      const std::string type(request[http::field::content_type]);
      if (type.compare(0, 33, "application/x-www-form-urlencoded") == 0)
        ParseParams(request.body(), params);
      return Api(path, params);
    }
    Answer(404, TextType, "404 Not Found\n", true);
  }

  // What answers a request from the feeds' thread: the error (400) or the
  // body (200) goes back to this connection's loop, which answers unless
  // the connection has closed meanwhile. The connection waits for it, as it
  // would for its next request.
  std::function<void(const std::string& error, std::string body)> AnswerOnLoop() {
    auto self = this->shared_from_this();
    asio::io_context& io = loop.io;
    return [self, &io](const std::string& error, std::string body) {
      asio::post(io, [self, error, body = std::move(body)] {
        if (self->closed) return;
        if (!error.empty()) return self->Answer(400, JsonType, JsonError(error), true);
        self->Answer(200, JsonType, body, true);
      });
    };
  }

  void Api(const std::string& path, const Params& params) {
    Gateway& gateway = loop.gateway;
    const auto answer = AnswerOnLoop();
    if (path == "/api/watch") {
      return gateway.WatchLater(Param(params, "stream"), Param(params, "target"),
                                [answer](const std::string& error, uint64_t feed) {
                                  answer(error, "{\"feed\":" + std::to_string(feed) + "}");
                                });
    }
    const auto done = [answer](const std::string& error) { answer(error, "{}"); };
    if (path != "/api/unwatch") return gateway.RefreshLater(Param(params, "host"), done);
    const std::string text = Param(params, "feed");
    char* end = nullptr;
    const unsigned long long feed = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0')
      return Answer(400, JsonType, JsonError("no feed number"), true);
    gateway.UnwatchLater(Param(params, "stream"), feed, done);
  }

  void Answer(unsigned status, const char* type, std::string body, bool keep,
              const Headers& extra = Headers()) {
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), request.version() ? request.version() : 11);
    for (const Header& header : CommonHeaders) response->set(header.name, header.value);
    for (const auto& header : extra) response->set(header.first, header.second);
    response->set(http::field::content_type, type);
    response->body() = std::move(body);
    response->keep_alive(keep && request.keep_alive());
    response->prepare_payload();
    Lowest().expires_after(loop.bounds.streamWrite);
    auto self = this->shared_from_this();
    http::async_write(stream, *response, [self, response](beast::error_code ec, size_t) {
      if (self->closed) return;
      if (ec || !response->keep_alive()) return self->Close();
      self->Read();
    });
  }

  void OpenEvents() {
    std::string refusal;
    std::weak_ptr<HttpConnection> weak = this->shared_from_this();
    asio::io_context& io = loop.io;
    events = loop.gateway.OpenStream(refusal, [weak, &io] {
      asio::post(io, [weak] {
        if (auto self = weak.lock()) self->Pump();
      });
    });
    if (!events) return Answer(503, TextType, refusal + "\n", false);
    streaming = true;
    // Compressed where the tab takes it, but never inside TLS: there the
    // length of what is sent would tell of what was compressed with it.
    gzip = !std::is_same<Stream, TlsStream>::value &&
           AcceptsGzip(std::string(request[http::field::accept_encoding]));
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
    if (gzip) head += "Content-Encoding: gzip\r\n";
    for (const Header& header : CommonHeaders)
      head += std::string(header.name) + ": " + header.value + "\r\n";
    // Proxies must not hold the events back; the stream ends with the
    // connection.
    head += "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
    if (gzip) head.append(GzipHeader, sizeof GzipHeader);
    pending = std::make_shared<const std::string>(std::move(head));
    // A tab that goes away is seen at once, not at the next write.
    Lowest().expires_never();
    WatchPeer();
    Pump();
  }

  void WatchPeer() {
    auto self = this->shared_from_this();
    stream.async_read_some(asio::buffer(peerBytes), [self](beast::error_code ec, size_t) {
      if (self->closed) return;
      if (ec) return self->Close();
      self->WatchPeer();
    });
  }

  void Pump() {
    if (closed || writing) return;
    std::vector<std::shared_ptr<const std::string>> taken;
    if (pending) taken.push_back(std::move(pending));
    pending.reset();
    const size_t head = taken.size();
    const bool more = loop.gateway.TakeEvents(*events, taken);
    if (taken.empty()) {
      if (!more) Close();
      return;
    }
    if (gzip)
      for (size_t i = head; i < taken.size(); ++i)
        if (!(taken[i] = loop.Deflated(taken[i]))) {
          loop.Note("cannot compress the events of a page");
          return Close();
        }
    Write(std::move(taken));
  }

  void Write(std::vector<std::shared_ptr<const std::string>> taken) {
    writing = true;
    sending = std::move(taken);
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(sending.size());
    for (const auto& event : sending) buffers.push_back(asio::buffer(*event));
    Lowest().expires_after(loop.bounds.streamWrite);
    auto self = this->shared_from_this();
    asio::async_write(stream, buffers,
                      [self](beast::error_code ec, size_t) { self->OnWritten(ec); });
  }

  void OnWritten(beast::error_code ec) {
    writing = false;
    sending.clear();
    if (closed) return;
    if (ec) {
      if (ec == beast::error::timeout)
        loop.Note("dropped a page whose connection took no bytes for " +
                  std::to_string(loop.bounds.streamWrite.count() / 1000) + " s");
      return Close();
    }
    ArmKeepAlive();
    Pump();
  }

  // A tab sent nothing for the keep-alive time still gets a comment.
  void ArmKeepAlive() {
    keepAliveTimer.expires_after(loop.bounds.keepAlive);
    std::weak_ptr<HttpConnection> weak = this->shared_from_this();
    keepAliveTimer.async_wait([weak](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed || self->writing) return;
      static const auto comment = std::make_shared<const std::string>(": keep-alive\n\n");
      const auto sent = self->gzip ? self->loop.Deflated(comment) : comment;
      if (!sent) return self->Close();
      self->Write({sent});
    });
  }

  WebServer::Loop& loop;
  Stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::request<http::string_body> request;
  const Clock::time_point headDeadline;
  size_t requests = 0;
  bool closed = false;

  // The tab's stream: the gateway's queue, what is being written, and the
  // answer's head before the first events.
  std::shared_ptr<GatewayStream> events;
  std::shared_ptr<const std::string> pending;
  std::vector<std::shared_ptr<const std::string>> sending;
  bool writing = false;
  bool gzip = false;
  asio::steady_timer keepAliveTimer;
  char peerBytes[512];
};

}  // namespace

void WebServer::Loop::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (!ec) {
      acceptFailed = false;
      OnAccepted(std::move(socket));
      return Accept();
    }
    if (!acceptFailed) Note("cannot accept a connection: " + ec.message());
    acceptFailed = true;
    retry.expires_after(AcceptRetry);
    retry.async_wait([this](beast::error_code waited) {
      if (!waited && !stopping) Accept();
    });
  });
}

void WebServer::Loop::OnAccepted(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  // A full server makes room from those without the token, else refuses.
  if (open.size() >= bounds.maxConnections && !EvictOldest()) return;
  const std::string address = remote.address().to_string();
  const Clock::time_point now = Clock::now();
  const auto from = unauthenticatedFrom.find(address);
  if (from != unauthenticatedFrom.end()) {
    // In accept order: the first past their grace are the address's slow
    // ones.
    size_t slow = 0;
    for (const std::weak_ptr<Connection>& entry : from->second) {
      const std::shared_ptr<Connection> waiting = entry.lock();
      if (!waiting || now - waiting->accepted < bounds.unauthenticatedGrace ||
          ++slow >= bounds.maxUnauthenticatedPerAddress)
        break;
    }
    if (slow >= bounds.maxUnauthenticatedPerAddress)
      if (const auto oldest = from->second.front().lock()) oldest->Close();
  }

  std::shared_ptr<Connection> connection;
  std::function<void()> start;
  if (tls) {
    auto made =
        std::make_shared<HttpConnection<TlsStream>>(*this, address, now, std::move(socket), *tls);
    start = [made] { made->Start(); };
    connection = made;
  } else {
    auto made =
        std::make_shared<HttpConnection<beast::tcp_stream>>(*this, address, now, std::move(socket));
    start = [made] { made->Start(); };
    connection = made;
  }
  open[connection.get()] = connection;
  connection->waiting = unauthenticated.insert(unauthenticated.end(), connection);
  std::list<std::weak_ptr<Connection>>& fromAddress = unauthenticatedFrom[address];
  connection->waitingFrom = fromAddress.insert(fromAddress.end(), connection);
  start();
}

bool WebServer::Loop::EvictOldest() {
  const auto oldest = unauthenticated.empty() ? nullptr : unauthenticated.front().lock();
  if (!oldest) return false;
  oldest->Close();
  return true;
}

void WebServer::Loop::Authenticated(Connection& connection) {
  if (connection.authenticated) return;
  connection.authenticated = true;
  unauthenticated.erase(connection.waiting);
  const auto from = unauthenticatedFrom.find(connection.address);
  from->second.erase(connection.waitingFrom);
  if (from->second.empty()) unauthenticatedFrom.erase(from);
}

void WebServer::Loop::Unregister(Connection& connection) {
  Authenticated(connection);
  open.erase(&connection);
  if (stopping && open.empty()) io.stop();
}

void WebServer::Loop::Shutdown() {
  if (stopping) return;
  stopping = true;
  beast::error_code ignored;
  acceptor.close(ignored);
  retry.cancel();
  std::vector<std::shared_ptr<Connection>> all;
  for (const auto& entry : open)
    if (auto connection = entry.second.lock()) all.push_back(connection);
  // Streams send what the gateway queued last (its goodbye), then end.
  for (const auto& connection : all)
    if (!connection->streaming) connection->Close();
  if (open.empty()) return io.stop();
  stopTimer.expires_after(StopDrain);
  stopTimer.async_wait([this](beast::error_code ec) {
    if (!ec) io.stop();
  });
}

WebServer::WebServer(Gateway& gateway, const std::string& tlsCert, const std::string& tlsKey,
                     const WebServerBounds& bounds)
    : loop(new Loop(gateway, bounds)) {
  if (tlsCert.empty()) return;
  loop->tls.reset(new asio::ssl::context(asio::ssl::context::tls_server));
  asio::ssl::context& context = *loop->tls;
  beast::error_code ec;
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1,
                      ec);
  if (!ec) context.use_certificate_chain_file(tlsCert, ec);
  if (!ec) context.use_private_key_file(tlsKey, asio::ssl::context::pem, ec);
  if (ec || SSL_CTX_check_private_key(context.native_handle()) != 1)
    loop->error = "cannot use the certificate " + tlsCert + " with the key " + tlsKey +
                  " (unreadable, not PEM, or not a pair)";
}

// Defined here because the header only declares httplib::Server, and unique_ptr needs the complete
// type to delete it.
WebServer::~WebServer() = default;

const std::string& WebServer::SetupError() const {
  return loop->error;
}

std::string WebServer::Bind(const std::string& host, int& port) {
  if (!loop->error.empty()) return loop->error;
  beast::error_code ec;
  tcp::resolver resolver(loop->io);
  const auto found = resolver.resolve(host, std::to_string(port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  tcp::acceptor& acceptor = loop->acceptor;
  if (!ec && !found.empty()) {
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec || found.empty()) {
    beast::error_code ignored;
    acceptor.close(ignored);
    if (port == 0) return "cannot listen on " + host + ": no free port, or not a local address";
    return "cannot listen on " + host + " port " + std::to_string(port) +
           ": in use, or not a local address";
  }
  port = acceptor.local_endpoint(ec).port();
  return std::string();
}

void WebServer::SetAccess(const WebAccess& access, const WebOrigin& origin) {
  loop->access.reset(new WebAccess(access));
  loop->origin.reset(new WebOrigin(origin));
}

void WebServer::SetNoteHandler(std::function<void(const std::string&)> handler) {
  loop->note = std::move(handler);
}

bool WebServer::Run() {
  if (!loop->acceptor.is_open() || !loop->origin) return false;
  loop->Accept();
  try {
    loop->io.run();
  } catch (const std::exception& failure) {
    loop->Note(std::string("serving failed: ") + failure.what());
    return false;
  }
  return true;
}

void WebServer::Stop() {
  Loop* serving = loop.get();
  asio::post(serving->io, [serving] { serving->Shutdown(); });
}

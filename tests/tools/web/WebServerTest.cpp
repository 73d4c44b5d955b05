// The HTTP side of velstra-web in this process, over loopback: the names
// and origin it answers to, the deadline of a request's head, the bound of
// connections without the token from one address, and the tabs' streams.
// The gateway behind it follows nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <thread>

#include "Gateway.h"
#include "Loopback.h"
#include "ScriptedDaemon.h"
#include "TestLabels.h"
#include "TestSupport.h"
#include "WebServer.h"

// The HTTP loop's thread is told of new events by the gateway's: also under
// ThreadSanitizer.
VELSTRA_TEST_FILE_LABEL("tsan");

namespace {

using std::chrono::milliseconds;
using testsupport::LoopbackClient;
using testsupport::WaitUntil;

const char Token[] = "0123456789abcdef0123456789abcdef";

// velstra-web's HTTP side on a free loopback port, served on a thread of
// its own until the end of the test.
class Served {
 public:
  explicit Served(const WebServerBounds& bounds = WebServerBounds(),
                  const std::vector<std::string>& allowed = {})
      : gateway(
            testsupport::QuickSettings(), {}, {},
            [](const std::string& written, TailTarget&) { return "no daemon offers " + written; },
            testsupport::PlainWire::Factory()),
        server(gateway, "", "", bounds) {
    gateway.SetNoteHandler([](const std::string&) {});
    EXPECT_EQ(server.Bind("127.0.0.1", port), "");
    server.SetAccess(WebAccess(Token, port, false), WebOrigin("127.0.0.1", port, false, allowed));
    gateway.Start();
    serving = std::thread([this] { server.Run(); });
  }
  ~Served() {
    gateway.Stop();
    server.Stop();
    serving.join();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string Cookie() const { return "velstra_web_" + std::to_string(port) + "=" + Token; }

  // A request's head with the cookie and the given Host.
  std::string Get(const std::string& path, const std::string& host,
                  const std::string& more = "") const {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nCookie: " + Cookie() + "\r\n" +
           more + "\r\n";
  }
  std::string Post(const std::string& path, const std::string& body,
                   const std::string& more) const {
    return "POST " + path + " HTTP/1.1\r\nHost: " + Host() + "\r\nCookie: " + Cookie() +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + more + "\r\n" + body;
  }

  // The answer's status line to one request on a new connection.
  std::string StatusOf(const std::string& request) const {
    LoopbackClient client;
    if (!client.Connect(port) || !client.Send(request)) return "no connection";
    std::string line;
    WaitUntil(milliseconds(5000), [&] {
      const std::string& got = client.Received();
      const size_t end = got.find("\r\n");
      if (end != std::string::npos) line = got.substr(0, end);
      return !line.empty() || client.PeerClosed();
    });
    return line;
  }

  int port = 0;

 private:
  Gateway gateway;
  WebServer server;
  std::thread serving;
};

TEST(WebServer, AnswersOnlyItsOwnNamesAndThePagesOwnOrigin) {
  Served web({}, {"velstra.example"});
  const std::string port = std::to_string(web.port);
  struct Case {
    std::string request;
    std::string status;
  } const cases[] = {
      {web.Get("/", web.Host()), "HTTP/1.1 200 OK"},
      {web.Get("/", "localhost:" + port), "HTTP/1.1 200 OK"},
      {web.Get("/", "velstra.example:" + port), "HTTP/1.1 200 OK"},
      // A site that resolves its own name to this machine.
      {web.Get("/", "evil.example:" + port), "HTTP/1.1 403 Forbidden"},
      {web.Get("/?token=" + std::string(Token), "evil.example:" + port), "HTTP/1.1 403 Forbidden"},
      {web.Get("/", "127.0.0.1:1" + port), "HTTP/1.1 403 Forbidden"},
      {"GET / HTTP/1.1\r\nCookie: " + web.Cookie() + "\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      // Without the cookie.
      {"GET / HTTP/1.1\r\nHost: " + web.Host() + "\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      // Changes come from the page itself: its Origin, or else its Referer.
      {web.Post("/api/refresh", "host=web1", "Origin: http://" + web.Host() + "\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {web.Post("/api/refresh", "host=web1", "Referer: http://" + web.Host() + "/\r\n"),
       "HTTP/1.1 400 Bad Request"},
      // Answered from the feeds' thread, which resolves the target.
      {web.Post("/api/watch", "stream=s&target=a.log", "Origin: http://" + web.Host() + "\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {web.Post("/api/refresh", "host=web1", "Origin: http://127.0.0.1:1" + port + "\r\n"),
       "HTTP/1.1 403 Forbidden"},
      {web.Post("/api/refresh", "host=web1", "Origin: null\r\n"), "HTTP/1.1 403 Forbidden"},
      {web.Post("/api/refresh", "host=web1",
                "Referer: http://" + web.Host() + ".evil.example/\r\n"),
       "HTTP/1.1 403 Forbidden"},
      {web.Post("/api/refresh", "host=web1", ""), "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) EXPECT_EQ(web.StatusOf(c.request), c.status) << c.request;
}

TEST(WebServer, AHeadNotDoneByItsDeadlineEndsTheConnection) {
  WebServerBounds bounds;
  bounds.requestHead = milliseconds(500);
  Served web(bounds);
  // A header line now and then never completes the head.
  LoopbackClient slow;
  ASSERT_TRUE(slow.Connect(web.port));
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: " + web.Host() + "\r\n"));
  int lines = 0;
  EXPECT_TRUE(WaitUntil(milliseconds(5000), [&] {
    slow.Send("X-Drip-" + std::to_string(++lines) + ": 1\r\n");
    return slow.PeerClosed();
  }));
  EXPECT_EQ(slow.Received(), "");
  // Meanwhile, and after, the holder is served.
  EXPECT_EQ(web.StatusOf(web.Get("/", web.Host())), "HTTP/1.1 200 OK");
}

TEST(WebServer, ConnectionsWithoutTheTokenFromOneAddressAreBounded) {
  WebServerBounds bounds;
  bounds.maxUnauthenticatedPerAddress = 4;
  // Every connection counts at once.
  bounds.unauthenticatedGrace = milliseconds(0);
  Served web(bounds);
  std::vector<std::unique_ptr<LoopbackClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.emplace_back(new LoopbackClient);
    ASSERT_TRUE(silent.back()->Connect(web.port));
  }
  // One that has shown the token no longer counts.
  LoopbackClient holder;
  ASSERT_TRUE(holder.Connect(web.port));
  ASSERT_TRUE(holder.Send(web.Get("/app.js", web.Host())));
  ASSERT_TRUE(WaitUntil(milliseconds(5000), [&] {
    return holder.Received().find("HTTP/1.1 200 OK") != std::string::npos;
  }));
  // The holder of the token, from the same address, past the bound: the
  // oldest of those without it makes room.
  EXPECT_EQ(web.StatusOf(web.Get("/", web.Host())), "HTTP/1.1 200 OK");
  EXPECT_TRUE(WaitUntil(milliseconds(5000), [&] { return silent[0]->PeerClosed(); }));
  for (size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->PeerClosed()) << i;
  EXPECT_FALSE(holder.PeerClosed());
}

TEST(WebServer, TabsStreamsHaveRandomIdsAndEndWithTheServer) {
  std::unique_ptr<Served> web(new Served);
  LoopbackClient first, second;
  std::vector<std::string> ids;
  for (LoopbackClient* tab : {&first, &second}) {
    ASSERT_TRUE(tab->Connect(web->port));
    ASSERT_TRUE(tab->Send(web->Get("/events", web->Host())));
    std::string id;
    ASSERT_TRUE(WaitUntil(milliseconds(5000), [&] {
      const std::string& got = tab->Received();
      const std::string before = "\"stream\":\"";
      const size_t at = got.find(before);
      const size_t end = at == std::string::npos ? at : got.find('"', at + before.size());
      if (end == std::string::npos) return false;
      id = got.substr(at + before.size(), end - at - before.size());
      return true;
    })) << tab->Received();
    EXPECT_EQ(tab->Received().compare(0, 15, "HTTP/1.1 200 OK"), 0) << tab->Received();
    EXPECT_NE(tab->Received().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(id.size(), 2 * TokenBytes) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.push_back(id);
  }
  EXPECT_NE(ids[0], ids[1]);
  web.reset();
  for (LoopbackClient* tab : {&first, &second}) {
    EXPECT_TRUE(WaitUntil(milliseconds(5000), [&] { return tab->PeerClosed(); }));
    EXPECT_NE(tab->Received().find("event: bye"), std::string::npos) << tab->Received();
  }
}

TEST(WebServer, ABurstOfNewConnectionsIsNoCrowd) {
  WebServerBounds bounds;
  bounds.maxUnauthenticatedPerAddress = 4;
  bounds.unauthenticatedGrace = milliseconds(60000);
  Served web(bounds);
  // Past the bound, but none has had its grace yet: none is closed.
  std::vector<std::unique_ptr<LoopbackClient>> fresh;
  for (int i = 0; i < 8; ++i) {
    fresh.emplace_back(new LoopbackClient);
    ASSERT_TRUE(fresh.back()->Connect(web.port));
  }
  EXPECT_EQ(web.StatusOf(web.Get("/", web.Host())), "HTTP/1.1 200 OK");
  for (size_t i = 0; i < fresh.size(); ++i) {
    ASSERT_TRUE(fresh[i]->Send(web.Get("/app.js", web.Host())));
    EXPECT_TRUE(WaitUntil(milliseconds(5000), [&] {
      return fresh[i]->Received().find("HTTP/1.1 200 OK") != std::string::npos;
    })) << i;
  }
}

// What a gzip stream's bytes inflate to so far; "?" on a fault.
std::string Inflated(const std::string& bytes) {
  z_stream z = {};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "?";
  std::string out(64 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int code = inflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return code == Z_OK || code == Z_BUF_ERROR ? out : "?";
}

TEST(WebServer, ATabThatTakesGzipGetsItsStreamCompressedEventByEvent) {
  WebServerBounds bounds;
  bounds.keepAlive = milliseconds(100);
  Served web(bounds);
  struct Case {
    std::string acceptEncoding;
    bool gzip;
  } const cases[] = {
      {"gzip, deflate, br", true},
      {"deflate, GZIP;q=0.5", true},
      {"gzip;q=0, deflate", false},
      {"identity", false},
      {"", false},
  };
  for (const Case& c : cases) {
    LoopbackClient tab;
    ASSERT_TRUE(tab.Connect(web.port));
    ASSERT_TRUE(tab.Send(web.Get("/events", web.Host(),
                                 c.acceptEncoding.empty()
                                     ? std::string()
                                     : "Accept-Encoding: " + c.acceptEncoding + "\r\n")));
    // Every event is whole in the bytes sent so far, the keep-alive too.
    const auto text = [&] {
      const std::string& got = tab.Received();
      const size_t body = got.find("\r\n\r\n");
      if (body == std::string::npos) return std::string();
      return c.gzip ? Inflated(got.substr(body + 4)) : got.substr(body + 4);
    };
    EXPECT_TRUE(WaitUntil(milliseconds(5000),
                          [&] {
                            return text().find("\"stream\":") != std::string::npos &&
                                   text().find(": keep-alive\n\n") != std::string::npos;
                          }))
        << c.acceptEncoding << ": " << text();
    EXPECT_EQ(text().compare(0, 25, "retry: 2000\nevent: hello\n"), 0) << text();
    EXPECT_EQ(tab.Received().find("Content-Encoding: gzip\r\n") != std::string::npos, c.gzip)
        << c.acceptEncoding;
  }
}

}  // namespace

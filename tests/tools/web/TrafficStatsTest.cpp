#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "TrafficStats.h"

namespace {

typedef TrafficStats T;

std::string Access(const std::string& client, const std::string& request, int status) {
  return client + " - frank [10/Oct/2000:13:55:36 -0700] \"" + request + "\" " +
         std::to_string(status) + " 2326";
}

TEST(TrafficStats, RecognisesAccessAndErrorFormats) {
  struct Case {
    const char* title;
    std::string line;
    T::Category category;
    std::string path;
    std::string client;
  } const cases[] = {
      {"common", Access("127.0.0.1", "GET /apache_pb.gif HTTP/1.0", 200), T::Status2xx,
       "/apache_pb.gif", "127.0.0.1"},
      {"combined",
       Access("192.0.2.7", "POST /login?next=/a HTTP/1.1", 302) +
           " \"http://example.org/\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"",
       T::Status3xx, "/login", "192.0.2.7"},
      {"nginx default, dash size",
       "2001:db8::1 - - [31/Jan/2024:12:00:00 +0000] \"GET /x HTTP/2.0\" 404 - \"-\" \"curl/8\"",
       T::Status4xx, "/x", "2001:db8::1"},
      {"escaped quote in the request", Access("10.0.0.1", "GET /a\\\"b HTTP/1.1", 503),
       T::Status5xx, "/a\\\"b", "10.0.0.1"},
      {"garbage request of a 400", Access("10.0.0.2", "\\x16\\x03\\x01", 400), T::Status4xx, "",
       "10.0.0.2"},
      {"1xx", Access("10.0.0.3", "GET /ws HTTP/1.1", 101), T::Status1xx, "/ws", "10.0.0.3"},
      {"a status of two digits is no access line", Access("10.0.0.4", "GET / HTTP/1.1", 99) + "x",
       T::Plain, "", ""},
      {"cut before the status", "10.0.0.5 - - [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 2",
       T::Plain, "", ""},
      {"apache 2.4 error",
       "[Wed Oct 11 14:32:52.123456 2000] [core:error] [pid 35708:tid 4328636416] [client "
       "1.2.3.4:80] AH00037: Symbolic link not allowed",
       T::Error, "", ""},
      {"apache 2.2 error", "[Wed Oct 11 14:32:52 2000] [warn] [client 127.0.0.1] client denied",
       T::Warn, "", ""},
      {"apache trace level", "[Wed Oct 11 14:32:52.1 2000] [http2:trace4] [pid 1] stream", T::Debug,
       "", ""},
      {"nginx error", "2024/01/31 12:00:00 [crit] 41#41: *7 open() failed", T::Crit, "", ""},
      {"nginx notice", "2024/01/31 12:00:00 [notice] 1#1: signal process started", T::Notice, "",
       ""},
      {"unknown level", "2024/01/31 12:00:00 [loud] 41#41: nothing", T::Plain, "", ""},
      {"plain text", "Starting server on port 8080", T::Plain, "", ""},
      {"empty", "", T::Plain, "", ""},
      {"a bracket alone", "[", T::Plain, "", ""},
      {"a client alone", "127.0.0.1 ", T::Plain, "", ""},
  };
  for (const Case& c : cases) {
    const T::Parsed parsed = T::Classify(c.line.data(), c.line.size());
    EXPECT_EQ(parsed.category, c.category) << c.title;
    EXPECT_EQ(std::string(parsed.path ? parsed.path : "", parsed.pathSize), c.path) << c.title;
    EXPECT_EQ(std::string(parsed.client ? parsed.client : "", parsed.clientSize), c.client)
        << c.title;
  }
}

TEST(TrafficStats, CountsEveryLineOnceInItsSecondWhateverTheFrames) {
  // Thirty requests in one second, three of them failures, sent in frames
  // that cut lines anywhere; then a quiet second and two more.
  std::string text;
  for (int i = 0; i < 30; ++i)
    text +=
        Access("192.0.2." + std::to_string(i % 3), "GET /p" + std::to_string(i % 4) + " HTTP/1.1",
               i % 10 == 9 ? 500 : (i % 2 ? 304 : 200)) +
        "\n";
  TrafficStats stats;
  for (size_t at = 0; at < text.size(); at += 37) stats.Add(text.substr(at, 37));
  stats.Tick();
  stats.Tick();
  stats.Add(Access("192.0.2.9", "GET /p0 HTTP/1.1", 404) + "\n" +
            Access("192.0.2.9", "GET /p0 HTTP/1.1", 200));
  stats.Tick();
  // The second line has no end yet: it is not counted.
  EXPECT_EQ(stats.Json(3, 1000),
            "{\"feed\":3,\"kind\":\"access\",\"at\":1000,\"seconds\":3,\"series\":{"
            "\"2xx\":[15,0,0],\"3xx\":[12,0,0],\"4xx\":[0,0,1],\"5xx\":[3,0,0]},"
            "\"totals\":{\"2xx\":15,\"3xx\":12,\"4xx\":1,\"5xx\":3},"
            "\"paths\":[[\"/p0\",9],[\"/p1\",8],[\"/p2\",7],[\"/p3\",7]],"
            "\"clients\":[[\"192.0.2.0\",10],[\"192.0.2.1\",10],[\"192.0.2.2\",10],"
            "[\"192.0.2.9\",1]]}");
  stats.EndLine();
  stats.Tick();
  EXPECT_NE(stats.Json(3, 1001).find("\"2xx\":[15,0,0,1]"), std::string::npos);
}

TEST(TrafficStats, FoldsByTheFilesKind) {
  struct Case {
    const char* title;
    std::string text;
    std::string series;
  } const cases[] = {
      {"error log by level, the rest other",
       "[Wed Oct 11 14:32:52 2000] [error] a\n2024/01/31 12:00:00 [error] 1#1: b\n"
       "2024/01/31 12:00:00 [warn] 1#1: c\n  continued\n",
       "\"series\":{\"error\":[2],\"warn\":[1],\"other\":[1]},\"totals\":{\"error\":2,\"warn\":1,"
       "\"other\":1}}"},
      {"anything else is lines", "one\ntwo\n\n",
       "\"series\":{\"lines\":[3]},\"totals\":{\"lines\":3}}"},
      {"an access log's odd lines are other",
       "starting\n" + Access("1.1.1.1", "GET / HTTP/1.1", 200) + "\n",
       "\"series\":{\"2xx\":[1],\"other\":[1]},"},
  };
  for (const Case& c : cases) {
    TrafficStats stats;
    stats.Add(c.text);
    stats.Tick();
    EXPECT_NE(stats.Json(1, 0).find(c.series), std::string::npos)
        << c.title << ": " << stats.Json(1, 0);
  }
}

// The top list a brute-force count of the lines in the window gives.
std::string ExpectedTop(const std::vector<std::pair<size_t, std::string>>& asked,
                        size_t firstSlice) {
  std::map<std::string, uint32_t> counts;
  for (const auto& entry : asked)
    if (entry.first / TrafficSliceSeconds >= firstSlice) ++counts[entry.second];
  std::vector<std::pair<std::string, uint32_t>> all(counts.begin(), counts.end());
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = "[";
  for (size_t i = 0; i < std::min(all.size(), TrafficTopEntries); ++i)
    out += (i ? ",[\"" : "[\"") + all[i].first + "\"," + std::to_string(all[i].second) + "]";
  return out + "]";
}

TEST(TrafficStats, TopListsEqualACountOfTheWindowsLines) {
  // Requests over more than the window, drawn unevenly, so that ties and
  // keys that climb from the ended slices into the current one are common;
  // in the second case the window holds far more clients than a top list
  // looks at, each slice fewer than its bound.
  struct Case {
    unsigned paths, clients, mostLinesASecond;
  } const cases[] = {{40, 30, 6}, {12, 2000, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.clients) + " clients");
    ASSERT_LT(c.mostLinesASecond * TrafficSliceSeconds, MaxTrafficKeysPerSlice);
    TrafficStats stats;
    std::vector<std::pair<size_t, std::string>> paths, clients;
    uint64_t random = 12345;
    const auto draw = [&](unsigned bound) {
      random = random * 6364136223846793005ull + 1442695040888963407ull;
      const uint64_t r = (random >> 20) % (uint64_t{bound} * bound);
      return bound - 1 - static_cast<unsigned>(std::sqrt(static_cast<double>(r)));
    };
    const size_t seconds = TrafficWindowSeconds + 3 * TrafficSliceSeconds + 4;
    for (size_t second = 0; second < seconds; ++second) {
      std::string text;
      const unsigned lines = draw(c.mostLinesASecond);
      for (unsigned i = 0; i < lines; ++i) {
        const std::string path = "/p" + std::to_string(draw(c.paths));
        const std::string client = "198.51." + std::to_string(draw(c.clients));
        text += Access(client, "GET " + path + "?q=1 HTTP/1.1", 200) + "\n";
        paths.emplace_back(second, path);
        clients.emplace_back(second, client);
      }
      stats.Add(text);
      if (second % 7 == 3 || second + 1 == seconds) {
        // The current slice and the thirty ended before it.
        const size_t current = second / TrafficSliceSeconds;
        const size_t first = current < 30 ? 0 : current - 30;
        const std::string json = stats.Json(1, 0);
        EXPECT_NE(json.find("\"paths\":" + ExpectedTop(paths, first) + ","), std::string::npos)
            << "second " << second << ": " << json.substr(json.find("\"paths\""));
        EXPECT_NE(json.find("\"clients\":" + ExpectedTop(clients, first) + "}"), std::string::npos)
            << "second " << second << ": " << json.substr(json.find("\"clients\""));
      }
      stats.Tick();
    }
  }
}

TEST(TrafficStats, KeepsItsWindowAndItsBounds) {
  TrafficStats stats;
  stats.Add(Access("10.0.0.1", "GET /old HTTP/1.1", 200) + "\n");
  // Far more than the window: the ring holds the window's seconds only, and
  // the old path has left the top list.
  stats.Tick(TrafficWindowSeconds + TrafficSliceSeconds);
  for (size_t i = 0; i < TrafficWindowSeconds; ++i) stats.Tick();
  // A path past the key bound is cut at a character, never in one.
  const std::string cut = "/" + std::string(MaxTrafficKeyBytes - 2, 'a');
  std::string flood = Access("10.0.0.2", "GET " + cut + "\xC3\xA9 x", 200) + "\n";
  for (size_t i = 0; i < MaxTrafficKeysPerSlice + 100; ++i)
    flood += Access("10.0.0.2", "GET /u" + std::to_string(i) + " HTTP/1.1", 200) + "\n";
  stats.Add(flood);
  // The start of an endless line is kept to its bound, and it counts once.
  stats.Add(std::string(3 * MaxClassifiedBytes, 'z'));
  stats.Add(std::string(MaxClassifiedBytes, 'z') + "\n");
  stats.Tick();
  const std::string json = stats.Json(1, 0);
  EXPECT_NE(json.find("\"seconds\":300,"), std::string::npos);
  EXPECT_EQ(json.find("/old"), std::string::npos);
  EXPECT_NE(json.find("\"paths\":[[\"" + cut + "\",1],"), std::string::npos);
  EXPECT_NE(json.find("\"totals\":{\"2xx\":" + std::to_string(MaxTrafficKeysPerSlice + 101) +
                      ",\"other\":1}"),
            std::string::npos)
      << json.substr(json.find("totals"), 80);
  // Every line is counted though the slice keeps no more keys.
  EXPECT_NE(json.find("\"clients\":[[\"10.0.0.2\"," + std::to_string(MaxTrafficKeysPerSlice + 101) +
                      "]]"),
            std::string::npos);
}

}  // namespace

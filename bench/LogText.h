// Web-server access log text for benchmarks: combined log format lines with
// varying clients, paths, status codes, sizes and user agents. The same seed
// always gives the same text, so runs compare like with like.
#ifndef BENCH_LOGTEXT_H
#define BENCH_LOGTEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

// A small fixed-sequence generator (xorshift64*): the text must not depend on
// the standard library's distributions, which differ between implementations.
class LogRandom {
 public:
  explicit LogRandom(uint64_t seed) : state(seed ? seed : 0x9E3779B97F4A7C15ull) {}

  uint64_t Next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
  }
  // A number in [0, bound).
  unsigned Below(unsigned bound) { return static_cast<unsigned>((Next() >> 32) % bound); }

 private:
  uint64_t state;
};

template <size_t N>
const char* Pick(LogRandom& random, const char* const (&choices)[N]) {
  return choices[random.Below(N)];
}

// Exactly `bytes` bytes of log lines; the last line is cut where the size ends.
inline std::string LogText(size_t bytes, uint64_t seed = 1) {
  static const char* const methods[] = {"GET", "GET", "GET", "GET", "GET", "POST", "HEAD"};
  static const char* const paths[] = {
      "/",
      "/index.html",
      "/css/site.css",
      "/js/app.js",
      "/images/logo.png",
      "/favicon.ico",
      "/blog/",
      "/blog/archive/",
      "/products/",
      "/products/item",
      "/search",
      "/api/v1/orders",
      "/api/v1/users",
      "/robots.txt",
      "/feed.xml",
      "/downloads/manual.pdf",
  };
  static const char* const statuses[] = {"200", "200", "200", "200", "200", "200", "200",
                                         "304", "304", "301", "302", "404", "403", "500"};
  static const char* const referers[] = {
      "-",
      "-",
      "http://www.example.com/",
      "http://www.example.com/blog/",
      "http://search.example.net/results?q=log+viewer",
      "http://news.example.org/article/1234",
  };
  static const char* const agents[] = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0",
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/120.0.0.0 Safari/537.36",
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
      "Gecko) Version/17.1 Safari/605.1.15",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
      "like Gecko) Version/17.1 Mobile/15E148 Safari/604.1",
      "Mozilla/5.0 (compatible; ExampleBot/2.1; +http://www.example.com/bot.html)",
      "curl/7.88.1",
      "Wget/1.21.3",
  };
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

  LogRandom random(seed);
  std::string text;
  text.reserve(bytes + 512);
  // Seconds into the day; lines are a few seconds apart and roll over the days of one month.
  unsigned clock = 8 * 3600;
  unsigned day = 1;
  const char* month = months[random.Below(12)];
  char line[768];
  while (text.size() < bytes) {
    clock += random.Below(4);
    if (clock >= 86400) {
      clock -= 86400;
      day = day % 28 + 1;
    }
    const char* path = Pick(random, paths);
    char query[32] = "";
    if (random.Below(4) == 0) std::snprintf(query, sizeof query, "?id=%u", random.Below(100000));
    const char* status = Pick(random, statuses);
    unsigned size = status[0] == '3' ? 0 : 200 + random.Below(60000);
    int n = std::snprintf(
        line, sizeof line,
        "%u.%u.%u.%u - %s [%02u/%s/2023:%02u:%02u:%02u +0000] \"%s %s%s HTTP/1.1\" %s %u \"%s\" "
        "\"%s\"\n",
        1 + random.Below(223), random.Below(256), random.Below(256), 1 + random.Below(254),
        random.Below(10) == 0 ? "alice" : "-", day, month, clock / 3600, clock / 60 % 60,
        clock % 60, Pick(random, methods), path, query, status, size, Pick(random, referers),
        Pick(random, agents));
    text.append(line, static_cast<size_t>(n));
  }
  text.resize(bytes);
  return text;
}

// What the feed benchmark's writer appends (FeedLoad.cpp): whole log lines,
// each ending in a 16-digit microsecond stamp that changes once a write,
// linesPerStamp lines apart, 10 ms later each time.
inline std::string StampedLogText(size_t bytes, size_t linesPerStamp) {
  const std::string lines = LogText(bytes);
  std::string text;
  text.reserve(bytes + bytes / 8);
  uint64_t stamp = 1000000000000ull;
  size_t count = 0;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, " %016llu", static_cast<unsigned long long>(stamp));
  for (size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos;
       start = end + 1) {
    text.append(lines, start, end - start);
    text += suffix;
    text += '\n';
    if (++count % linesPerStamp == 0) {
      stamp += 10000;
      std::snprintf(suffix, sizeof suffix, " %016llu", static_cast<unsigned long long>(stamp));
    }
  }
  return text;
}

}  // namespace bench

#endif  // BENCH_LOGTEXT_H

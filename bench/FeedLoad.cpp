// Load for the end-to-end benchmark (run-feed.sh): N clients follow one log
// file while a writer appends stamped web-log lines to it at a set rate.
//
//   velstra_feedload feed --port P --file PATH --clients N --rate MB/s --seconds T
//                         --pid PID [--start NAME] [--plain] [--tree] [--idle]
//                         [--threads K] [--append-mb X] [--stall M]
//                         [--drain-seconds S] [--web TOKEN [--gzip]]
//
// Clients speak the log feed (frames, login from FEED_USER, FEED_PASSWORD and
// FEED_KEY in the environment, then start NAME), or with --plain read the
// raw text of a per-client tail on the port. The writer appends whole lines,
// each ending in its write time (monotonic microseconds); every client checks
// that it got every appended byte, in order (CRC-32 of the text with the
// feed's CR LF turned back into LF), and records the delay of every line.
// CPU and memory are read from /proc for PID, or with --tree for PID and
// all its descendants. --idle logs the clients in without starting a feed
// and measures T seconds of nothing to send.
//
// --web TOKEN: the clients are tabs of the velstra-web on the port, each
// with a connection of its own: the event stream, then a watch of NAME; the
// text of its "lines" events is what it checks and counts. --gzip: the
// tabs take the stream compressed, as a browser does.
//
// --append-mb X: the writer appends X MB (10^6 bytes) at the rate instead of
// writing for T seconds. --stall M: M of the N clients stop reading (keep
// their connection, call no recv) before the writer's first line and read
// again once it has stopped; they too must get every byte, and the delays
// are those of the clients that kept reading. --drain-seconds S: how long
// delivery may take once the writer has stopped (default 90).
//
// Prints one line of key=value results; exits 0 when every client got every
// byte. Among them: baseline_kib, the resident memory after every login and
// before the first line; peak_kib, the peak (VmHWM) at the end; drain_ms,
// from the writer's stop until every client had every byte, and
// drain_reading_ms until every client that kept reading had (-1: not within
// S). Every wait is bounded; traffic is loopback only.
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Blowfish.h"
#include "FWException.h"
#include "FrameCodec.h"
#include "LoadCommon.h"
#include "LogText.h"

namespace {

using bench::Environment;
using bench::Fail;
using bench::Now;

// How long the clients may take to connect and log in, all together.
constexpr double LoginSeconds = 120;
// After the last login: every session has had its first check (which finds
// the empty file) before the writer starts; ticks come once a second.
constexpr double SettleSeconds = 2.5;
// Once the writer stops, how long delivery may take to complete, unless
// --drain-seconds says otherwise.
constexpr double DrainSeconds = 90;
// How long the client threads may take to stop reading from the stalled
// clients, and the writer waits for them, before it starts.
constexpr double StallSeconds = 5;
// The writer appends in steps of this length.
constexpr double WriteStepSeconds = 0.01;
// Delays are counted in buckets of a millisecond up to this; longer ones
// land in the last.
constexpr size_t DelayBuckets = 300000;
// The most bytes one wake-up of a client thread reads from one socket.
constexpr size_t ReceiveChunk = 256 * 1024;
// A stamp: microseconds, zero-padded to this many digits.
constexpr int StampDigits = 16;
// Client threads at most; by default the machine's processors but two, so
// the clients keep up with what they check without starving the daemon.
constexpr int MaxThreads = 16;
// How long a poll of the client threads waits before looking at the stop flag.
constexpr int PollMilliseconds = 50;
// Ready sockets one poll reports at most; the rest come with the next.
constexpr int EventsPerPoll = 64;
// The writer cycles through this much generated log text, line by line.
constexpr size_t LinePoolBytes = 4 << 20;

uint64_t NowMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

// One client connection and what it has received.
struct Client {
  int fd = -1;
  Blowfish cipher;
  std::string bytes;    // frame bytes not yet decoded
  std::string partial;  // the end of the last incomplete line, enough for its stamp
  int replies = 0;      // messages so far before the data
  int expected = 4;     // the greeting, then the replies to user, pass and start
  bool pendingCR = false;
  bool stalls = false;  // one of the clients that stop reading while the writer writes
  std::atomic<bool> failed{false};
  std::string failure;  // set before failed
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> delivered{0};
  uLong crc = crc32(0, Z_NULL, 0);
  // A tab's gzip stream, once its answer's head has passed.
  std::unique_ptr<z_stream> inflater;
  ~Client() {
    if (inflater) inflateEnd(inflater.get());
  }
};

// Appends what the tab's gzip stream gives for the bytes; false on a fault.
bool Inflate(Client& client, const char* data, size_t size, std::string& out) {
  if (!client.inflater) {
    client.inflater.reset(new z_stream{});
    if (inflateInit2(client.inflater.get(), 16 + MAX_WBITS) != Z_OK) return false;
  }
  z_stream& z = *client.inflater;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  char buffer[64 * 1024];
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int code = inflate(&z, Z_NO_FLUSH);
    if (code != Z_OK && code != Z_BUF_ERROR) return false;
    out.append(buffer, sizeof buffer - z.avail_out);
    if (code == Z_BUF_ERROR && z.avail_out != 0) break;
  }
  return true;
}

struct Options {
  int port = 0;
  std::string file;
  std::string start = "feed.log";
  int clients = 1;
  double rate = 1;  // MB/s, 10^6 bytes
  double seconds = 3;
  int pid = 0;
  bool plain = false;
  bool tree = false;
  bool idle = false;
  int threads = 0;      // client threads; 0 chooses
  double appendMB = 0;  // what the writer appends; 0: for `seconds`
  int stall = 0;        // clients that stop reading while the writer writes
  double drainSeconds = DrainSeconds;
  std::string web;  // velstra-web's access token: tabs instead of feed clients
  bool gzip = false;
};

// The processes measured: the one pid, or it and every descendant.
std::vector<int> Processes(int root, bool tree) {
  std::vector<int> result{root};
  if (!tree) return result;
  std::map<int, std::vector<int>> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return result;
  while (dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    children[parent].push_back(pid);
  }
  closedir(proc);
  for (size_t i = 0; i < result.size(); ++i)
    for (int child : children[result[i]]) result.push_back(child);
  return result;
}

struct Usage {
  double user = 0, system = 0;
  long rssKiB = 0, peakKiB = 0, pssKiB = 0;
  size_t processes = 0;
};

long StatusField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
  return 0;
}

Usage Measure(const std::vector<int>& processes) {
  Usage usage;
  for (int pid : processes) {
    const bench::Cpu cpu = bench::CpuOf(pid);
    if (!cpu.found) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    usage.user += cpu.user;
    usage.system += cpu.system;
    usage.rssKiB += StatusField(base + "/status", "VmRSS:");
    usage.peakKiB += StatusField(base + "/status", "VmHWM:");
    usage.pssKiB += StatusField(base + "/smaps_rollup", "Pss:");
    ++usage.processes;
  }
  return usage;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket: " + std::string(std::strerror(errno)));
  const sockaddr_in a = bench::Loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    Fail("connect: " + std::string(std::strerror(errno)));
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) Fail("send: " + std::string(std::strerror(errno)));
    sent += static_cast<size_t>(n);
  }
}

// The text of a "lines" event's JSON ("text":"..."), unescaped into text;
// false when the event has none.
bool EventText(std::string_view event, std::string& text) {
  const std::string_view key = "\"text\":\"";
  const size_t at = event.find(key);
  if (at == std::string_view::npos) return false;
  for (size_t i = at + key.size(); i < event.size(); ++i) {
    const char c = event[i];
    if (c == '"') return true;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i >= event.size()) return false;
    switch (event[i]) {
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case 'u':
        // The gateway writes only control bytes this way.
        if (i + 4 >= event.size()) return false;
        text += static_cast<char>(
            std::strtoul(std::string(event.substr(i + 1, 4)).c_str(), nullptr, 16));
        i += 4;
        break;
      default:
        text += event[i];
    }
  }
  return false;
}

// A tab of velstra-web: its stream is asked for, its id read from the
// first event, and the file watched; what came after the id waits in bytes.
void OpenTab(Client& client, int port, const std::string& token, const std::string& target,
             bool gzip) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: velstra_web_" +
                           std::to_string(port) + "=" + token + "\r\n";
  SendAll(client.fd,
          "GET /events HTTP/1.1\r\n" + host + (gzip ? "Accept-Encoding: gzip\r\n\r\n" : "\r\n"));
  const std::string before = "\"stream\":\"";
  std::string got, head;
  size_t at = std::string::npos, end = std::string::npos;
  char buffer[4096];
  while ((at = client.bytes.find(before)) == std::string::npos ||
         (end = client.bytes.find('"', at + before.size())) == std::string::npos) {
    const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
    if (n <= 0) Fail("velstra-web gave no stream: " + head.substr(0, head.find('\r')));
    const size_t headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      head.append(buffer, static_cast<size_t>(n));
      const size_t ends = head.find("\r\n\r\n");
      if (ends == std::string::npos) continue;
      got = head.substr(ends + 4);
      head.erase(ends + 4);
      if (gzip && head.find("Content-Encoding: gzip") == std::string::npos)
        Fail("velstra-web sent no gzip");
    } else {
      got.assign(buffer, static_cast<size_t>(n));
    }
    if (!gzip)
      client.bytes += got;
    else if (!Inflate(client, got.data(), got.size(), client.bytes))
      Fail("velstra-web's gzip does not inflate");
  }
  const std::string id = client.bytes.substr(at + before.size(), end - at - before.size());

  const std::string body = "stream=" + id + "&target=" + target;
  const int watch = Connect(port);
  SendAll(watch, "POST /api/watch HTTP/1.1\r\n" + host +
                     "Origin: http://127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string answer;
  for (ssize_t n; (n = recv(watch, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(n));
  close(watch);
  if (answer.compare(0, 15, "HTTP/1.1 200 OK") != 0)
    Fail("velstra-web did not watch " + target + ": " + answer.substr(0, answer.find('\r')));
}

// The client threads: each serves its share of the connections.
class Receivers {
 public:
  Receivers(std::vector<std::unique_ptr<Client>>& clients, bool plain, bool web, int threads)
      : clients(clients),
        plain(plain),
        web(web),
        delays(threads, std::vector<uint64_t>(DelayBuckets)) {
    for (int t = 0; t < threads; ++t) workers.emplace_back([this, t, threads] { Run(t, threads); });
  }
  ~Receivers() { Stop(); }

  void Stop() {
    stop = true;
    for (std::thread& worker : workers)
      if (worker.joinable()) worker.join();
  }

  // The stalled clients stop reading (on) or read again (off). Stopping
  // returns once every thread has let go of them.
  void Stall(bool on) {
    stalling = on;
    if (!on) return;
    const double deadline = Now() + StallSeconds;
    while (threadsStalled.load() < static_cast<int>(workers.size()))
      if (Now() > deadline)
        Fail("the client threads did not stop reading in time");
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Delay quantile in milliseconds over every line of every client.
  double Quantile(double q) const {
    std::vector<uint64_t> total(DelayBuckets);
    uint64_t count = 0;
    for (const auto& h : delays)
      for (size_t i = 0; i < DelayBuckets; ++i) {
        total[i] += h[i];
        count += h[i];
      }
    if (count == 0) return -1;
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < DelayBuckets; ++i) {
      seen += total[i];
      if (seen > rank) return static_cast<double>(i);
    }
    return static_cast<double>(DelayBuckets - 1);
  }

 private:
  void Run(int index, int threads) {
    const int poller = epoll_create1(0);
    if (poller < 0) Fail("epoll_create1");
    std::vector<Client*> mine;
    for (size_t i = static_cast<size_t>(index); i < clients.size();
         i += static_cast<size_t>(threads))
      mine.push_back(clients[i].get());
    auto watch = [poller](Client* client) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = client;
      if (epoll_ctl(poller, EPOLL_CTL_ADD, client->fd, &event) != 0) Fail("epoll_ctl");
    };
    for (Client* client : mine) watch(client);
    std::vector<char> buffer(ReceiveChunk);
    std::string inflated;
    std::vector<uint64_t>& histogram = delays[static_cast<size_t>(index)];
    LastFrame last;
    epoll_event events[EventsPerPoll];
    bool stalled = false;
    while (!stop) {
      // A stalled client is left out of the poll, so its bytes wait in the
      // socket and then in the daemon.
      if (stalling != stalled) {
        stalled = !stalled;
        for (Client* client : mine)
          if (client->stalls && !client->failed) {
            if (stalled)
              epoll_ctl(poller, EPOLL_CTL_DEL, client->fd, nullptr);
            else
              watch(client);
          }
        threadsStalled += stalled ? 1 : -1;
      }
      const int n = epoll_wait(poller, events, EventsPerPoll, PollMilliseconds);
      for (int e = 0; e < n; ++e) {
        Client& client = *static_cast<Client*>(events[e].data.ptr);
        const ssize_t got = recv(client.fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          client.failure = got == 0 ? "closed by the peer" : std::strerror(errno);
          client.failed = true;
          epoll_ctl(poller, EPOLL_CTL_DEL, client.fd, nullptr);
          continue;
        }
        if (plain)
          Data(client, buffer.data(), static_cast<size_t>(got), histogram);
        else if (web && client.inflater) {
          inflated.clear();
          if (!Inflate(client, buffer.data(), static_cast<size_t>(got), inflated)) {
            client.failure = "the gzip stream does not inflate";
            client.failed = true;
            epoll_ctl(poller, EPOLL_CTL_DEL, client.fd, nullptr);
            continue;
          }
          Events(client, inflated.data(), inflated.size(), histogram, last);
        } else if (web)
          Events(client, buffer.data(), static_cast<size_t>(got), histogram, last);
        else
          Frames(client, buffer.data(), static_cast<size_t>(got), histogram, last);
      }
    }
    close(poller);
  }

  // The last data frame a thread decoded. Clients of one file get the
  // same frames, and the same bytes under the same key are the same text,
  // so a thread decodes each frame once; every client still checks and
  // counts the text itself.
  struct LastFrame {
    std::string frame;
    bool pendingCR = false;  // before the frame
    std::string text;        // with CR LF back to LF
    bool endsInCR = false;   // after it
  };

  void Frames(Client& client, const char* data, size_t size, std::vector<uint64_t>& histogram,
              LastFrame& last) {
    client.bytes.append(data, size);
    size_t at = 0;
    std::string text;
    try {
      TakeFrames(client, at, text, histogram, last);
    } catch (const FWException& e) {
      client.failure = "bad frame: " + e.GetText();
      client.failed = true;
    }
    client.bytes.erase(0, at);
  }

  // The events of a tab. Tabs of one file get the same events, so a thread
  // decodes each once, as it does frames.
  void Events(Client& client, const char* data, size_t size, std::vector<uint64_t>& histogram,
              LastFrame& last) {
    client.bytes.append(data, size);
    size_t at = 0;
    for (size_t end; (end = client.bytes.find("\n\n", at)) != std::string::npos; at = end + 2) {
      const std::string_view event = std::string_view(client.bytes).substr(at, end + 2 - at);
      if (event.compare(0, 13, "event: lines\n") != 0) continue;
      if (last.frame != event) {
        last.frame.assign(event.data(), event.size());
        last.text.clear();
        if (!EventText(event, last.text)) {
          client.failure = "a lines event without its text";
          client.failed = true;
        }
      }
      Data(client, last.text.data(), last.text.size(), histogram);
    }
    client.bytes.erase(0, at);
  }

  void TakeFrames(Client& client, size_t& at, std::string& text, std::vector<uint64_t>& histogram,
                  LastFrame& last) {
    for (;;) {
      const std::string_view rest = std::string_view(client.bytes).substr(at);
      const size_t whole = FrameCodec::FrameSize(rest, FrameCodec::MaxDataFrameBody);
      if (whole == 0 || rest.size() < whole) break;
      const char* start = rest.data();
      at += whole;
      const bool ready = client.replies >= client.expected;
      if (ready && last.pendingCR == client.pendingCR && last.frame.size() == whole &&
          std::memcmp(last.frame.data(), start, whole) == 0) {
        client.pendingCR = last.endsInCR;
        Data(client, last.text.data(), last.text.size(), histogram);
        continue;
      }
      text.clear();
      FrameCodec::DecodeFrame(client.cipher, rest.substr(0, whole), text, FrameCodec::MaxDataText);
      if (!ready) {
        if (client.replies > 0 && text.compare(0, 3, "+OK") != 0) {
          client.failure = "refused: " + text.substr(0, text.find('\r'));
          client.failed = true;
        }
        if (++client.replies == client.expected) client.ready = true;
        continue;
      }
      // The feed sends every LF as CR LF; the writer wrote LF.
      last.frame.assign(start, whole);
      last.pendingCR = client.pendingCR;
      last.text.clear();
      last.text.reserve(text.size());
      for (char c : text) {
        if (client.pendingCR && c != '\n') last.text += '\r';
        client.pendingCR = c == '\r';
        if (!client.pendingCR) last.text += c;
      }
      last.endsInCR = client.pendingCR;
      Data(client, last.text.data(), last.text.size(), histogram);
    }
  }

  void Data(Client& client, const char* data, size_t size, std::vector<uint64_t>& histogram) {
    if (size == 0) return;
    client.crc = crc32(client.crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    client.delivered += size;
    // A stalled client's delay is the stall.
    if (client.stalls) return;
    const uint64_t now = NowMicros();
    size_t lineStart = 0;
    for (const char* p = static_cast<const char*>(std::memchr(data, '\n', size)); p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, '\n', size - (p + 1 - data)))) {
      const size_t end = static_cast<size_t>(p - data);
      const char* stamp = data + end - StampDigits;
      if (end - lineStart < StampDigits) {
        // The line began in an earlier read.
        client.partial.append(data + lineStart, end - lineStart);
        stamp = client.partial.size() >= StampDigits
                    ? client.partial.data() + client.partial.size() - StampDigits
                    : nullptr;
      }
      if (stamp != nullptr) {
        const uint64_t written = Stamp(stamp);
        const uint64_t delay = now > written ? (now - written) / 1000 : 0;
        ++histogram[std::min<uint64_t>(delay, DelayBuckets - 1)];
      }
      client.partial.clear();
      lineStart = end + 1;
    }
    if (lineStart < size) {
      client.partial.append(data + lineStart, size - lineStart);
      if (client.partial.size() > StampDigits)
        client.partial.erase(0, client.partial.size() - StampDigits);
    }
  }

  // The writer's digits; a damaged line fails the client's CRC, not this.
  static uint64_t Stamp(const char* digits) {
    uint64_t value = 0;
    for (int i = 0; i < StampDigits; ++i)
      value = value * 10 + static_cast<uint8_t>(digits[i] - '0');
    return value;
  }

  std::vector<std::unique_ptr<Client>>& clients;
  const bool plain;
  const bool web;
  std::vector<std::vector<uint64_t>> delays;
  std::vector<std::thread> workers;
  std::atomic<bool> stop{false};
  std::atomic<bool> stalling{false};
  std::atomic<int> threadsStalled{0};  // threads that have let go of their stalled clients
};

// Whole log lines, each to carry a stamp.
std::vector<std::string> LinePool() {
  const std::string text = bench::LogText(LinePoolBytes);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

int Feed(const Options& o) {
  std::vector<std::unique_ptr<Client>> clients;
  const std::string user = o.plain ? "" : Environment("FEED_USER");
  const std::string password = o.plain ? "" : Environment("FEED_PASSWORD");
  const std::string key = o.plain ? "" : Environment("FEED_KEY");
  const double loginDeadline = Now() + LoginSeconds;
  for (int i = 0; i < o.clients; ++i) {
    auto client = std::make_unique<Client>();
    client->fd = Connect(o.port);
    if (!o.web.empty()) {
      OpenTab(*client, o.port, o.web, o.start, o.gzip);
      client->ready = true;
    } else if (!o.plain) {
      client->cipher.Init(key);
      std::string login;
      FrameCodec::AppendFrame(client->cipher, "user " + user + "\r\n", login);
      FrameCodec::AppendFrame(client->cipher, "pass " + password + "\r\n", login);
      if (!o.idle) FrameCodec::AppendFrame(client->cipher, "start " + o.start + "\r\n", login);
      SendAll(client->fd, login);
      // Without a start the login is the last reply.
      if (o.idle) client->expected = 3;
    } else {
      client->ready = true;
    }
    client->stalls = i >= o.clients - o.stall;
    clients.push_back(std::move(client));
  }
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  const int threads =
      o.threads > 0 ? o.threads : std::max(1, std::min({o.clients, MaxThreads, processors - 2}));
  Receivers receivers(clients, o.plain, !o.web.empty(), threads);

  auto all = [&](auto done) {
    return std::all_of(clients.begin(), clients.end(), [&](const auto& c) { return done(*c); });
  };
  while (!all([](const Client& c) { return c.ready.load() || c.failed; }) && Now() < loginDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!all([](const Client& c) { return c.ready.load(); })) {
    for (const auto& c : clients)
      if (c->failed) std::fprintf(stderr, "client failed: %s\n", c->failure.c_str());
    Fail("not every client logged in in time");
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(SettleSeconds));

  const std::vector<int> processes = Processes(o.pid, o.tree);
  const Usage before = Measure(processes);
  if (o.stall > 0) receivers.Stall(true);
  const double begin = Now();
  uint64_t appended = 0;
  uLong crc = crc32(0, Z_NULL, 0);
  if (!o.idle) {
    const int file = open(o.file.c_str(), O_WRONLY | O_APPEND);
    if (file < 0) Fail("open " + o.file + ": " + std::strerror(errno));
    const std::vector<std::string> pool = LinePool();
    size_t next = 0;
    std::string batch;
    char stamp[StampDigits + 3];
    // By bytes the writer goes on until it has them all, by time until T is up.
    const bool byBytes = o.appendMB > 0;
    const uint64_t target = byBytes ? static_cast<uint64_t>(o.appendMB * 1e6) : UINT64_MAX;
    for (double now = Now(); byBytes ? appended < target : now < begin + o.seconds; now = Now()) {
      const uint64_t due = std::min(target, static_cast<uint64_t>((now - begin) * o.rate * 1e6));
      batch.clear();
      std::snprintf(stamp, sizeof stamp, " %0*llu\n", StampDigits,
                    static_cast<unsigned long long>(NowMicros()));
      while (appended + batch.size() < due) {
        batch += pool[next];
        batch += stamp;
        next = (next + 1) % pool.size();
      }
      for (size_t written = 0; written < batch.size();) {
        const ssize_t n = write(file, batch.data() + written, batch.size() - written);
        if (n <= 0) Fail("write: " + std::string(std::strerror(errno)));
        written += static_cast<size_t>(n);
      }
      crc =
          crc32(crc, reinterpret_cast<const Bytef*>(batch.data()), static_cast<uInt>(batch.size()));
      appended += batch.size();
      std::this_thread::sleep_for(std::chrono::duration<double>(WriteStepSeconds));
    }
    close(file);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  }
  const double written = Now();
  receivers.Stall(false);
  const double drainDeadline = written + o.drainSeconds;
  auto has = [&](const Client& c) { return c.delivered.load() >= appended; };
  double readingDone = -1, allDone = -1;
  for (;;) {
    const double now = Now();
    if (readingDone < 0 && all([&](const Client& c) { return c.stalls || has(c); }))
      readingDone = now;
    if (all(has)) {
      allDone = now;
      break;
    }
    if (all([&](const Client& c) { return has(c) || c.failed; }) || now > drainDeadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double end = Now();
  const Usage after = Measure(processes);
  receivers.Stop();

  uint64_t least = UINT64_MAX, most = 0;
  int complete = 0;
  for (const auto& c : clients) {
    const uint64_t got = c->delivered.load();
    least = std::min(least, got);
    most = std::max(most, got);
    if (!c->failed && got == appended && c->crc == crc) ++complete;
    if (c->failed) std::fprintf(stderr, "client failed: %s\n", c->failure.c_str());
    close(c->fd);
  }
  auto sinceWritten = [written](double t) { return t < 0 ? -1.0 : (t - written) * 1000; };
  std::printf(
      "mode=%s clients=%d stalled=%d rate=%g seconds=%.2f appended=%llu delivered_min=%llu "
      "delivered_max=%llu complete=%d window=%.2f drain_ms=%.0f drain_reading_ms=%.0f user=%.2f "
      "sys=%.2f baseline_kib=%ld peak_kib=%ld pss_kib=%ld processes=%zu p50_ms=%.0f p99_ms=%.0f "
      "max_ms=%.0f\n",
      !o.web.empty() ? "web"
      : o.idle       ? (o.plain ? "tail-idle" : "velstra-idle")
                     : (o.plain ? "tail" : (o.stall > 0 ? "velstra-stalled" : "velstra")),
      o.clients, o.stall, o.rate, written - begin, static_cast<unsigned long long>(appended),
      static_cast<unsigned long long>(least), static_cast<unsigned long long>(most), complete,
      end - begin, sinceWritten(allDone), sinceWritten(readingDone), after.user - before.user,
      after.system - before.system, before.rssKiB, after.peakKiB, after.pssKiB, after.processes,
      receivers.Quantile(0.5), receivers.Quantile(0.99), receivers.Quantile(1.0));
  return complete == o.clients ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "feed") != 0) Fail("usage: velstra_feedload feed ...");
  Options o;
  bench::ParseOptions(argc, argv, 2,
                      {{"--port", &o.port},
                       {"--file", &o.file},
                       {"--start", &o.start},
                       {"--clients", &o.clients},
                       {"--rate", &o.rate},
                       {"--seconds", &o.seconds},
                       {"--pid", &o.pid},
                       {"--threads", &o.threads},
                       {"--append-mb", &o.appendMB},
                       {"--stall", &o.stall},
                       {"--drain-seconds", &o.drainSeconds},
                       {"--plain", &o.plain},
                       {"--tree", &o.tree},
                       {"--idle", &o.idle},
                       {"--web", &o.web},
                       {"--gzip", &o.gzip}});
  if (o.port <= 0 || o.pid <= 0 || o.clients <= 0 || (!o.idle && o.file.empty()))
    Fail("--port, --pid, --clients and --file are needed");
  if (o.stall < 0 || o.stall > o.clients || (o.stall > 0 && o.idle))
    Fail("--stall takes at most --clients, and no --idle");
  if (o.appendMB > 0 && (o.rate <= 0 || o.idle)) Fail("--append-mb needs a rate and no --idle");
  return Feed(o);
}

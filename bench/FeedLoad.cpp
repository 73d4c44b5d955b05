// Load for the end-to-end benchmark (run-feed.sh): N clients follow one log
// file while a writer appends stamped web-log lines to it at a set rate.
//
//   velstra_feedload feed   --port P --file PATH --clients N --rate MB/s --seconds T
//                           --pid PID [--start NAME] [--plain] [--tree] [--idle]
//                           [--threads M]
//   velstra_feedload port   prints a loopback port that was free a moment ago
//
// Clients speak the log feed (frames, login from FEED_USER, FEED_PASSWORD and
// FEED_KEY in the environment, then start NAME), or with --plain read the
// raw text of a per-client tail on the port. The writer appends whole lines,
// each ending in its write time (monotonic microseconds); every client checks
// that it got every appended byte, in order (CRC-32 of the text with the
// feed's CR LF turned back into LF), and records the delay of every line.
// CPU and peak memory are read from /proc for PID, or with --tree for PID and
// all its descendants. --idle logs the clients in without starting a feed
// and measures T seconds of nothing to send.
//
// Prints one line of key=value results; exits 0 when every client got
// every byte. Every wait is bounded; traffic is loopback only.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "LogText.h"

namespace {

// How long the clients may take to connect and log in, all together.
constexpr double LoginSeconds = 120;
// After the last login: every session has had its first check (which finds
// the empty file) before the writer starts; ticks come once a second.
constexpr double SettleSeconds = 2.5;
// Once the writer stops, how long delivery may take to complete.
constexpr double DrainSeconds = 90;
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

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

uint64_t NowMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "velstra_feedload: %s\n", what.c_str());
  std::exit(2);
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) Fail(std::string("missing ") + name + " in the environment");
  return value;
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
  bool failed = false;
  std::string failure;
  std::atomic<bool> ready{false};
  std::atomic<uint64_t> delivered{0};
  uLong crc = crc32(0, Z_NULL, 0);
};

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
  int threads = 0;  // client threads; 0 chooses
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
  long peakKiB = 0, pssKiB = 0;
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
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int pid : processes) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; rest >> field;) fields.push_back(field);
    // After the name: state is field 3 of the line, utime 14, stime 15.
    if (fields.size() < 13) continue;
    usage.user += std::atof(fields[11].c_str()) / tick;
    usage.system += std::atof(fields[12].c_str()) / tick;
    usage.peakKiB += StatusField(base + "/status", "VmHWM:");
    usage.pssKiB += StatusField(base + "/smaps_rollup", "Pss:");
    ++usage.processes;
  }
  return usage;
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Fail("socket: " + std::string(std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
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

// The client threads: each serves its share of the connections.
class Receivers {
 public:
  Receivers(std::vector<std::unique_ptr<Client>>& clients, bool plain, int threads)
      : clients(clients), plain(plain), delays(threads, std::vector<uint64_t>(DelayBuckets)) {
    for (int t = 0; t < threads; ++t) workers.emplace_back([this, t, threads] { Run(t, threads); });
  }
  ~Receivers() { Stop(); }

  void Stop() {
    stop = true;
    for (std::thread& worker : workers)
      if (worker.joinable()) worker.join();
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
    for (size_t i = static_cast<size_t>(index); i < clients.size();
         i += static_cast<size_t>(threads)) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = clients[i].get();
      if (epoll_ctl(poller, EPOLL_CTL_ADD, clients[i]->fd, &event) != 0) Fail("epoll_ctl");
    }
    std::vector<char> buffer(ReceiveChunk);
    std::vector<uint64_t>& histogram = delays[static_cast<size_t>(index)];
    LastFrame last;
    epoll_event events[EventsPerPoll];
    while (!stop) {
      const int n = epoll_wait(poller, events, EventsPerPoll, PollMilliseconds);
      for (int e = 0; e < n; ++e) {
        Client& client = *static_cast<Client*>(events[e].data.ptr);
        const ssize_t got = recv(client.fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
          client.failed = true;
          client.failure = got == 0 ? "closed by the peer" : std::strerror(errno);
          epoll_ctl(poller, EPOLL_CTL_DEL, client.fd, nullptr);
          continue;
        }
        if (plain)
          Data(client, buffer.data(), static_cast<size_t>(got), histogram);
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
      client.failed = true;
      client.failure = "bad frame: " + e.GetText();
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
          client.failed = true;
          client.failure = "refused: " + text.substr(0, text.find('\r'));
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
    const uint64_t now = NowMicros();
    size_t lineStart = 0;
    for (const char* p = static_cast<const char*>(std::memchr(data, '\n', size)); p != nullptr;
         p = static_cast<const char*>(std::memchr(p + 1, '\n', size - (p + 1 - data)))) {
      const size_t end = static_cast<size_t>(p - data);
      std::string line;
      if (end - lineStart < StampDigits) {
        line = client.partial + std::string(data + lineStart, end - lineStart);
      } else {
        line.assign(data + end - StampDigits, StampDigits);
      }
      client.partial.clear();
      if (line.size() >= StampDigits) {
        const uint64_t stamp = std::strtoull(line.c_str() + line.size() - StampDigits, nullptr, 10);
        const uint64_t delay = now > stamp ? (now - stamp) / 1000 : 0;
        ++histogram[std::min<uint64_t>(delay, DelayBuckets - 1)];
      }
      lineStart = end + 1;
    }
    if (lineStart < size) {
      client.partial.append(data + lineStart, size - lineStart);
      if (client.partial.size() > StampDigits)
        client.partial.erase(0, client.partial.size() - StampDigits);
    }
    client.delivered += size;
  }

  std::vector<std::unique_ptr<Client>>& clients;
  const bool plain;
  std::vector<std::vector<uint64_t>> delays;
  std::vector<std::thread> workers;
  std::atomic<bool> stop{false};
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
    if (!o.plain) {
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
    clients.push_back(std::move(client));
  }
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  const int threads =
      o.threads > 0 ? o.threads : std::max(1, std::min({o.clients, MaxThreads, processors - 2}));
  Receivers receivers(clients, o.plain, threads);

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
    for (double now = Now(); now < begin + o.seconds; now = Now()) {
      const uint64_t due = static_cast<uint64_t>((now - begin) * o.rate * 1e6);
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
  const double drainDeadline = written + DrainSeconds;
  while (!all([&](const Client& c) { return c.delivered.load() >= appended || c.failed; }) &&
         Now() < drainDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  std::printf(
      "mode=%s clients=%d rate=%g seconds=%g appended=%llu delivered_min=%llu delivered_max=%llu "
      "complete=%d window=%.2f drain=%.2f user=%.2f sys=%.2f peak_kib=%ld pss_kib=%ld "
      "processes=%zu p50_ms=%.0f p99_ms=%.0f max_ms=%.0f\n",
      o.idle ? (o.plain ? "tail-idle" : "velstra-idle") : (o.plain ? "tail" : "velstra"), o.clients,
      o.rate, o.seconds, static_cast<unsigned long long>(appended),
      static_cast<unsigned long long>(least), static_cast<unsigned long long>(most), complete,
      end - begin, end - written, after.user - before.user, after.system - before.system,
      after.peakKiB, after.pssKiB, after.processes, receivers.Quantile(0.5),
      receivers.Quantile(0.99), receivers.Quantile(1.0));
  return complete == o.clients ? 0 : 1;
}

int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Fail("bind");
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  close(s);
  std::printf("%d\n", ntohs(a.sin_port));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "port") == 0) return FreePort();
  if (argc < 2 || std::strcmp(argv[1], "feed") != 0) Fail("usage: velstra_feedload feed|port ...");
  Options o;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--port")
      o.port = std::atoi(value().c_str());
    else if (arg == "--file")
      o.file = value();
    else if (arg == "--start")
      o.start = value();
    else if (arg == "--clients")
      o.clients = std::atoi(value().c_str());
    else if (arg == "--rate")
      o.rate = std::atof(value().c_str());
    else if (arg == "--seconds")
      o.seconds = std::atof(value().c_str());
    else if (arg == "--pid")
      o.pid = std::atoi(value().c_str());
    else if (arg == "--plain")
      o.plain = true;
    else if (arg == "--tree")
      o.tree = true;
    else if (arg == "--idle")
      o.idle = true;
    else
      Fail("unknown argument " + arg);
  }
  if (o.port <= 0 || o.pid <= 0 || o.clients <= 0 || (!o.idle && o.file.empty()))
    Fail("--port, --pid, --clients and --file are needed");
  return Feed(o);
}

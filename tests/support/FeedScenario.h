// The pieces of the load, fault and attack scenarios: the live daemon on
// loopback with a document root of its own, clients that log in and follow
// a file, many of them served by a few threads, a writer that appends at a
// steady rate, and the figures each scenario records.
//
// Every scenario runs in a bounded form by default (CI) and at full size
// when VELSTRA_RELIABILITY_FULL is set (tests/reliability/run.sh).
#ifndef TESTS_SUPPORT_FEEDSCENARIO_H
#define TESTS_SUPPORT_FEEDSCENARIO_H

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Blowfish.h"
#include "Daemon.h"
#include "FeedClient.h"
#include "FrameCodec.h"
#include "Loopback.h"
#include "MonitoringSession.h"
#include "Processes.h"
#include "TestSupport.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

inline bool Full() {
  const char* value = std::getenv("VELSTRA_RELIABILITY_FULL");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// The full size, the bounded one, or a quarter of that under a sanitizer.
template <class T>
T Size(T bounded, T full) {
  if (Full()) return full;
  return Sanitized ? std::max<T>(1, bounded / 4) : bounded;
}

inline double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A point in time as a number, for an atomic or a line of text.
inline int64_t Nanoseconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One measured figure: printed, and appended as "scenario|name|value" to
// the file named by VELSTRA_RELIABILITY_FIGURES for the report.
inline void Figure(const std::string& scenario, const std::string& name, const std::string& value) {
  std::printf("[figure] %s | %s | %s\n", scenario.c_str(), name.c_str(), value.c_str());
  std::fflush(stdout);
  const char* file = std::getenv("VELSTRA_RELIABILITY_FIGURES");
  if (file == nullptr || *file == '\0') return;
  std::ofstream out(file, std::ios::app);
  out << scenario << '|' << name << '|' << value << '\n';
}

inline std::string Fixed(double value, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

inline std::string Mib(long kib) {
  return Fixed(kib / 1024.0, 1) + " MiB";
}

// Log lines that compress about as badly as real ones with varying fields:
// a line number and pseudo-random hexadecimal, each ending in LF.
inline std::string LogLines(size_t firstLine, size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  uint32_t state = static_cast<uint32_t>(firstLine) * 2654435761u + 1;
  char line[128];
  for (size_t n = firstLine; text.size() < bytes; ++n) {
    int used = std::snprintf(line, sizeof line, "127.0.0.1 - - line %010zu GET /", n);
    for (int i = 0; i < 6; ++i) {
      state = state * 1664525u + 1013904223u;
      used += std::snprintf(line + used, sizeof line - used, "%08x", state);
    }
    line[used++] = '\n';
    text.append(line, static_cast<size_t>(used));
  }
  return text;
}

// LF to CR LF, as the daemon sends data whose lines end in LF alone.
inline std::string WithCrLf(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 32);
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

// velstrad in a directory of its own, serving one monitoring port on
// 127.0.0.1 with the document root logs/ and one log file in it.
class LiveDaemon {
 public:
  static constexpr const char* Key = "reliability test key";
  static constexpr const char* User = "monitor";
  static constexpr const char* Password = "feed secret";
  static constexpr const char* LogName = "access.log";

  explicit LiveDaemon(int backlog = 20) : process(dir.Path()) {
    root = dir.Path("logs");
    mkdir(root.c_str(), 0755);
    WriteFile(root + "/" + LogName, "");
    port = FreeLoopbackPort();
    Settings settings = LoopbackPort(port, root, Password, Key);
    settings.insert(settings.begin(), {"Name", "Monitoring"});
    settings.push_back({"IncomingConnectionCount", std::to_string(backlog)});
    settings.push_back({"User", User});
    WriteFile(dir.Path("Velstra.cf"), ConfigurationText({settings}), 0600);
  }

  // Starts the daemon and waits until its port listens.
  bool Start() { return process.StartListening(VELSTRAD_PATH); }

  int Port() const { return port; }
  pid_t Pid() const { return process.Pid(); }
  const std::string& Root() const { return root; }
  std::string LogFile() const { return root + "/" + LogName; }
  std::string DaemonLog() const { return process.Log(); }
  Daemon& Process() { return process; }
  std::string Path(const std::string& name) const { return dir.Path(name); }
  size_t CountInLog(const std::string& text) const { return process.CountInLog(text); }

 private:
  TempDirectory dir;
  Daemon process;
  std::string root;
  int port = 0;
};

// A client that logs in, in one call per step, every wait bounded.
class Client : public FeedClient {
 public:
  Client() : FeedClient(LiveDaemon::Key) {}

  bool Expect(const std::string& reply, std::chrono::milliseconds limit = Due) {
    std::string message;
    return Read(message, limit) && message == reply;
  }

  bool Greeted(std::chrono::milliseconds limit = Due) {
    std::string message;
    return Read(message, limit) &&
           message.find("Monitoring Service Ready.\r\n") != std::string::npos;
  }

  bool Login() {
    return Send(std::string("user ") + LiveDaemon::User + "\r\n") && Expect("+OK\r\n") &&
           Send(std::string("pass ") + LiveDaemon::Password + "\r\n") &&
           Expect("+OK Login successful\r\n");
  }

  // Starts the transmission of a catalogue entry below root.
  bool Follow(const std::string& root, const std::string& name = LiveDaemon::LogName) {
    return Send("start " + name + "\r\n") &&
           Expect("+OK start transmitting " + root + "/" + name + "\r\n");
  }

  // Connects, is greeted, logs in and follows the file.
  bool Open(const LiveDaemon& daemon, int receiveBuffer = 0) {
    return Connect(daemon.Port(), receiveBuffer) && Greeted() && Login() && Follow(daemon.Root());
  }

  // A command answered within the limit: the daemon still serves.
  bool Answers(std::chrono::milliseconds limit = Scaled(std::chrono::milliseconds(3000))) {
    return Send("stop\r\n") && Expect("+OK logfile transmission stopped\r\n", limit);
  }

  // Reads log data until want bytes have arrived; false on a gap, a wrong
  // byte, a close or the deadline.
  bool Receive(const std::string& want, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    size_t have = 0;
    std::string message;
    while (have < want.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !Read(message, left)) return false;
      if (message.size() > want.size() - have || want.compare(have, message.size(), message) != 0)
        return false;
      have += message.size();
    }
    return true;
  }
};

// Many feeds served by a few threads, each polling its share of the
// sockets: every client follows the same file and checks each byte it gets
// against the expected text, in order, without keeping what it received.
class FeedCrowd {
 public:
  struct Member {
    std::atomic<int> fd{-1};
    Blowfish cipher;
    std::string bytes;
    // 0 connecting, 1 greeted and commands sent, 2..4 replies received.
    // Written by the serving thread, read by the test's own.
    std::atomic<int> stage{0};
    std::atomic<size_t> offset{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> paused{false};
    // Once paused, its delays say nothing about the daemon's pace.
    std::atomic<bool> wasPaused{false};
    std::atomic<int64_t> greeted{0};
    std::atomic<int64_t> following{0};
    std::atomic<size_t> largestFrame{0};
    // Has received a sync line: its first check has been.
    std::atomic<bool> synced{false};
  };

  // What Sync appends, as the daemon sends it.
  static constexpr const char* SyncLine = "sync\r\n";

  FeedCrowd(const LiveDaemon& daemon, size_t count, int receiveBuffer = 0)
      : daemon(daemon), members(count), receiveBuffer(receiveBuffer) {
    for (Member& m : members) m.cipher.Init(LiveDaemon::Key);
  }
  ~FeedCrowd() {
    Stop();
    for (Member& m : members)
      if (m.fd >= 0) close(m.fd.load());
  }
  FeedCrowd(const FeedCrowd&) = delete;
  FeedCrowd& operator=(const FeedCrowd&) = delete;

  // The text every client must receive, and when each chunk of it was
  // appended (the end offsets in expected and the append times).
  void Expect(const std::string* text, const std::vector<size_t>* ends,
              const std::vector<std::atomic<int64_t>>* appended) {
    expected = text;
    chunkEnds = ends;
    appendTimes = appended;
  }

  // Connects every client at once (non-blocking connects), then serves them
  // from threads until Stop.
  bool ConnectAll() {
    start = Clock::now();
    ConnectOptions options;
    options.receiveBuffer = receiveBuffer;
    options.nonBlocking = true;
    for (Member& m : members) {
      m.fd = ConnectLoopback(daemon.Port(), options);
      if (m.fd < 0) return false;
    }
    const size_t threads = std::min<size_t>(8, std::max<size_t>(1, members.size() / 16));
    rounds = std::vector<std::atomic<uint64_t>>(threads);
    for (size_t t = 0; t < threads; ++t)
      workers.emplace_back([this, t, threads] { Serve(t, threads); });
    return true;
  }

  // Appends sync lines to the followed file until every client has had
  // its first check (which sets the position at the file's end) and got
  // one; what the clients expect follows them. False when some did not in
  // time.
  bool Sync(const std::string& path) {
    // Longer than half the once-a-second check, so few lines are wasted.
    constexpr std::chrono::milliseconds Round(500);
    const auto deadline = Clock::now() + Scaled(std::chrono::seconds(20));
    while (Clock::now() < deadline) {
      if (!AppendFile(path, "sync\n")) return false;
      if (WaitUntil(Round, [&] { return CountSynced() == members.size(); })) return true;
    }
    return false;
  }

  void Stop() {
    stopping = true;
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  // Ends one client's connection: no thread polls it any more first.
  void Disconnect(size_t index) {
    Pause(index, true);
    // Two rounds of its thread begun since: the second polls without it.
    std::atomic<uint64_t>& round = rounds[index % rounds.size()];
    const uint64_t now = round;
    WaitUntil(std::chrono::seconds(5), [&] { return round >= now + 2; });
    const int fd = members[index].fd.exchange(-1);
    if (fd >= 0) close(fd);
  }

  void Pause(size_t index, bool value) {
    if (value) members[index].wasPaused = true;
    members[index].paused = value;
  }
  Member& At(size_t index) { return members[index]; }
  size_t Count() const { return members.size(); }

  size_t CountSynced() const {
    size_t n = 0;
    for (const Member& m : members) n += m.synced ? 1 : 0;
    return n;
  }
  size_t CountAtStage(int stage) const {
    size_t n = 0;
    for (const Member& m : members) n += m.stage >= stage ? 1 : 0;
    return n;
  }
  size_t CountComplete(size_t from = 0, size_t to = SIZE_MAX) const {
    size_t n = 0;
    for (size_t i = from; i < std::min(to, members.size()); ++i)
      n += !members[i].failed && expected != nullptr && members[i].offset == expected->size() ? 1
                                                                                              : 0;
    return n;
  }
  // Clients that have received log data and nothing wrong.
  size_t CountReceiving() const {
    size_t n = 0;
    for (const Member& m : members) n += !m.failed && !m.closed && m.offset > 0 ? 1 : 0;
    return n;
  }
  size_t CountFailed() const {
    size_t n = 0;
    for (const Member& m : members) n += m.failed || m.closed ? 1 : 0;
    return n;
  }
  // Seconds from the first connect to the last greeting, and to the last
  // client whose transmission started.
  double LastGreetedSeconds() const { return Latest(&Member::greeted); }
  double LastFollowingSeconds() const { return Latest(&Member::following); }
  size_t LargestFrame() const {
    size_t largest = 0;
    for (const Member& m : members) largest = std::max(largest, m.largestFrame.load());
    return largest;
  }
  // Delivery delays (append to receipt) of every chunk at every client that
  // was not paused, in milliseconds.
  std::vector<double> Delays(size_t fromChunk = 0) {
    std::lock_guard<std::mutex> lock(delayMutex);
    std::vector<double> result;
    for (const auto& d : delays)
      if (d.first >= fromChunk) result.push_back(d.second);
    return result;
  }

 private:
  double Latest(std::atomic<int64_t> Member::*field) const {
    int64_t last = Nanoseconds(start);
    for (const Member& m : members) last = std::max(last, (m.*field).load());
    return static_cast<double>(last - Nanoseconds(start)) / 1e9;
  }

  void Serve(size_t first, size_t step) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    char area[65536];
    while (!stopping) {
      ++rounds[first];
      polls.clear();
      which.clear();
      for (size_t i = first; i < members.size(); i += step) {
        Member& m = members[i];
        if (m.fd < 0 || m.closed || m.paused) continue;
        polls.push_back(pollfd{m.fd.load(), POLLIN, 0});
        which.push_back(i);
      }
      if (polls.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (size_t k = 0; k < polls.size(); ++k) {
        if (polls[k].revents == 0) continue;
        Member& m = members[which[k]];
        const ssize_t n = recv(polls[k].fd, area, sizeof area, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          m.closed = true;
          continue;
        }
        if (n < 0) continue;
        m.bytes.append(area, static_cast<size_t>(n));
        Decode(m);
      }
    }
  }

  void Decode(Member& m) {
    for (;;) {
      const size_t frame = FrameCodec::FrameSize(m.bytes, FrameCodec::MaxDataFrameBody);
      std::string message;
      if (!FrameCodec::TakeFrame(m.cipher, m.bytes, message, FrameCodec::DataBounds)) return;
      Handle(m, message, frame);
    }
  }

  void Handle(Member& m, const std::string& message, size_t frame) {
    const auto now = Clock::now();
    switch (m.stage) {
      case 0: {
        m.greeted = Nanoseconds(now);
        m.stage = 1;
        Blowfish& c = m.cipher;
        std::string commands;
        FrameCodec::AppendFrame(c, std::string("user ") + LiveDaemon::User + "\r\n", commands);
        FrameCodec::AppendFrame(c, std::string("pass ") + LiveDaemon::Password + "\r\n", commands);
        FrameCodec::AppendFrame(c, std::string("start ") + LiveDaemon::LogName + "\r\n", commands);
        if (send(m.fd.load(), commands.data(), commands.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(commands.size()))
          m.failed = true;
        return;
      }
      case 1:
        if (message != "+OK\r\n") m.failed = true;
        ++m.stage;
        return;
      case 2:
        if (message != "+OK Login successful\r\n") m.failed = true;
        ++m.stage;
        return;
      case 3:
        if (message.compare(0, 23, "+OK start transmitting ") != 0) m.failed = true;
        m.following = Nanoseconds(now);
        ++m.stage;
        return;
      default:
        break;
    }
    if (frame > m.largestFrame) m.largestFrame = frame;
    // Sync lines stand before the expected text.
    std::string data = message;
    const size_t syncLength = std::strlen(SyncLine);
    while (m.offset == 0 && data.compare(0, syncLength, SyncLine) == 0) {
      data.erase(0, syncLength);
      m.synced = true;
    }
    if (data.empty() || expected == nullptr || m.failed) return;
    if (data.size() > expected->size() - m.offset ||
        expected->compare(m.offset, data.size(), data) != 0) {
      m.failed = true;
      return;
    }
    const size_t before = m.offset;
    m.offset = before + data.size();
    if (chunkEnds == nullptr || appendTimes == nullptr || m.wasPaused) return;
    // Every chunk whose end this message reached was delivered now.
    auto it = std::upper_bound(chunkEnds->begin(), chunkEnds->end(), before);
    std::lock_guard<std::mutex> lock(delayMutex);
    for (; it != chunkEnds->end() && *it <= m.offset; ++it) {
      const int64_t at = (*appendTimes)[static_cast<size_t>(it - chunkEnds->begin())].load();
      const size_t chunk = static_cast<size_t>(it - chunkEnds->begin());
      if (at > 0) delays.emplace_back(chunk, static_cast<double>(Nanoseconds(now) - at) / 1e6);
    }
  }

  const LiveDaemon& daemon;
  std::vector<Member> members;
  int receiveBuffer;
  std::vector<std::thread> workers;
  // Rounds each worker has begun.
  std::vector<std::atomic<uint64_t>> rounds;
  std::atomic<bool> stopping{false};
  Clock::time_point start;
  const std::string* expected = nullptr;
  const std::vector<size_t>* chunkEnds = nullptr;
  const std::vector<std::atomic<int64_t>>* appendTimes = nullptr;
  std::mutex delayMutex;
  // Chunk index and delay in milliseconds.
  std::vector<std::pair<size_t, double>> delays;
};

// Appends generated log lines to a file in chunks at a steady rate on a
// thread of its own, recording when each chunk went in.
class Appender {
 public:
  Appender(const std::string& path, size_t totalBytes, size_t chunkBytes,
           std::chrono::milliseconds interval)
      : path(path), interval(interval) {
    size_t line = 0;
    while (raw.size() < totalBytes) {
      const std::string chunk = LogLines(line, std::min(chunkBytes, totalBytes - raw.size()));
      for (char c : chunk) line += c == '\n' ? 1 : 0;
      raw += chunk;
      rawEnds.push_back(raw.size());
    }
    expected = WithCrLf(raw);
    size_t lines = 0, at = 0;
    for (size_t end : rawEnds) {
      for (; at < end; ++at) lines += raw[at] == '\n' ? 1 : 0;
      ends.push_back(end + lines);
    }
    times = std::vector<std::atomic<int64_t>>(ends.size());
  }
  ~Appender() { Join(); }

  void Run() {
    worker = std::thread([this] {
      size_t from = 0;
      for (size_t k = 0; k < rawEnds.size(); ++k) {
        times[k] = Nanoseconds(Clock::now());
        AppendFile(path, raw.substr(from, rawEnds[k] - from));
        from = rawEnds[k];
        written = k + 1;
        std::this_thread::sleep_for(interval);
      }
      done = true;
    });
  }
  void Join() {
    if (worker.joinable()) worker.join();
  }
  bool Done() const { return done; }
  // The share of the chunks appended so far, 0 to 1.
  double Progress() const {
    return static_cast<double>(written) / static_cast<double>(rawEnds.size());
  }

  const std::string& Expected() const { return expected; }
  const std::vector<size_t>& Ends() const { return ends; }
  const std::vector<std::atomic<int64_t>>& Times() const { return times; }
  size_t RawSize() const { return raw.size(); }

 private:
  std::string path;
  std::chrono::milliseconds interval;
  std::string raw;
  std::vector<size_t> rawEnds;
  std::string expected;
  std::vector<size_t> ends;
  std::vector<std::atomic<int64_t>> times;
  std::thread worker;
  std::atomic<bool> done{false};
  std::atomic<size_t> written{0};
};

inline double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index =
      std::min(values.size() - 1, static_cast<size_t>(fraction * (values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_FEEDSCENARIO_H

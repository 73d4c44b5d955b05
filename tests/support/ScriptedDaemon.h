// A stand-in for velstrad in the client's tests: listens on a loopback
// port, accepts connections one after the other and plays one script per
// connection. Frames are PlainWire's, so a test can also send bytes that are
// no frame at all. Every wait is bounded.
#ifndef TESTS_SUPPORT_SCRIPTEDDAEMON_H
#define TESTS_SUPPORT_SCRIPTEDDAEMON_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "TailOptions.h"
#include "WireCodec.h"

namespace testsupport {

// A frame is the message's length (four bytes, big-endian) and the message.
class PlainWire : public WireCodec {
 public:
  // Longer frames are no frames: lets a test send undecodable bytes.
  static constexpr uint32_t MaxMessage = 1 << 20;

  void Encode(const std::string& message, std::string& output) override {
    const uint32_t n = static_cast<uint32_t>(message.size());
    const char header[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    output.append(header, 4);
    output += message;
  }
  bool Decode(std::string& bytes, std::string& message) override {
    if (bytes.size() < 4) return false;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint32_t n =
        (uint32_t(h[0]) << 24) | (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3];
    if (n > MaxMessage) throw WireError(WireError::Undecodable, "not a plain frame");
    if (bytes.size() < 4 + size_t(n)) return false;
    message = bytes.substr(4, n);
    bytes.erase(0, 4 + size_t(n));
    return true;
  }
  static WireFactory Factory() {
    return [](const std::string&) { return std::unique_ptr<WireCodec>(new PlainWire); };
  }
};

// The daemon's side of one accepted connection.
class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd(fd) {}
  ~PeerConnection() { Close(); }
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void Send(const std::string& message) {
    std::string frame;
    wire.Encode(message, frame);
    SendRaw(frame);
  }
  void SendRaw(const std::string& bytes) { SendAll(fd, bytes); }
  // The next message from the client; empty when none came in time or the
  // client closed.
  std::string Read(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string message;
    while (!wire.Decode(bytes, message)) {
      if (!Fill(deadline)) return std::string();
    }
    return message;
  }
  // Whether the client closed its end within the limit.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Fill(deadline)) {
    }
    return closed;
  }
  void Close() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline) {
    return ReceiveSome(fd, deadline, bytes, closed);
  }

  int fd;
  PlainWire wire;
  std::string bytes;
  bool closed = false;
};

class ScriptedDaemon {
 public:
  typedef std::function<void(PeerConnection&)> Script;
  // A client that has not connected by then never will.
  static constexpr std::chrono::seconds AcceptWait{10};

  // Listens on 127.0.0.1, or on ::1 with AF_INET6.
  explicit ScriptedDaemon(std::vector<Script> scripts, int family = AF_INET)
      : scripts(std::move(scripts)), listener(0, family == AF_INET6 ? "::1" : "127.0.0.1") {
    worker = std::thread([this] { Serve(); });
  }
  ~ScriptedDaemon() { worker.join(); }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  std::string Port() const { return std::to_string(listener.Port()); }
  // False where the machine has no such loopback address.
  bool Listening() const { return listener.Listening(); }
  // Connections accepted so far.
  int Accepted() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
  }

 private:
  void Serve() {
    for (Script& script : scripts) {
      const int fd = listener.Accept(AcceptWait);
      if (fd < 0) return;
      PeerConnection connection(fd);
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++accepted;
      }
      script(connection);
    }
  }

  std::vector<Script> scripts;
  LoopbackListener listener;
  mutable std::mutex mutex;
  int accepted = 0;
  std::thread worker;
};

// A target on a scripted daemon, with the login Login expects; an empty
// name lists.
inline TailTarget ScriptedTarget(const std::string& port, const std::string& name) {
  TailTarget target;
  target.label = name;
  target.address = "127.0.0.1";
  target.port = port;
  target.user = "logwatcher";
  target.key = "key";
  target.password = "pw";
  target.name = name;
  return target;
}

// Short bounds, so that the failure cases end quickly.
inline TailSettings QuickSettings() {
  TailSettings settings;
  settings.connectTimeout = std::chrono::milliseconds(2000);
  settings.replyTimeout = std::chrono::milliseconds(2000);
  settings.quitWait = std::chrono::milliseconds(300);
  settings.firstRetryDelay = std::chrono::milliseconds(50);
  settings.maxRetryDelay = std::chrono::milliseconds(200);
  return settings;
}

const char Greeting[] = "velstrad V1.2.1.5 Monitoring Service Ready.\r\n";

// The daemon's side of a good login as logwatcher with the password pw;
// false (and a test failure) otherwise.
inline bool Login(PeerConnection& c) {
  c.Send(Greeting);
  EXPECT_EQ(c.Read(), "user logwatcher\r\n");
  c.Send("+OK\r\n");
  EXPECT_EQ(c.Read(), "pass pw\r\n");
  c.Send("+OK Login successful\r\n");
  return !::testing::Test::HasFailure();
}

// The daemon's side of a login whose password is wrong.
inline void RefusePassword(PeerConnection& c) {
  c.Send(Greeting);
  c.Read();
  c.Send("+OK\r\n");
  c.Read();
  c.Send("-ERR Login failed (invalid password)\r\n");
  c.WaitClosed();
}

inline void ConfirmQuit(PeerConnection& c) {
  EXPECT_EQ(c.Read(), "quit\r\n");
  c.Send("+OK closing connection\r\n");
  c.Close();
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SCRIPTEDDAEMON_H

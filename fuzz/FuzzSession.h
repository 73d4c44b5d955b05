// A monitoring session opened on a real loopback connection, as the port
// opens it, for fuzz targets that feed it what a client sends. Its
// document root is a scratch directory with two log files.
#ifndef FUZZ_FUZZSESSION_H
#define FUZZ_FUZZSESSION_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "FWException.h"
#include "MonitoringPort.h"
#include "MonitoringSession.h"

namespace fuzz {

constexpr const char* Key = "fuzz key";
constexpr const char* User = "monitor";
constexpr const char* Password = "secret";

class SessionBench {
 public:
  // A loopback connect that fails is tried again this often, this far apart.
  static constexpr int ConnectAttempts = 200;
  static constexpr useconds_t ConnectRetryMicroseconds = 5000;
  // A loopback handshake under way is done long before this.
  static constexpr int ConnectWaitMilliseconds = 5000;

  SessionBench() {
    char name[] = "/tmp/velstra-fuzz-XXXXXX";
    root = mkdtemp(name);
    mkdir((root + "/www").c_str(), 0755);
    Write(root + "/a.log", "first line\nsecond line\n");
    Write(root + "/www/b.log", "");
    port.SetDocumentRoot(root);
    port.SetUser(User);
    port.SetPassword(Password);
    port.SetCipherKey(Key);
    // Keyed once: the key schedule costs more than a whole exchange.
    cipher.Init(Key);

    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0)
      std::abort();
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  }

  ~SessionBench() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  SessionBench(const SessionBench&) = delete;
  SessionBench& operator=(const SessionBench&) = delete;

  const std::string& Root() const { return root; }
  // Keyed like the port; the cipher keeps no state between blocks.
  Blowfish& Cipher() { return cipher; }

  // A session that has accepted a fresh connection and queued its greeting;
  // the peer's end is closed when the session goes.
  struct Opened {
    std::unique_ptr<MonitoringSession> session;
    int peer = -1;
    // The peer resets first, so no connection lingers in TIME_WAIT and
    // long runs do not use up the loopback's ports.
    ~Opened() {
      if (peer >= 0) {
        linger hard{1, 0};
        setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(peer);
      }
      session.reset();
    }
  };

  // False when the machine gave no loopback connection in time (ports in
  // use by other work): the input is then skipped, it found nothing.
  bool Open(Opened& opened) {
    bool connected = false;
    for (int attempt = 0; attempt < ConnectAttempts && !connected; ++attempt) {
      if (opened.peer >= 0) close(opened.peer);
      opened.peer = socket(AF_INET, SOCK_STREAM, 0);
      connected = Connect(opened.peer);
      if (!connected) usleep(ConnectRetryMicroseconds);
    }
    if (!connected) return false;
    opened.session.reset(new MonitoringSession(509, &port));
    opened.session->Open(listener);
    if (!opened.session->IsOpen()) std::abort();
    // A session that closes on bad input would leave its end in TIME_WAIT;
    // at hundreds of inputs a second those use up the loopback's ports.
    linger hard{1, 0};
    setsockopt(opened.session->GetClientSocket(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return true;
  }

  // connect, and when a signal (libFuzzer's timer) interrupts it, the wait
  // for the connection it left under way: closed instead, that connection
  // would stay in the listener's queue, reset, and the next accept would
  // take it for the new one.
  bool Connect(int peer) {
    if (connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      return true;
    if (errno != EINTR) return false;
    pollfd done{peer, POLLOUT, 0};
    int ready;
    while ((ready = poll(&done, 1, ConnectWaitMilliseconds)) < 0 && errno == EINTR) {
    }
    int error = 0;
    socklen_t length = sizeof error;
    return ready == 1 && getsockopt(peer, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

  // As the select loop does: a protocol error is logged and closes the
  // session. False once the session is closed.
  static bool Feed(MonitoringSession& session, const std::string& bytes) {
    try {
      session.QueueOutgoing(bytes);
      session.CheckActive();
    } catch (const FWException&) {
      session.Close();
    }
    return session.IsOpen();
  }

  // What any session may hold, whatever it was sent: a transmitted file is
  // always a catalogue entry below the document root, and every frame it
  // queued decodes under the key.
  void Check(MonitoringSession& session) {
    if (session.IsTransmitting()) {
      bool listed = false;
      for (const std::string& entry : session.GetCatalogue())
        listed = listed || session.GetLogFilePath() == root + "/" + entry;
      if (!listed) std::abort();
    }
    if (session.GetClientOutput().size() > MonitoringSession::MaxQueuedOutput + (1 << 20))
      std::abort();
    std::string bytes = session.GetClientOutput();
    std::string text;
    try {
      while (FrameCodec::TakeFrame(cipher, bytes, text, {1u << 30, size_t(1) << 30})) {
      }
    } catch (const FWException&) {
      std::abort();
    }
    if (!bytes.empty()) std::abort();
  }

 private:
  static void Write(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }

  std::string root;
  MonitoringPort port;
  Blowfish cipher;
  int listener = -1;
  sockaddr_in address{};
};

}  // namespace fuzz

#endif  // FUZZ_FUZZSESSION_H

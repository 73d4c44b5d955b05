// A monitoring session opened on a real loopback connection, as the port
// opens it, for fuzz targets that feed it what a client sends. Its
// document root is a scratch directory with two log files.
#ifndef TESTS_SUPPORT_SESSIONBENCH_H
#define TESTS_SUPPORT_SESSIONBENCH_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "FWException.h"
#include "Loopback.h"
#include "MonitoringPort.h"
#include "MonitoringSession.h"

namespace testsupport {

class SessionBench {
 public:
  static constexpr const char* Key = "fuzz key";
  static constexpr const char* User = "monitor";
  static constexpr const char* Password = "secret";

  // A loopback connect that fails is tried again this often, this far apart.
  static constexpr int ConnectAttempts = 200;
  static constexpr useconds_t ConnectRetryMicroseconds = 5000;

  SessionBench() : listener(0, "127.0.0.1", 4) {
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
    if (!listener.Listening()) std::abort();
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
    for (int attempt = 0; attempt < ConnectAttempts && opened.peer < 0; ++attempt) {
      // A connect that libFuzzer's timer interrupts is waited for, not left
      // in the listener's queue for the next accept to take.
      opened.peer = ConnectLoopback(listener.Port());
      if (opened.peer < 0) usleep(ConnectRetryMicroseconds);
    }
    if (opened.peer < 0) return false;
    opened.session.reset(new MonitoringSession(509, &port));
    opened.session->Open(listener.Descriptor());
    if (!opened.session->IsOpen()) std::abort();
    // A session that closes on bad input would leave its end in TIME_WAIT;
    // at hundreds of inputs a second those use up the loopback's ports.
    linger hard{1, 0};
    setsockopt(opened.session->GetClientSocket(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return true;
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
    if (session.PendingClientOutput() > MonitoringBounds().maxQueuedOutput + (1 << 20))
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
  LoopbackListener listener;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SESSIONBENCH_H

// The update check's handling of what the service answers: a loopback
// service sends the input as its whole response and closes. The outcome
// must be what the rules of the answer give: a response past the size bound
// or without a blank line or without a colon in the body fails with
// "request failed"; otherwise the text after the colon is the result, and
// the version before it is compared byte-wise with ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "FWException.h"
#include "FWFileVersion.h"
#include "Loopback.h"

namespace {

// Answers each connection with the response in hand, after reading the
// request up to its blank line.
class Service {
 public:
  Service() : listener(0, "127.0.0.1", 4) {
    if (!listener.Listening()) std::abort();
    std::thread([this] { Serve(); }).detach();
  }
  int Port() const { return listener.Port(); }
  void Answer(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    response = text;
  }

 private:
  void Serve() {
    for (;;) {
      const int peer = accept(listener.Descriptor(), nullptr, nullptr);
      if (peer < 0) continue;
      std::string request;
      char area[4096];
      while (request.find("\n\n") == std::string::npos) {
        const ssize_t n = recv(peer, area, sizeof area, 0);
        if (n <= 0) break;
        request.append(area, static_cast<size_t>(n));
      }
      std::string text;
      {
        std::lock_guard<std::mutex> lock(mutex);
        text = response;
      }
      testsupport::SendAll(peer, text);
      close(peer);
    }
  }

  testsupport::LoopbackListener listener;
  std::mutex mutex;
  std::string response;
};

// A service that closed stops the reading at once; the idle waits only
// cover a response still on its way.
constexpr int IdleWaits = 2000;
constexpr unsigned long IdleWaitMs = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service service;
  static FWFileVersion product;
  product.FileVersion = "1.2.1.5";
  product.UpdateURL = "http://127.0.0.1:" + std::to_string(service.Port()) + "/data/velstra";
  const std::string response(reinterpret_cast<const char*>(data), size);
  service.Answer(response);

  bool failed = false, newer = false;
  std::string reason;
  try {
    newer = product.CheckForUpdates("", "", IdleWaits, IdleWaitMs);
  } catch (const FWException& e) {
    failed = true;
    reason = e.GetText();
  }

  const size_t blank = response.find("\r\n\r\n");
  const std::string body = blank == std::string::npos ? std::string() : response.substr(blank + 4);
  const size_t colon = body.find(':');
  const bool answer = response.size() <= FWFileVersion::MaxUpdateResponseSize &&
                      blank != std::string::npos && colon != std::string::npos;
  if (!answer) {
    if (!failed || reason.find("request failed") == std::string::npos) std::abort();
    return 0;
  }
  if (failed) std::abort();
  if (product.UpdateResult != body.substr(colon + 1)) std::abort();
  if (newer != (body.substr(0, colon) > product.FileVersion)) std::abort();
  return 0;
}

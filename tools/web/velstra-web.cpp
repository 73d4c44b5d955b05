// velstra-web: serves a page that shows the live feeds of velstrad daemons
// in a browser. The gateway (daemon connections and fan-out) and the web
// server do the work; this is the process around them: options, token,
// signals, exit code.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "FrameWire.h"
#include "Gateway.h"
#include "HostsConfig.h"
#include "TailConfig.h"
#include "WebAccess.h"
#include "WebOptions.h"
#include "WebServer.h"

namespace {

// Blocks up to this size come from the heap: several events of the
// largest size at once.
constexpr int MaxEventReuse = 64 * 1024 * 1024;

enum WebExit {
  WebExitOk = 0,
  WebExitFailure = 1,  // serving failed, or no token could be made
  WebExitUsage = 2,    // bad options, unreadable secrets or token
  WebExitListen = 3,   // cannot listen where told
};

void Report(const std::string& text) {
  const std::string line = "velstra-web: " + text + "\n";
  if (fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
    // Nowhere left to report to.
  }
}

std::string UrlHost(const std::string& host) {
  if (host == "0.0.0.0" || host == "::") {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  }
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int main(int argc, char** argv) {
  // Sockets report a vanished peer as EPIPE.
  signal(SIGPIPE, SIG_IGN);
  // A frame's text and its events are megabytes each second: kept in the
  // heap for reuse, not mapped and faulted in anew every time.
  mallopt(M_MMAP_THRESHOLD, MaxEventReuse);
  mallopt(M_TRIM_THRESHOLD, 4 * MaxEventReuse);
  // Every tab holds a connection, and a thousand tabs pass the usual soft
  // limit of descriptors.
  rlimit files = {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  WebSettings settings;
  std::vector<std::string> warnings;
  const std::string error = ParseWebOptions(
      arguments, [](const char* name) -> const char* { return std::getenv(name); },
      ReadTailConfiguration, settings, warnings);

  for (const std::string& warning : warnings) Report("warning: " + warning);
  if (settings.help) {
    std::fputs(WebHelpText().c_str(), stdout);
    return WebExitOk;
  }
  if (settings.version) {
    std::printf("velstra-web %s\n", VELSTRA_VERSION);
    return WebExitOk;
  }
  if (!error.empty()) {
    Report(error);
    return WebExitUsage;
  }

  std::string token;
  if (!settings.tokenFile.empty()) {
    std::vector<std::string> tokenWarnings;
    std::string problem = ReadSecretFile(settings.tokenFile, token, tokenWarnings);
    if (problem.empty()) problem = CheckToken(token);
    for (const std::string& warning : tokenWarnings) Report("warning: " + warning);
    if (!problem.empty()) {
      Report(settings.tokenFile + ": " + problem);
      return WebExitUsage;
    }
  } else {
    const std::string problem = MakeToken(token);
    if (!problem.empty()) {
      Report(problem);
      return WebExitFailure;
    }
  }

  const EnvironmentLookup environment = [](const char* name) -> const char* {
    return std::getenv(name);
  };
  const TargetResolver resolve = [&settings, environment](const std::string& written,
                                                          TailTarget& target) {
    return ResolveWebTarget(settings, written, environment, ReadTailConfiguration, target);
  };
  settings.tail.announce = settings.tail.verbose;
  Gateway gateway(settings.tail, settings.tail.targets, settings.hosts, resolve,
                  FrameWire::Factory());
  gateway.SetNoteHandler([](const std::string& text) { Report(text); });
  WebServer server(gateway, settings.tlsCert, settings.tlsKey);
  if (!server.SetupError().empty()) {
    Report(server.SetupError());
    return WebExitUsage;
  }
  int port = settings.listenPort;
  const std::string bindError = server.Bind(settings.listenHost, port);
  if (!bindError.empty()) {
    Report(bindError);
    return WebExitListen;
  }
  const bool secure = !settings.tlsCert.empty();
  server.SetAccess(WebAccess(token, port, secure),
                   WebOrigin(settings.listenHost, port, secure, settings.allowHosts));
  server.SetNoteHandler([](const std::string& text) { Report(text); });
  if (!IsLoopback(settings.listenHost))
    Report("warning: listening on " + settings.listenHost +
           ", not on a loopback address: everyone who reaches it and has the token reads the "
           "feeds" +
           (secure ? std::string() : ", and the token travels in the clear (use --tls-cert)"));

  // Signals are taken by sigwait below, never by the serving threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  gateway.Start();
  bool served = true;
  std::thread serving([&] {
    served = server.Run();
    // Serving that ends by itself ends the process too.
    kill(getpid(), SIGUSR1);
  });
  const std::string address = std::string(secure ? "https" : "http") + "://" +
                              UrlHost(settings.listenHost) + ":" + std::to_string(port) +
                              "/?token=" + token;
  std::printf("velstra-web: open %s\n", address.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  gateway.Stop();
  server.Stop();
  serving.join();
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("velstra-web: stopped after %.6f s of CPU, %.6f s of it for the charts\n", cpu,
              gateway.ChartsCpuSeconds());
  std::fflush(stdout);
  if (signal == SIGUSR1 && !served) {
    Report("serving the page failed");
    return WebExitFailure;
  }
  return WebExitOk;
}

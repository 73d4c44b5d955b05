// velstra-tail: follows log files that velstrad daemons offer, or lists
// them. The logic lives in TailClient and FeedSession; this is the process
// around it: options, signals, the exit code or the signal it ends by.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FrameWire.h"
#include "TailClient.h"
#include "TailConfig.h"
#include "TailOptions.h"

namespace {

TailClient* running = nullptr;

extern "C" void OnSignal(int number) {
  if (running) running->Interrupt(number);
}

void Report(const std::string& text) {
  const std::string line = "velstra-tail: " + text + "\n";
  if (fwrite(line.data(), 1, line.size(), stderr) != line.size()) {
    // Nowhere left to report to.
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Sockets report a vanished daemon as EPIPE, and standard output too.
  signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  TailSettings settings;
  std::vector<std::string> warnings;
  const std::string error = ParseTailOptions(
      arguments, [](const char* name) -> const char* { return std::getenv(name); },
      ReadTailConfiguration, settings, warnings);
  for (const std::string& warning : warnings) Report("warning: " + warning);
  if (settings.help) {
    std::fputs(TailHelpText().c_str(), stdout);
    return TailExitOk;
  }
  if (settings.version) {
    std::printf("velstra-tail %s\n", VELSTRA_VERSION);
    return TailExitOk;
  }
  if (!error.empty()) {
    Report(error);
    return TailExitUsage;
  }

  settings.announce = settings.verbose || isatty(STDERR_FILENO);
  TailClient client(settings, FrameWire::Factory(), STDOUT_FILENO, STDERR_FILENO);
  running = &client;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a signal ends the current wait at once.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const int code = client.Run();
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  running = nullptr;
  // After the orderly quit, end as tail would: by SIGINT, so that the shell
  // sees an interrupt and a loop around the client stops; by SIGPIPE when
  // the reader went away.
  if (const int ending = client.EndingSignal()) {
    std::fflush(stdout);
    signal(ending, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, ending);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(ending);
    return 128 + ending;
  }
  return code;
}

// velstrad: detaches, works in its executable's directory, reads its
// configuration, and serves every socket from one select loop until SIGINT
// or SIGTERM. The command that starts it ends once the daemon has its
// configuration and its ports, with the start's verdict.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "ConfigurationCheck.h"
#include "FWException.h"
#include "FWIniParser.h"
#include "FWLogStream.h"
#include "FWStringUtils.h"
#include "OEMText.h"
#include "SessionManager.h"
#include "StartVerdict.h"

SessionManager* ManagerInstance = nullptr;

extern "C" void signal_handler(int number) {
  loop_terminated = number;
}

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  StartVerdict verdict;
  if (verdict.Open()) {
    const pid_t detaching = fork();
    if (detaching > 0) {
      std::string reason;
      const bool started = verdict.AwaitWord(reason);
      while (waitpid(detaching, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (started) return 0;
      std::fprintf(stderr, "velstrad: %s\n", reason.c_str());
      return 1;
    }
    // Without a second process the start goes on without a verdict.
    if (detaching == 0) verdict.CloseReadEnd();
  }
  if (daemon(1, 0) != 0) {
    // Running in the foreground is still useful; the result is ignored.
  }

  const std::string base = OEMText::GetInstance().ProductName;
  const std::string self = arguments.empty() ? std::string() : arguments[0];
  const size_t slash = self.rfind('/');
  if (slash != std::string::npos) {
    if (chdir(self.substr(0, slash + 1).c_str()) != 0) {
      // Stays in the inherited directory.
    }
    try {
      FWStringUtils::SaveToFile(FWStringUtils::GetDefaultInstance().Int2Str(getpid()) + "\n",
                                base + ".pid");
    } catch (const FWException& e) {
      // Without a pid file nobody can stop this instance: report and end.
      const FWNotification failure("cannot write the pid file: " + e.GetText(), 0, FWNFatalError);
      LogStream.OpenFile(base + ".log", false);
      LogStream.Log(failure);
      LogStream.Close();
      verdict.Failed(failure.GetText());
      return 1;
    }
  }

  LogStream.OpenFile(base + ".log", false);
  if (!LogStream.IsOpen()) {
    // A daemon that cannot say what it does must not run unseen.
    verdict.Failed("Cannot open the log file " + base + ".log (" +
                   GetErrorMessage(LogStream.GetOpenError()) + ")");
    return 1;
  }
  // The lines before Init (the configuration's warnings) wait for the log
  // limits of the configuration, so they stay in this start's log.
  LogStream.Hold();
  ManagerInstance = new SessionManager;
  ManagerInstance->SetProduct(OEMText::GetInstance());
  int status = 0;
  try {
    WarnIfConfigurationReadable(base + ".cf");
    FWIniParser parser("1.0");
    parser.ParseToObject(*ManagerInstance, base + ".cf", true);
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);
    ManagerInstance->Init();
    verdict.Started();
    loop_terminated = 0;
    for (;;) {
      ManagerInstance->Select();
      if (loop_terminated != 0) break;
    }
    LogStream.Log(
        FWStringUtils::Printf("going down on signal %d", static_cast<int>(loop_terminated)));
  } catch (const FWException& e) {
    LogStream.Log(e.GetText());
    verdict.Failed(e.GetText());
    status = 1;
  } catch (...) {
    LogStream.Log("Unhandled exception.");
    verdict.Failed("Unhandled exception.");
    status = 1;
  }

  ManagerInstance->Exit();
  delete ManagerInstance;
  ManagerInstance = nullptr;
  LogStream.Close();
  return status;
}

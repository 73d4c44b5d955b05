// velstrad: detaches, works in its executable's directory, reads its
// configuration, and serves every socket from one select loop until SIGINT
// or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ConfigurationCheck.h"
#include "FWException.h"
#include "FWIniParser.h"
#include "FWLogStream.h"
#include "FWStringUtils.h"
#include "OEMText.h"
#include "SessionManager.h"

SessionManager* ManagerInstance = nullptr;

extern "C" void signal_handler(int number) {
  loop_terminated = number;
}

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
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
      LogStream.OpenFile(base + ".log", false);
      LogStream.Log(FWNotification("cannot write the pid file: " + e.GetText(), 0, FWNFatalError));
      LogStream.Close();
      return 1;
    }
  }

  LogStream.OpenFile(base + ".log", false);
  // The lines before Init (the configuration's warnings) wait for the log
  // limits of the configuration, so they stay in this start's log.
  LogStream.Hold();
  ManagerInstance = new SessionManager;
  ManagerInstance->SetProduct(OEMText::GetInstance());
  try {
    WarnIfConfigurationReadable(base + ".cf");
    FWIniParser parser("1.0");
    parser.ParseToObject(*ManagerInstance, base + ".cf", true);
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);
    ManagerInstance->Init();
    loop_terminated = 0;
    for (;;) {
      ManagerInstance->Select();
      if (loop_terminated != 0) break;
    }
    LogStream.Log(
        FWStringUtils::Printf("going down on signal %d", static_cast<int>(loop_terminated)));
  } catch (const FWException& e) {
    LogStream.Log(e.GetText());
  } catch (...) {
    LogStream.Log("Unhandled exception.");
  }

  ManagerInstance->Exit();
  delete ManagerInstance;
  ManagerInstance = nullptr;
  LogStream.Close();
  return 0;
}

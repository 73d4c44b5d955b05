#include "Daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Processes.h"
#include "TestSupport.h"

namespace testsupport {

std::string ConfigurationText(const std::vector<Settings>& ports, const Settings& manager) {
  const auto section = [](const std::string& header, const Settings& settings) {
    std::string text = "[" + header + "]\n";
    for (const auto& [key, value] : settings) text += key + "=\"" + value + "\"\n";
    return text;
  };
  // The manager's section is written even with no settings, as a bare header; a port entry
  // {"IncomingPort", "80"} becomes the line IncomingPort="80".
  std::string text = "FileVersion=1.0\n" + section("SessionManager", manager);
  for (const Settings& port : ports) text += section("SessionManager\\Ports\\MonitoringPort", port);
  return text;
}

Settings LoopbackPort(int port, const std::string& root, const std::string& password,
                      const std::string& key) {
  return {{"IncomingServer", "127.0.0.1"},
          {"IncomingPort", std::to_string(port)},
          {"DocumentRoot", root},
          {"Password", password},
          {"CipherKey", key}};
}

Daemon::Daemon(const std::string& directory) : dir(directory), binaryCopy(dir + "/velstrad") {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Daemon::~Daemon() {
  // Bound of the wait for a killed daemon to be reaped.
  constexpr std::chrono::seconds ReapLimit(5);
  // Alive also reaps a daemon that has already ended, so the kill can't reach a process that has
  // since been given its number.
  if (pid > 0 && Alive()) {
    kill(pid, SIGKILL);
    WaitExit(ReapLimit);
  }
  // One whose pid was never read (it wrote none, or too late) still runs
  // from its copy of the binary.
  for (pid_t stray : ProcessesRunning(binaryCopy)) {
    kill(stray, SIGKILL);
    // Any result but 0 ends the wait: the stray's pid once reaped, or -1 when it is not a child of
    // this process and can't be waited for.
    WaitUntil(ReapLimit, [&] { return waitpid(stray, nullptr, WNOHANG) != 0; });
  }
  ProcessGuard::ForgetBinary(binaryCopy);
}

bool Daemon::Launch(const std::string& binary, const std::vector<std::string>& arguments,
                    std::chrono::milliseconds limit) {
  startStatus = -1;
  startError.clear();
  std::error_code error;
  std::filesystem::copy_file(binary, binaryCopy, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) return false;
  ProcessGuard::WatchBinary(binaryCopy);
  std::vector<std::string> words{binaryCopy};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  exited = false;
  exitStatus = -1;
  // The starting command's standard error, read once it has ended.
  int errors[2];
  if (pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const pid_t child = fork();
  if (child < 0) {
    close(errors[0]);
    close(errors[1]);
    return false;
  }
  if (child == 0) {
    dup2(errors[1], STDERR_FILENO);
    execv(binaryCopy.c_str(), argv.data());
    _exit(127);
  }
  close(errors[1]);
  // One still running after the limit runs from the copy, so the
  // destructor ends it.
  int status = 0;
  if (WaitUntil(limit, [&] { return waitpid(child, &status, WNOHANG) == child; }))
    startStatus = ExitCode(status);
  char chunk[4096];
  for (ssize_t n; (n = read(errors[0], chunk, sizeof chunk)) > 0;)
    startError.append(chunk, static_cast<size_t>(n));
  close(errors[0]);
  return startStatus == 0;
}

bool Daemon::Start(const std::string& binary, const std::vector<std::string>& arguments,
                   std::chrono::milliseconds limit) {
  const std::string pidFile = PidFile();
  std::error_code ignored;
  std::filesystem::remove(pidFile, ignored);
  pid = 0;
  const bool started = Launch(binary, arguments, limit);
  if (std::filesystem::is_regular_file(pidFile, ignored)) {
    const std::string text = ReadFile(pidFile);
    if (text.find('\n') != std::string::npos) pid = std::atoi(text.c_str());
  }
  return started && pid > 0;
}

bool Daemon::StartListening(const std::string& binary, int listening) {
  return Start(binary) && WaitUntil(StartLimit, [&] {
           return CountInLog(" listening on ") >= static_cast<size_t>(listening);
         });
}

std::string Daemon::Log() const {
  return ReadFile(dir + "/Velstra.log");
}

bool Daemon::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil(limit, [&] { return Log().find(text) != std::string::npos; });
}

size_t Daemon::CountInLog(const std::string& text) const {
  return CountOf(Log(), text);
}

bool Daemon::Alive() {
  if (pid <= 0 || exited) return false;
  int status = 0;
  // 0 means still running; -1, for a pid that is no child of this process, counts as not alive but
  // records no status.
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) {
    Reaped(status);
    return false;
  }
  return r == 0;
}

void Daemon::Signal(int sig) const {
  if (pid > 0 && !exited) kill(pid, sig);
}

bool Daemon::SignalUntilLogged(int sig, const std::string& text, std::chrono::milliseconds limit) {
  // Longer than a pass of the loop, which acts on the signal.
  constexpr std::chrono::milliseconds Resend(300);
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  do {
    Signal(sig);
    if (WaitForLog(text, Resend)) return true;
  } while (Alive() && std::chrono::steady_clock::now() < deadline);
  // The daemon may have logged the text and exited between the last look at the log and the Alive
  // check.
  return Log().find(text) != std::string::npos;
}

int Daemon::WaitExit(std::chrono::milliseconds limit) {
  WaitUntil(limit, [&] { return !Alive(); });
  return exited ? exitStatus : -1;
}

int Daemon::Stop() {
  // One pass of the loop, and at most about five seconds for the worker
  // thread, with room for a loaded machine.
  constexpr std::chrono::seconds StopLimit(15);
  // Alive may reap the daemon in here already; WaitExit then returns the stored status.
  SignalUntilLogged(SIGTERM, "Going down on signal 15", StopLimit);
  return WaitExit(StopLimit);
}

int Daemon::WaitAnyChildExit(std::chrono::milliseconds limit) {
  WaitUntil(limit, [&] {
    int status = 0;
    // This takes the status of whichever child ends first, so no other child should be running;
    // having no child at all just polls on to the limit.
    const pid_t r = waitpid(-1, &status, WNOHANG);
    if (r <= 0) return false;
    Reaped(status);
    return true;
  });
  return exited ? exitStatus : -1;
}

void Daemon::Reaped(int status) {
  // From here on Signal sends nothing, as the kernel may reuse a reaped pid.
  exited = true;
  exitStatus = ExitCode(status);
}

}  // namespace testsupport

#include "HostLink.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

// What the program must not see of the client's environment.
const char* const SecretVariables[] = {"VELSTRA_CIPHER_KEY=", "VELSTRA_PASSWORD="};
// ssh notices a dead network hop within a minute, as keepalive does on TCP.
constexpr int ServerAliveSeconds = 15;
constexpr int ServerAliveCount = 3;

std::string ErrorText(int number) {
  return std::strerror(number);
}

// The program's path: as given when it holds a slash, else the first on
// PATH that may be run. Empty when there is none.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string directories = path && path[0] ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = directories.find(':', start);
    std::string directory = directories.substr(start, end - start);
    if (directory.empty()) directory = ".";
    const std::string candidate = directory + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

// A line of what the program said, as it may stand in a message: without
// the frames ssh draws around a warning; empty when nothing readable is
// left.
std::string MessageLine(std::string line) {
  const size_t first = line.find_first_not_of(" \t\r@");
  if (first == std::string::npos) return std::string();
  line = line.substr(first, line.find_last_not_of(" \t\r@") - first + 1);
  bool letters = false;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    letters = letters || std::isalpha(static_cast<unsigned char>(c));
  }
  // One line of a message, whatever a program writes on one.
  constexpr size_t MaxLine = 300;
  return letters ? line.substr(0, MaxLine) : std::string();
}

// The first and the last readable line of text.
void FirstAndLast(const std::string& text, std::string& first, std::string& last) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = MessageLine(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (first.empty()) first = line;
    last = line;
  }
}

// Puts from at to in a child about to exec: no longer closed by the exec.
void MoveDescriptor(int from, int to) {
  if (from == to)
    (void)fcntl(from, F_SETFD, 0);
  else
    (void)dup2(from, to);
}

}  // namespace

std::vector<std::string> LinkCommandLine(const HostWay& way, const std::string& host,
                                         const std::string& port,
                                         const std::vector<std::string>& ssh,
                                         std::chrono::milliseconds connectTimeout) {
  if (way.kind == HostWay::Command) {
    std::string command;
    for (size_t i = 0; i < way.command.size(); ++i) {
      const char c = way.command[i];
      if (c != '%' || i + 1 == way.command.size()) {
        command += c;
        continue;
      }
      const char what = way.command[++i];
      command += what == 'h' ? host : what == 'p' ? port : std::string(1, what);
    }
    // exec: the shell gives way to the command, which then ends with the link.
    return {"/bin/sh", "-c", "exec " + command};
  }
  if (way.kind != HostWay::Ssh) return {};
  const long seconds = static_cast<long>((connectTimeout.count() + 999) / 1000);
  std::vector<std::string> words = ssh;
  // Options given first win with ssh: the operator's (VELSTRA_SSH) before
  // these, these before ~/.ssh/config. Never a prompt, never a terminal.
  for (const std::string& option :
       {std::string("BatchMode=yes"), "ConnectTimeout=" + std::to_string(seconds),
        "ServerAliveInterval=" + std::to_string(ServerAliveSeconds),
        "ServerAliveCountMax=" + std::to_string(ServerAliveCount)}) {
    words.push_back("-o");
    words.push_back(option);
  }
  if (!way.jump.empty()) {
    words.push_back("-J");
    words.push_back(way.jump);
  }
  words.push_back("-W");
  words.push_back("127.0.0.1:" + port);
  // The host is never taken for an option.
  words.push_back("--");
  words.push_back(host);
  return words;
}

HostLink::~HostLink() {
  End();
  if (words >= 0) close(words);
  if (ended >= 0) close(ended);
}

std::string HostLink::Start(const std::vector<std::string>& argv) {
  if (argv.empty()) return "no command to run";
  const std::string program = FindProgram(argv[0]);
  if (program.empty()) return argv[0] + " is not installed (not found on PATH)";

  // Everything the child needs is made before the fork: a client with
  // threads may only make async-signal-safe calls in it.
  std::vector<char*> arguments;
  for (const std::string& word : argv) arguments.push_back(const_cast<char*>(word.c_str()));
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    bool secret = false;
    for (const char* name : SecretVariables)
      secret = secret || std::strncmp(*entry, name, std::strlen(name)) == 0;
    if (!secret) environment.push_back(*entry);
  }
  environment.push_back(nullptr);
  const std::string failure = "cannot run " + program + "\n";

  int ends[2], pipeEnds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return "cannot make a socket pair: " + ErrorText(errno);
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    return "cannot make a pipe: " + ErrorText(error);
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &standard, nullptr);
    // Above the three first, so that none is overwritten by another.
    const int in = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
    const int err = fcntl(pipeEnds[1], F_DUPFD_CLOEXEC, 3);
    if (in < 0 || err < 0) _exit(127);
    MoveDescriptor(in, 0);
    MoveDescriptor(in, 1);
    MoveDescriptor(err, 2);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execve(program.c_str(), arguments.data(), environment.data());
    if (write(2, failure.data(), failure.size()) < 0) {
      // Nowhere to say it.
    }
    _exit(127);
  }
  const int forkError = errno;
  close(ends[1]);
  close(pipeEnds[1]);
  if (child < 0) {
    close(ends[0]);
    close(pipeEnds[0]);
    return "cannot start " + program + ": " + ErrorText(forkError);
  }
  pid = child;
  stream = ends[0];
  words = pipeEnds[0];
  (void)fcntl(stream, F_SETFL, fcntl(stream, F_GETFL) | O_NONBLOCK);
  (void)fcntl(words, F_SETFL, fcntl(words, F_GETFL) | O_NONBLOCK);
  // Without a process descriptor the end of its standard error tells.
  ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return std::string();
}

void HostLink::CloseStream() {
  if (stream >= 0) close(stream);
  stream = -1;
}

void HostLink::Drain() {
  if (words < 0) return;
  char area[4096];
  for (;;) {
    const ssize_t n = read(words, area, sizeof area);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const size_t count = static_cast<size_t>(n);
    const size_t intoHead = std::min(count, MaxWords - head.size());
    head.append(area, intoHead);
    tail.append(area + intoHead, count - intoHead);
    if (tail.size() > MaxWords) tail.erase(0, tail.size() - MaxWords);
  }
}

bool HostLink::Ended() {
  if (pid < 0 || collected) return true;
  int raw = 0;
  const pid_t done = waitpid(pid, &raw, WNOHANG);
  if (done == 0 || (done < 0 && errno == EINTR)) return false;
  // ECHILD: someone else collected it; it is gone either way.
  status = done == pid ? raw : 0;
  collected = true;
  Drain();
  return true;
}

void HostLink::End() {
  CloseStream();
  if (pid < 0 || Ended()) return;
  endedByUs = true;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + EndWait;
  while (!Ended()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      int raw = 0;
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      status = raw;
      collected = true;
      return;
    }
    // Without a process descriptor, a short nap between two looks.
    if (ended >= 0) {
      pollfd wait = {ended, POLLIN, 0};
      (void)poll(&wait, 1, static_cast<int>(left.count()));
    } else {
      Drain();
      usleep(10000);
    }
  }
}

bool HostLink::Failed() const {
  if (!collected || endedByUs) return false;
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string HostLink::StatusText() const {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::string HostLink::Words() const {
  std::string first, last, unused;
  FirstAndLast(head, first, last);
  if (!tail.empty()) FirstAndLast(tail, unused, last);
  if (first.empty() || first == last) return last;
  const char end = first.back();
  return first + (end == '.' || end == '!' || end == ':' ? " " : "; ") + last;
}

/*
 * Starts, watches and kills the processes of a test and reads their state from /proc. A forked
 * guard reads lines from a pipe, keeps the sets of executables and groups they name, and kills
 * those when the pipe reaches its end. ChildProcess::Start registers each new group there, and the
 * destructor strikes it off only once the child is reaped, because until then the number cannot
 * pass to another process. The state shared by these parts is the pipe's write end: Tell writes to
 * it, and a child made by ForkChild closes its copy.
 */
#include "Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "TestSupport.h"

extern char** environ;

namespace testsupport {

namespace {

// The test program's end of the guard's pipe; -1 before Start.
std::atomic<int> guardPipe{-1};

// An executable's path as /proc shows it.
std::string Canonical(const std::string& path) {
  // A path whose last parts do not exist still resolves as far as it can; on an error the result
  // is empty and the path is used as given.
  std::error_code ignored;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ignored);
  return canonical.empty() ? path : canonical.string();
}

// Takes only the entries that are a number throughout: "1234" gives 1234, while "self" parses to 0
// and is left out. The list is a snapshot, so a process may be gone by the time a caller looks at
// it.
std::vector<pid_t> ProcessIds() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

// readlink writes no terminating zero, so the length it returns delimits the text. A link that
// cannot be read gives an empty string.
std::string LinkTarget(const std::string& link) {
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// Tells the guard one line; lines shorter than PIPE_BUF arrive whole, from
// whichever thread.
void Tell(const std::string& line) {
  // Starting here as well lets a watch work in a program whose main did not start the guard; after
  // the first call it does nothing.
  ProcessGuard::Start();
  const int fd = guardPipe;
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t n;
  while ((n = write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
}

// The guard itself: reads what to watch until the program's end of the
// pipe closes, then kills what is left. Never returns.
[[noreturn]] void Guard(int pipe) {
  setsid();
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(number, SIG_IGN);
  prctl(PR_SET_NAME, "test-guard");
  // Only the pipe stays open: a guard holding the program's standard
  // output would keep the test runner waiting for its end.
  dup2(pipe, 0);
  const int none = open("/dev/null", O_RDWR);
  dup2(none, 1);
  dup2(none, 2);
  // This also closes the guard's inherited copy of the pipe's write end. With that copy open the
  // read below would never see the end of the pipe, and the guard would wait for itself.
  closefrom(3);

  std::set<std::string> binaries;
  std::set<pid_t> groups;
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // A read may stop in the middle of a line, so the unfinished rest stays in pending: "+g 12"
    // followed by "34\n" adds group 1234, not 12.
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      // substr(3) throws on a line shorter than three characters.
      if (line.size() < 3) continue;
      const std::string what = line.substr(3);
      if (line.compare(0, 3, "+b ") == 0) binaries.insert(what);
      if (line.compare(0, 3, "-b ") == 0) binaries.erase(what);
      if (line.compare(0, 3, "+g ") == 0) groups.insert(std::atoi(what.c_str()));
      if (line.compare(0, 3, "-g ") == 0) groups.erase(std::atoi(what.c_str()));
    }
  }
  // kill(-1) would reach every process the user may signal and kill(0) the guard's own group, so
  // only numbers above 1 are used.
  for (pid_t group : groups)
    if (group > 1) kill(-group, SIGKILL);
  // Searching by executable also finds a daemon that has moved to a group or session of its own,
  // which the kills above miss.
  for (const std::string& binary : binaries)
    for (pid_t pid : ProcessesRunning(binary)) kill(pid, SIGKILL);
  // _exit skips the exit handlers and the unflushed output buffers that the guard inherited from
  // the test program by the fork.
  _exit(0);
}

}  // namespace

// Takes the status of a process that has ended: an exit with 3 gives 3, an end by SIGKILL (9)
// gives 137.
int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ProcessGuard::Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    // Close-on-exec keeps the write end out of programs the test runs; one that held it would
    // delay the guard past the test's end. If the pipe or the fork fails, guardPipe stays -1 and
    // Tell drops its lines.
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t guard = fork();
    if (guard == 0) Guard(ends[0]);
    close(ends[0]);
    if (guard < 0) {
      close(ends[1]);
      return;
    }
    guardPipe = ends[1];
  });
}

// The path is resolved before it is sent, so that it matches what /proc shows and a later
// ForgetBinary with another spelling of it removes the same entry.
void ProcessGuard::WatchBinary(const std::string& path) {
  Tell("+b " + Canonical(path));
}

void ProcessGuard::ForgetBinary(const std::string& path) {
  Tell("-b " + Canonical(path));
}

void ProcessGuard::WatchGroup(pid_t group) {
  Tell("+g " + std::to_string(group));
}

void ProcessGuard::ForgetGroup(pid_t group) {
  Tell("-g " + std::to_string(group));
}

// An unset, empty or "0" variable means no lock is wanted; fd then stays -1 and Held() is true.
// When the lock is wanted, each early return below leaves fd at -1, which makes Held() false.
MeasuringLock::MeasuringLock() {
  const char* measuring = std::getenv("VELSTRA_TEST_MEASURING");
  wanted = measuring != nullptr && *measuring != '\0' && std::strcmp(measuring, "0") != 0;
  if (!wanted) return;
  const std::string path =
      (std::filesystem::temp_directory_path() / "velstra-measuring.lock").string();
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (file < 0) return;
  // Another program's measurements take well under this each.
  constexpr auto Retry = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + Limit;
  // A blocking flock has no time limit, so the lock is tried without blocking until the deadline.
  while (flock(file, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      close(file);
      return;
    }
    std::this_thread::sleep_for(Retry);
  }
  fd = file;
}

MeasuringLock::~MeasuringLock() {
  if (fd >= 0) close(fd);
}

pid_t ForkChild() {
  // Read before the fork, so the child can tell its real parent from the process that adopts it if
  // the parent dies early.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the setting took.
  if (getppid() != parent) _exit(127);
  const int fd = guardPipe;
  if (fd >= 0) close(fd);
  return 0;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  Start(argv, options);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& outFile,
                           const std::string& errFile,
                           const std::vector<std::string>& environment) {
  Options options;
  options.out = outFile;
  options.err = errFile;
  options.environment = environment;
  Start(argv, options);
}

void ChildProcess::Start(const std::vector<std::string>& argv, const Options& options) {
  out = options.out;
  err = options.err;
  // Everything the child needs is made here: between fork and exec it only
  // rearranges descriptors.
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  std::vector<std::string> settings;
  if (!options.cleanEnvironment) {
    for (char** setting = environ; *setting != nullptr; ++setting) {
      const std::string text = *setting;
      // The name keeps its equals sign, so a new "PATH=/x" replaces "PATH=/bin" but leaves
      // "PATHEXT=1" alone.
      const std::string name = text.substr(0, text.find('=') + 1);
      const bool replaced =
          std::any_of(options.environment.begin(), options.environment.end(),
                      [&](const std::string& s) { return s.compare(0, name.size(), name) == 0; });
      if (!replaced) settings.push_back(text);
    }
  }
  settings.insert(settings.end(), options.environment.begin(), options.environment.end());
  // Pointers are taken only once settings is complete: adding to it later could move the strings
  // and leave these dangling.
  std::vector<char*> variables;
  for (const std::string& setting : settings)
    variables.push_back(const_cast<char*>(setting.c_str()));
  variables.push_back(nullptr);
  const auto openOutput = [](const std::string& path) {
    return open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0600);
  };
  // The descriptors opened here close at exec, while the copies dup2 makes on 0, 1 and 2 do not
  // carry that flag and stay open in the program.
  const int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int o = options.outputDescriptor >= 0 ? options.outputDescriptor : openOutput(out);
  const int e = openOutput(err);
  const pid_t parent = getpid();

  pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    dup2(none, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Returns only on failure. The child then exits with 127, so a program that cannot be run
    // still counts as Started() and shows up as exit code 127.
    execvpe(words[0], words.data(), variables.data());
    _exit(127);
  }
  // Set here too: the test may signal the group before the child ran.
  if (pid > 0) {
    // The child makes the same call, so a failure here because it has already run exec does no
    // harm.
    setpgid(pid, pid);
    ProcessGuard::WatchGroup(pid);
  }
  close(none);
  // A descriptor given by the caller stays the caller's to close. If it is a pipe's write end, the
  // reader sees no end while that copy is open.
  if (o != options.outputDescriptor) close(o);
  close(e);
}

// A code below 0 means the child was not reaped yet, so its number is still its own and the group
// can be killed by it.
ChildProcess::~ChildProcess() {
  if (pid > 0 && code < 0) {
    KillGroup();
    waitpid(pid, nullptr, 0);
  }
  if (pid > 0) ProcessGuard::ForgetGroup(pid);
}

void ChildProcess::KillGroup() {
  kill(-pid, SIGKILL);
}

// Reaches the process itself, not its group. Once the code is known the number may belong to
// another process, so nothing is sent.
void ChildProcess::Signal(int number) const {
  if (pid > 0 && code < 0) kill(pid, number);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  WaitUntil(limit, [&] {
    // WNOWAIT leaves an ended child unreaped. With WNOHANG, waitid also succeeds when nothing has
    // ended, and the zeroed si_pid tells that case apart.
    siginfo_t info = {};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid)
      return false;
    // Until it is reaped its number stays its group's: what it left
    // running in the group ends with it.
    KillGroup();
    int status = 0;
    waitpid(pid, &status, 0);
    code = ExitCode(status);
    return true;
  });
  return code;
}

int ChildProcess::WaitOrKill(std::chrono::milliseconds limit) {
  if (Wait(limit) >= 0 || pid <= 0) return code;
  KillGroup();
  waitpid(pid, nullptr, 0);
  // The caller gets -1 for the timeout, but the stored code becomes 137, which keeps Signal and
  // the destructor from using the reaped number again.
  code = 128 + SIGKILL;
  return -1;
}

std::string ChildProcess::Out() const {
  return ReadFile(out);
}

std::string ChildProcess::Err() const {
  return ReadFile(err);
}

namespace {

// A number of /proc/.../status, by its field name ("VmRSS:"); -1 if none.
long StatusField(pid_t pid, const std::string& name) {
  // atol skips the blanks after the name and stops at the unit: "VmRSS:   1234 kB" gives 1234. A
  // zombie has no VmRSS line and gives -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size(), name) == 0) return std::atol(line.c_str() + name.size());
  return -1;
}

// The descriptor numbers the process holds; false when they cannot be read.
bool Descriptors(pid_t pid, std::vector<int>& numbers) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') numbers.push_back(std::atoi(entry->d_name));
  closedir(dir);
  return true;
}

// The fields of /proc/.../stat after the program's name, from the state on.
std::vector<std::string> StatFields(const std::string& path) {
  const std::string stat = ReadFile(path);
  // The name in parentheses may itself hold blanks and parentheses, as in "12 (a) b) S 1", so the
  // last one is sought; the state follows it after one blank.
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream words(stat.substr(close + 2));
  for (std::string field; words >> field;) fields.push_back(field);
  return fields;
}

}  // namespace

long RssKib(pid_t pid) {
  return StatusField(pid, "VmRSS:");
}

int ThreadCount(pid_t pid) {
  return static_cast<int>(StatusField(pid, "Threads:"));
}

int OpenDescriptors(pid_t pid) {
  std::vector<int> numbers;
  return Descriptors(pid, numbers) ? static_cast<int>(numbers.size()) : -1;
}

int LowestFreeDescriptor(pid_t pid) {
  std::vector<int> used;
  if (!Descriptors(pid, used)) return -1;
  // The directory's order is not relied on. With 0, 1, 2 and 4 in use, lowest climbs to 3 and
  // stops at 4; with none in use the answer is 0.
  std::sort(used.begin(), used.end());
  int lowest = 0;
  for (int fd : used) {
    if (fd != lowest) break;
    ++lowest;
  }
  return lowest;
}

double CpuSeconds(pid_t pid) {
  // The state is the stat file's third field; utime and stime are the
  // fourteenth and fifteenth.
  const std::vector<std::string> fields = StatFields("/proc/" + std::to_string(pid) + "/stat");
  // fields[0] is the third field, so the fourteenth and fifteenth are at 11 and 12, and 13 entries
  // are needed. At 100 ticks a second, 250 ticks give 2.5.
  if (fields.size() < 13) return -1;
  const unsigned long long ticks = std::strtoull(fields[11].c_str(), nullptr, 10) +
                                   std::strtoull(fields[12].c_str(), nullptr, 10);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes the kernel's thread number. S is an interruptible sleep and D an uninterruptible one; a
// thread that is gone has no fields and gives false.
bool ThreadSleeping(pid_t thread) {
  const std::vector<std::string> fields =
      StatFields("/proc/self/task/" + std::to_string(thread) + "/stat");
  return !fields.empty() && (fields[0] == "S" || fields[0] == "D");
}

bool ThreadExists(pid_t thread) {
  return FileExists("/proc/self/task/" + std::to_string(thread));
}

std::vector<pid_t> ProcessesRunning(const std::string& path) {
  const std::string wanted = Canonical(path);
  std::vector<pid_t> running;
  for (pid_t pid : ProcessIds()) {
    const std::string exe = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
    // The kernel adds this suffix once the file is removed, so a daemon that outlives its
    // executable is still found.
    if (exe == wanted || exe == wanted + " (deleted)") running.push_back(pid);
  }
  return running;
}

bool HoldsConnection(pid_t pid, const sockaddr_in& local, const sockaddr_in& remote) {
  // The system's table shows an address as the hexadecimal of its 32 bits
  // as they lie in memory, and the port as a number.
  const auto endText = [](const sockaddr_in& end) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X:%04X", end.sin_addr.s_addr, ntohs(end.sin_port));
    return std::string(text);
  };
  const std::string localText = endText(local), remoteText = endText(remote);
  std::istringstream table(ReadFile("/proc/net/tcp"));
  std::string line, inode;
  std::getline(table, line);  // the column titles
  // On loopback the table lists both ends of a connection, with the addresses swapped; comparing
  // both columns in order picks the socket of the local end asked for.
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, skipped;
    fields >> slot >> localField >> remoteField;
    // State, queues, timer, retransmits, uid and timeout come before the inode.
    for (int k = 0; k < 6; ++k) fields >> skipped;
    if (localField == localText && remoteField == remoteText) fields >> inode;
  }
  // A socket no process holds any more, such as one in TIME_WAIT, is listed with inode 0.
  if (inode.empty() || inode == "0") return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::vector<int> numbers;
  if (!Descriptors(pid, numbers)) return false;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd/";
  return std::any_of(numbers.begin(), numbers.end(),
                     [&](int fd) { return LinkTarget(directory + std::to_string(fd)) == wanted; });
}

}  // namespace testsupport

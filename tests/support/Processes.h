// Processes a test starts, and what /proc tells about them. Whatever a test
// starts ends with it, however the test ends: the objects below end their
// processes when they go, and the process guard ends what is left when the
// test program itself is killed or interrupted.
#ifndef TESTS_SUPPORT_PROCESSES_H
#define TESTS_SUPPORT_PROCESSES_H

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

// A process of its own, forked at the program's start while it has one
// thread, that outlives the test program by a moment: when the program
// ends in any way (its last descriptor of the guard's pipe closes), the
// guard kills what the program told it about and is still running. It
// leads a session of its own, so an interrupt of the terminal or a kill of
// the program's process group does not reach it.
class ProcessGuard {
 public:
  // Forks the guard; the test program's main calls it before the tests.
  static void Start();
  // Every process running the executable at path: a daemon is started
  // from a copy of its own in the test's directory, so the path names the
  // processes of this test alone.
  static void WatchBinary(const std::string& path);
  static void ForgetBinary(const std::string& path);
  // Every process of a process group this test made.
  static void WatchGroup(pid_t group);
  static void ForgetGroup(pid_t group);
};

// For a test program that measures the daemon's memory, CPU or pace
// (VELSTRA_TEST_MEASURING set by CTest): holds a lock file in the system's
// temporary directory, so that no two such programs on this machine, of
// any build, measure at once. Waits for it at most Limit.
class MeasuringLock {
 public:
  static constexpr std::chrono::seconds Limit{200};

  MeasuringLock();
  ~MeasuringLock();
  MeasuringLock(const MeasuringLock&) = delete;
  MeasuringLock& operator=(const MeasuringLock&) = delete;

  // False when the lock was wanted and not had in time.
  bool Held() const { return wanted == (fd >= 0); }

 private:
  bool wanted = false;
  int fd = -1;
};

// The exit code a wait's status stands for: 128 + the signal for a signal.
int ExitCode(int status);

// fork() for a child that does not exec at once: it dies with the test's
// thread that forked it, and holds no end of the guard's pipe (a child
// left holding one would keep the guard waiting). Returns as fork does.
pid_t ForkChild();

// A program run by a test: its own process group (so that whatever it
// starts ends with it), its output in files, every wait bounded, and the
// group killed when the object goes, whatever the test did.
class ChildProcess {
 public:
  struct Options {
    // Standard output and error go to these files (nowhere when empty);
    // outputDescriptor, when given, takes standard output instead (a pipe's
    // end, say).
    std::string out, err;
    int outputDescriptor = -1;
    // "NAME=value" settings added to the test's environment, or with
    // cleanEnvironment, the whole environment.
    std::vector<std::string> environment;
    bool cleanEnvironment = false;
  };

  // Runs argv[0] (found on PATH when it has no slash).
  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  // The common form: output and error in the files, environment added.
  ChildProcess(const std::vector<std::string>& argv, const std::string& outFile,
               const std::string& errFile, const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  void Signal(int number) const;
  // The exit code (128 + the signal for a signal); -1 when it still runs
  // after the limit, which is scaled for this build.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Wait, and a process still running after it is killed (-1 then).
  int WaitOrKill(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string Out() const;
  std::string Err() const;

 private:
  void Start(const std::vector<std::string>& argv, const Options& options);
  void KillGroup();

  std::string out, err;
  pid_t pid = -1;
  int code = -1;
};

// What /proc tells about another process; -1 when it cannot be read.
long RssKib(pid_t pid);
int ThreadCount(pid_t pid);
int OpenDescriptors(pid_t pid);
// The number the process's next new descriptor gets: below a limit of
// that number, no descriptor can be opened.
int LowestFreeDescriptor(pid_t pid);
// User plus system CPU time of the process, in seconds.
double CpuSeconds(pid_t pid);
// Whether the thread (of this process) sleeps in a blocking call, and
// whether it exists at all.
bool ThreadSleeping(pid_t thread);
bool ThreadExists(pid_t thread);
// The processes running the executable at path.
std::vector<pid_t> ProcessesRunning(const std::string& path);

// Whether process pid holds the TCP socket whose local end is local and
// whose remote end is remote: which process a connection that reached a
// test's server comes from.
bool HoldsConnection(pid_t pid, const sockaddr_in& local, const sockaddr_in& remote);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESSES_H

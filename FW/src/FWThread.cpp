#include "FWThread.h"

#include <cerrno>
#include <ctime>
#include <exception>

#include "FWException.h"
#include "FWStringUtils.h"

namespace {

constexpr unsigned long MillisecondsPerSecond = 1000;
constexpr long NanosecondsPerMillisecond = 1000000;

// Holds the mutex for a scope; also releases it when a cancelled worker
// unwinds out of the wait in Suspend, which returns with the mutex held.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t& mutex) : mutex(mutex) { pthread_mutex_lock(&mutex); }
  ~MutexHold() { pthread_mutex_unlock(&mutex); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  pthread_mutex_t& mutex;
};

// Inside a catch (...): true for the unwinding of a cancelled thread, which
// is no C++ exception and must go on. current_exception looks only at the
// unwind header's class and gives nothing for such a foreign unwinding;
// asking for the exception's type would read a C++ header it does not have.
// (Matching abi::__forced_unwind by reference binds a reference to no object.)
bool IsCancellation() {
  return !std::current_exception();
}

}  // namespace

extern "C" void* ThreadCallback(void* thread) {
  // Cancellation acts only inside CancelPoint scopes, never in the middle of
  // the body's own bookkeeping.
  int ignored;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &ignored);
  static_cast<FWThread*>(thread)->Callback();
  return nullptr;
}

FWThread::CancelPoint::CancelPoint() {
  pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &previous);
}

FWThread::CancelPoint::~CancelPoint() {
  int ignored;
  pthread_setcancelstate(previous, &ignored);
}

FWThread::FWThread() {
  pthread_cond_init(&condition, nullptr);
  pthread_mutex_init(&mutex, nullptr);
}

FWThread::~FWThread() {
  try {
    Kill();
  } catch (...) {
    // Kill has stopped the thread before passing a subscriber's failure on.
  }
  Reap();
  pthread_cond_destroy(&condition);
  pthread_mutex_destroy(&mutex);
}

void FWThread::SendEvent(int code) {
  NotificationSend(FWNotification("", code, FWNThreadEvent));
}

int FWThread::ThreadMain() {
  if (!WasKilled()) SendEvent(EventBody);
  MutexHold hold(mutex);
  return exitCode;
}

void FWThread::Run() {
  if (IsRunning()) FW_THROW(OperationFailed, "thread create", "thread is still running");
  // A thread that ended on its own is still to be joined.
  Reap();
  SendEvent(EventCreate);
  Lock();
  killed = false;
  finished = false;
  suspended = false;
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, ThreadCallback, this);
  if (error != 0) {
    Unlock();
    FW_THROW(OperationFailed, "thread create", GetErrorMessage(error));
  }
  handle = thread;
  created = thread;
  joinPending = true;
  Unlock();
}

int FWThread::Callback() {
  int code = -1;
  bool failed = false;
  FWNotification failure;
  try {
    code = ThreadMain();
  } catch (const FWException& e) {
    failure = e.GetMessage();
    failed = true;
  } catch (...) {
    // Kill is cancelling this thread and has set the final state.
    if (IsCancellation()) throw;
    failure = FWMOperationFailed("execute", "unhandled exception");
    failed = true;
  }
  // Reported once the handler is left: a subscriber may park the worker
  // there, and a kill's unwinding that met a handler still in progress would
  // end the process.
  if (failed) {
    code = -1;
    Report(failure);
  }
  MutexHold hold(mutex);
  // After a kill the state (exit code -1) is already final.
  if (!killed) {
    exitCode = code;
    finished = true;
    handle = 0;
  }
  return code;
}

void FWThread::Report(const FWNotification& failure) {
  if (WasKilled()) return;
  try {
    NotificationSend(failure);
  } catch (...) {
    if (IsCancellation()) throw;
    // A subscriber that fails on a failure report leaves nobody to tell.
  }
}

void FWThread::Kill() {
  pthread_t victim;
  std::exception_ptr failure;
  {
    MutexHold hold(mutex);
    if (handle == 0) return;
    // A subscriber that fails on the event does not stop the kill.
    try {
      SendEvent(EventKill);
    } catch (...) {
      failure = std::current_exception();
    }
    victim = handle;
    killed = true;
    exitCode = -1;
    finished = true;
    handle = 0;
  }
  // A thread killing itself just stops reporting; it ends when it returns.
  if (!pthread_equal(victim, pthread_self())) {
    pthread_cancel(victim);
    // Joined outside the mutex: a worker leaving Suspend needs it.
    Reap();
  }
  if (failure) std::rethrow_exception(failure);
}

void FWThread::Reap() {
  Lock();
  const bool pending = joinPending;
  const pthread_t thread = created;
  joinPending = false;
  created = 0;
  Unlock();
  if (!pending) return;
  if (pthread_equal(thread, pthread_self()))
    pthread_detach(thread);
  else
    pthread_join(thread, nullptr);
}

int FWThread::Wait() {
  Lock();
  const bool pending = joinPending;
  const pthread_t thread = created;
  const bool self = pending && pthread_equal(thread, pthread_self()) != 0;
  if (pending && !self) {
    joinPending = false;
    created = 0;
  }
  Unlock();
  if (pending) {
    const int error = self ? EDEADLK : pthread_join(thread, nullptr);
    if (error != 0) FW_THROW(OperationFailed, "thread wait", GetErrorMessage(error));
  }
  SendEvent(EventJoined);
  MutexHold hold(mutex);
  return exitCode;
}

void FWThread::Suspend() {
  MutexHold hold(mutex);
  if (handle == 0 || suspended) return;
  if (!pthread_equal(handle, pthread_self())) FW_THROW(AssertionFailed, "Thread == pthread_self()");
  suspended = true;
  CancelPoint cancellable;
  while (suspended && handle != 0) pthread_cond_wait(&condition, &mutex);
}

void FWThread::Resume() {
  MutexHold hold(mutex);
  if (handle == 0 || !suspended) return;
  suspended = false;
  pthread_cond_signal(&condition);
}

bool FWThread::IsStarted() const {
  MutexHold hold(mutex);
  return handle != 0 || finished;
}

bool FWThread::IsSuspended() const {
  MutexHold hold(mutex);
  return handle != 0 && suspended;
}

bool FWThread::IsFinished() const {
  MutexHold hold(mutex);
  return finished;
}

bool FWThread::WasKilled() const {
  MutexHold hold(mutex);
  return killed;
}

bool FWThread::IsRunning() const {
  MutexHold hold(mutex);
  return handle != 0;
}

void FWThread::Clear() {
  Kill();
  Reap();
  MutexHold hold(mutex);
  finished = false;
  suspended = false;
}

void FWThread::Lock() const {
  pthread_mutex_lock(&mutex);
}

void FWThread::Unlock() const {
  pthread_mutex_unlock(&mutex);
}

void FWThread::Sleep(unsigned long ms) {
  timespec remaining;
  remaining.tv_sec = static_cast<time_t>(ms / MillisecondsPerSecond);
  remaining.tv_nsec = static_cast<long>(ms % MillisecondsPerSecond) * NanosecondsPerMillisecond;
  CancelPoint cancellable;
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

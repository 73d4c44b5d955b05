// One POSIX thread that announces its life to its subscribers.
//
// A plain FWThread is not subclassed: its body sends the code-0 event and a
// subscriber does the work inside that notification, on the new thread.
// Events (type FWNThreadEvent, empty text): 0 the body runs (new thread),
// 1 the thread was joined (Wait), 2 the thread is about to be created (Run),
// 3 the thread is about to be killed (Kill). A body that throws also sends
// the message of the failure, on the new thread.
//
// Ending a thread by force: the worker runs with cancellation disabled
// except inside CancelPoint scopes, which wrap every call that may block for
// long (socket transfers and connects, Sleep, the wait in Suspend). Kill
// cancels the thread and joins it before it returns, so once Kill (or the
// destructor) is done the worker no longer runs: it can touch neither this
// object nor a subscriber afterwards. A cancelled worker unwinds its stack,
// running destructors; code on that path must not swallow the unwinding
// (catch (...) has to rethrow abi::__forced_unwind), nor reach a CancelPoint
// while a catch handler is in progress (the unwinding cannot be caught
// there; the process would end). A worker caught in a long call outside a
// CancelPoint is waited for; a host name lookup is not such a call (the
// socket manager waits for it at a cancellation point).
//
// The system thread is joinable and always joined (by Wait, Kill, Clear, the
// next Run or the destructor), so no thread resource is left behind. Run,
// Wait, Kill, Clear and the destructor are meant for one controlling thread.
#ifndef FW_FWTHREAD_H
#define FW_FWTHREAD_H

#include <pthread.h>

#include "FWPublishSubscribe.h"

class FWThread : public FWPublisher {
 public:
  // Codes of the thread's own events.
  enum EventCode { EventBody = 0, EventJoined = 1, EventCreate = 2, EventKill = 3 };

  // Lets Kill cancel the calling thread while the scope lasts; restores the
  // previous cancellation state on exit. Harmless on threads never cancelled.
  class CancelPoint {
   public:
    CancelPoint();
    ~CancelPoint();
    CancelPoint(const CancelPoint&) = delete;
    CancelPoint& operator=(const CancelPoint&) = delete;

   private:
    int previous;
  };

  FWThread();
  FWThread(const FWThread&) = delete;
  FWThread& operator=(const FWThread&) = delete;
  // Kills a running thread, then detaches every subscriber.
  virtual ~FWThread();

  // The body; the default sends the code-0 event and returns exitCode.
  virtual int ThreadMain();

  // Sends code 2 and starts the thread; throws FWEOperationFailed
  // ("thread create") when the system refuses or a thread still runs.
  void Run();
  // What the new thread executes: ThreadMain, failures turned into
  // notifications, then the final state under the mutex.
  int Callback();
  // Ends a running thread by force (code 3 first, sent under the mutex, so
  // subscribers must not call back into this object for it). Returns once
  // the thread has stopped.
  void Kill();
  // Joins the thread, sends code 1 and returns exitCode; throws
  // FWEOperationFailed ("thread wait") when the join fails.
  int Wait();
  // Parks the calling thread, which must be this object's, until Resume.
  void Suspend();
  void Resume();

  bool IsStarted() const;
  bool IsSuspended() const;
  bool IsFinished() const;
  // Kill, then back to not started.
  void Clear();

  void Lock() const;
  void Unlock() const;

  // Sleeps ms milliseconds, resuming after signal interruptions; a
  // cancellation point for a worker being killed.
  static void Sleep(unsigned long ms);

 private:
  // Joins (or, on the thread itself, detaches) a thread not yet joined.
  void Reap();
  // True when the thread was killed: the worker then sends nothing more.
  bool WasKilled() const;
  bool IsRunning() const;
  // Sends a failure of the body from the worker, unless it was killed.
  void Report(const FWNotification& failure);
  void SendEvent(int code);

  bool finished = false;
  int exitCode = 0;
  bool suspended = false;
  pthread_t handle = 0;
  pthread_cond_t condition;
  mutable pthread_mutex_t mutex;
  // Set by Kill until the next Run; guarded by mutex.
  bool killed = false;
  // The last created thread, until it is joined; guarded by mutex.
  pthread_t created = 0;
  bool joinPending = false;
};

// The start routine handed to pthread_create: Callback on the FWThread given.
extern "C" void* ThreadCallback(void* thread);

#endif  // FW_FWTHREAD_H

// The loop both clients run their feed sessions on: the wake-up pipe, the
// poll set of the sessions' descriptors, the wait until the nearest
// deadline, and the hand-out of what the wait saw. velstra-tail runs it on
// its one thread; velstra-web's gateway on its feeds' thread, with its lock
// let go while it waits and dispatches.
//
// Owns the wake-up pipe; the sessions belong to the caller, who must keep
// every session given to Wait until Dispatch has run.
#ifndef TOOLS_FEEDDRIVER_H
#define TOOLS_FEEDDRIVER_H

#include <poll.h>

#include <string>
#include <vector>

#include "FeedSession.h"

class FeedDriver {
 public:
  FeedDriver();
  ~FeedDriver();
  FeedDriver(const FeedDriver&) = delete;
  FeedDriver& operator=(const FeedDriver&) = delete;

  // Async-signal-safe and callable from any thread: ends the wait, with
  // byte among the bytes it hands back (a signal's number, say).
  void Wake(char byte = 1);
  // Waits until a session's descriptor is ready, a wake-up, until or the
  // nearest deadline of a session, whichever comes first; sessions that are
  // done are left out. extra, when given, is polled too and its revents set.
  // The bytes of the wake-ups are appended to woken. False when poll failed
  // (errno says why).
  bool Wait(const std::vector<FeedSession*>& sessions, TailClock::time_point until,
            std::string& woken, pollfd* extra = nullptr);
  // Hands what the last Wait saw to its sessions, then gives each its time.
  void Dispatch(TailClock::time_point now);

 private:
  int wakeRead = -1;
  int wakeWrite = -1;
  std::vector<pollfd> waits;
  // The sessions of the last Wait: those polled (in the order of waits,
  // after the pipe and extra) and all of them.
  std::vector<FeedSession*> polled;
  std::vector<FeedSession*> waited;
  size_t firstSession = 1;
};

#endif  // TOOLS_FEEDDRIVER_H

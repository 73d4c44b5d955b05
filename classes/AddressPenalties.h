// Failed logins by client address, and the pace of the password checks of
// an address that fails too often. An address with more than freeFailures
// failed logins within failureWindow is slowed: each of its password
// checks, on any of its connections, waits until the last one's delay has
// passed, and the delay starts at firstCheckDelay and doubles with each
// further failure up to maxCheckDelay; it stays until a whole window has
// passed without a failure. Connections waiting for a check of the same
// address take their turns in the order they began to wait, so a client
// with the right password waits behind those before it, never for ever.
// Nothing is refused and no session is
// ended here: a right password is still checked, only later, and a session
// that has logged in is never touched. The caller supplies the time and the
// bounds, so the rules can be tested.
//
// Holds copies of the addresses only, at most maxAddresses of them.
#ifndef CLASSES_ADDRESSPENALTIES_H
#define CLASSES_ADDRESSPENALTIES_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>

#include "MonitoringBounds.h"

class AddressPenalties {
 public:
  typedef std::chrono::steady_clock Clock;

  // What a check did to the address's pace.
  struct Outcome {
    // The wait before the address's next check; zero when not slowed.
    Clock::duration delay = Clock::duration::zero();
    // This check began the slowing.
    bool started = false;
  };

  // When the address's next password check may be made; a time not after
  // now when it may be made at once.
  Clock::time_point CheckDue(const std::string& address) const;
  // Whether who (a connection) may make the address's check now: when it is
  // due and no connection waits longer. One that may not is queued.
  bool TakeTurn(const std::string& address, const void* who, Clock::time_point now);
  // who waits no more (it is gone).
  void Leave(const std::string& address, const void* who);
  // Records a password check made now, counting it as a failure if it
  // failed.
  Outcome RecordCheck(const std::string& address, bool failed, Clock::time_point now,
                      const MonitoringBounds& bounds);
  // Forgets the addresses quiet for longer than the bounds remember.
  void Expire(Clock::time_point now, const MonitoringBounds& bounds);

  size_t Size() const { return records.size(); }

 private:
  struct Record {
    std::deque<Clock::time_point> failures;
    Clock::duration delay = Clock::duration::zero();
    Clock::time_point due;
    Clock::time_point lastSeen;
    // Connections waiting for a check, longest first.
    std::deque<const void*> waiting;
  };
  void MakeRoom();

  std::map<std::string, Record> records;
};

#endif  // CLASSES_ADDRESSPENALTIES_H

// Failed logins by client address, and the addresses refused for a while
// because theirs came too fast. An address with more than MaxFailures
// failed logins within FailureWindow is refused for FirstPenalty; each
// further penalty of an address lasts twice as long as its last, up to
// MaxPenalty. Opening new connections resets nothing: the count belongs to
// the address. The caller supplies the time, so the rules can be tested.
//
// Holds copies of the addresses only, at most MaxAddresses of them.
#ifndef CLASSES_ADDRESSPENALTIES_H
#define CLASSES_ADDRESSPENALTIES_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

class AddressPenalties {
 public:
  typedef std::chrono::steady_clock Clock;

  // Ten wrong passwords a minute is more than a person mistyping makes and
  // far less than a guesser wants.
  static constexpr size_t MaxFailures = 10;
  static constexpr std::chrono::seconds FailureWindow{60};
  // The first refusal outlasts the window, so a guesser that waits it out
  // gains nothing; doubling makes persistence cost more each time.
  static constexpr std::chrono::seconds FirstPenalty{60};
  static constexpr std::chrono::seconds MaxPenalty{3600};
  // An address quiet this long since its last failure or penalty is
  // forgotten, and a later penalty starts at the first length again.
  static constexpr std::chrono::seconds Memory{2 * 3600};
  // Addresses remembered at once (about a hundred bytes each); past it, the
  // one quiet longest among those not refused makes room.
  static constexpr size_t MaxAddresses = 10000;

  // A penalty that has ended, with the connections it refused.
  struct Ended {
    std::string address;
    unsigned long refused;
  };

  // Counts a failed login; true when it starts a penalty, whose length is
  // then in length.
  bool RecordFailure(const std::string& address, Clock::time_point now, Clock::duration& length);
  // Whether the address is refused now; a refusal is counted.
  bool Refuse(const std::string& address, Clock::time_point now);
  // The penalties that ended by now; forgets the addresses quiet too long.
  std::vector<Ended> Expire(Clock::time_point now);

  size_t Size() const { return records.size(); }

 private:
  struct Record {
    std::deque<Clock::time_point> failures;
    Clock::duration lastPenalty = Clock::duration::zero();
    Clock::time_point refusedUntil;
    bool refusing = false;
    unsigned long refused = 0;
    Clock::time_point lastSeen;
  };
  void MakeRoom();

  std::map<std::string, Record> records;
};

#endif  // CLASSES_ADDRESSPENALTIES_H

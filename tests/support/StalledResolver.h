// A host resolver for the socket manager that holds every lookup until it is
// released (or a long bound passes), to show that nobody waits for it.
// Installed for the object's life; the destructor releases the lookups,
// waits until they have returned and puts the system's resolver back.
#ifndef TESTS_SUPPORT_STALLEDRESOLVER_H
#define TESTS_SUPPORT_STALLEDRESOLVER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "FWSocket.h"

namespace testsupport {

class StalledResolver {
 public:
  // As long as the resolver of a slow network holds a lookup; a caller that
  // waited for it would be seen waiting this long.
  static constexpr auto StallLimit = std::chrono::seconds(20);

  explicit StalledResolver(unsigned long deadlineMs = FWSocketManager::LookupDeadlineMilliseconds) {
    State& s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.released = false;
    s.entered = 0;
    FWSocketManager::SetHostResolver(&Resolve, deadlineMs);
  }
  ~StalledResolver() {
    State& s = Shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.released = true;
    s.changed.notify_all();
    s.changed.wait_for(lock, StallLimit, [&] { return s.active == 0; });
    FWSocketManager::SetHostResolver(nullptr);
  }
  StalledResolver(const StalledResolver&) = delete;
  StalledResolver& operator=(const StalledResolver&) = delete;

  // Whether a lookup has begun within the limit.
  bool WaitEntered(std::chrono::milliseconds limit) {
    State& s = Shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    return s.changed.wait_for(lock, limit, [&] { return s.entered > 0; });
  }
  // Lookups still held.
  int Active() {
    State& s = Shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.active;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;
    int active = 0;
  };
  static State& Shared() {
    static State state;
    return state;
  }
  static bool Resolve(const std::string&, in_addr&, std::string& error) {
    State& s = Shared();
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.entered;
    ++s.active;
    s.changed.notify_all();
    s.changed.wait_for(lock, StallLimit, [&] { return s.released; });
    --s.active;
    s.changed.notify_all();
    error = "the resolver stalled";
    return false;
  }
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_STALLEDRESOLVER_H

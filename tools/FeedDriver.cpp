#include "FeedDriver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Upper bound of one poll wait; deadlines and wake-ups are seen sooner.
constexpr int MaxPollMilliseconds = 1000;

}  // namespace

FeedDriver::FeedDriver() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = ends[0];
    wakeWrite = ends[1];
  }
}

FeedDriver::~FeedDriver() {
  if (wakeRead >= 0) close(wakeRead);
  if (wakeWrite >= 0) close(wakeWrite);
}

void FeedDriver::Wake(char byte) {
  const int saved = errno;
  if (wakeWrite >= 0 && write(wakeWrite, &byte, 1) < 0) {
    // A full pipe already holds enough wake-ups.
  }
  errno = saved;
}

bool FeedDriver::Wait(const std::vector<FeedSession*>& sessions, TailClock::time_point until,
                      std::string& woken, pollfd* extra) {
  const TailClock::time_point now = TailClock::now();
  TailClock::time_point next =
      std::min(until, now + std::chrono::milliseconds(MaxPollMilliseconds));
  waits.clear();
  polled.clear();
  waited.clear();
  waits.push_back({wakeRead, POLLIN, 0});
  if (extra) waits.push_back(*extra);
  firstSession = waits.size();
  for (FeedSession* session : sessions) {
    if (!session || session->IsDone()) continue;
    waited.push_back(session);
    next = std::min(next, session->Deadline());
    if (session->Descriptor() < 0) continue;
    waits.push_back({session->Descriptor(), session->Events(), 0});
    polled.push_back(session);
  }
  // A deadline already past (the clock's earliest time says "now") is no
  // wait; subtracting it from now would overflow.
  if (next < now) next = now;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
  const int timeout = static_cast<int>(std::max<long long>(0, wait + 1));
  if (poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) {
    waits.resize(firstSession);
    polled.clear();
    return false;
  }
  if (waits[0].revents & POLLIN) {
    char bytes[64];
    ssize_t n;
    while ((n = read(wakeRead, bytes, sizeof bytes)) > 0)
      woken.append(bytes, static_cast<size_t>(n));
  }
  if (extra) extra->revents = waits[1].revents;
  return true;
}

void FeedDriver::Dispatch(TailClock::time_point now) {
  for (size_t k = firstSession; k < waits.size(); ++k)
    polled[k - firstSession]->OnReady(waits[k].revents, now);
  for (FeedSession* session : waited) session->OnTime(now);
}

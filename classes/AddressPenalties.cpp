#include "AddressPenalties.h"

#include <algorithm>

AddressPenalties::Clock::time_point AddressPenalties::CheckDue(const std::string& address) const {
  auto found = records.find(address);
  return found == records.end() ? Clock::time_point::min() : found->second.due;
}

bool AddressPenalties::TakeTurn(const std::string& address, const void* who,
                                Clock::time_point now) {
  auto found = records.find(address);
  if (found == records.end()) return true;
  Record& record = found->second;
  auto queued = std::find(record.waiting.begin(), record.waiting.end(), who);
  const bool first = queued == record.waiting.begin() || record.waiting.empty();
  if (now >= record.due && first) {
    if (queued != record.waiting.end()) record.waiting.erase(queued);
    return true;
  }
  if (queued == record.waiting.end()) record.waiting.push_back(who);
  return false;
}

void AddressPenalties::Leave(const std::string& address, const void* who) {
  auto found = records.find(address);
  if (found == records.end()) return;
  std::deque<const void*>& waiting = found->second.waiting;
  waiting.erase(std::remove(waiting.begin(), waiting.end(), who), waiting.end());
}

AddressPenalties::Outcome AddressPenalties::RecordCheck(const std::string& address, bool failed,
                                                        Clock::time_point now,
                                                        const MonitoringBounds& bounds) {
  Outcome outcome;
  auto found = records.find(address);
  if (found == records.end()) {
    // A right password from an address that never failed costs no record.
    if (!failed) return outcome;
    if (records.size() >= std::max<size_t>(bounds.maxAddresses, 1)) MakeRoom();
    found = records.emplace(address, Record()).first;
  }
  Record& record = found->second;
  record.lastSeen = now;
  while (!record.failures.empty() && now - record.failures.front() >= bounds.failureWindow)
    record.failures.pop_front();
  // A whole window without a failure: free again.
  if (record.failures.empty()) record.delay = Clock::duration::zero();
  if (failed) record.failures.push_back(now);
  if (record.delay == Clock::duration::zero()) {
    if (record.failures.size() <= bounds.freeFailures) return outcome;
    outcome.started = true;
    record.delay = bounds.firstCheckDelay;
  } else if (failed) {
    record.delay = std::min<Clock::duration>(record.delay * 2, bounds.maxCheckDelay);
  }
  record.due = now + record.delay;
  outcome.delay = record.delay;
  return outcome;
}

void AddressPenalties::Expire(Clock::time_point now, const MonitoringBounds& bounds) {
  for (auto it = records.begin(); it != records.end();) {
    if (now - it->second.lastSeen >= bounds.addressMemory && now >= it->second.due &&
        it->second.waiting.empty()) {
      it = records.erase(it);
      continue;
    }
    ++it;
  }
}

void AddressPenalties::MakeRoom() {
  auto quietest = std::min_element(
      records.begin(), records.end(),
      [](const auto& a, const auto& b) { return a.second.lastSeen < b.second.lastSeen; });
  if (quietest != records.end()) records.erase(quietest);
}

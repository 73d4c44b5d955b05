/*
 * Takes each client address through a cycle of counted failures, a refusal and a quiet time after
 * which it is forgotten. RecordFailure starts a penalty, Refuse answers for each attempt while it
 * lasts, and Expire closes it. A record stays marked as refusing until Expire runs, even past its
 * end, so Expire has to be called regularly for failures to count again.
 */
#include "AddressPenalties.h"

#include <algorithm>

bool AddressPenalties::RecordFailure(const std::string& address, Clock::time_point now,
                                     Clock::duration& length) {
  // Only an unknown address needs room, and it is made before operator[] inserts the record.
  if (records.find(address) == records.end() && records.size() >= MaxAddresses) MakeRoom();
  Record& record = records[address];
  record.lastSeen = now;
  // Refused addresses hold no sessions, so a failure now comes from one
  // that was logging in as the penalty began; it is counted, nothing more.
  if (record.refusing) return false;
  // A failure exactly 60 seconds old no longer counts. Eleven failures 5 seconds apart span 50
  // seconds, so the eleventh starts a penalty.
  while (!record.failures.empty() && now - record.failures.front() >= FailureWindow)
    record.failures.pop_front();
  record.failures.push_back(now);
  if (record.failures.size() <= MaxFailures) return false;
  record.failures.clear();
  // Successive penalties last 60, 120, 240, 480, 960 and 1920 seconds, then 3600 in place of 3840.
  length = record.lastPenalty == Clock::duration::zero()
               ? Clock::duration(FirstPenalty)
               : std::min<Clock::duration>(record.lastPenalty * 2, MaxPenalty);
  record.lastPenalty = length;
  record.refusing = true;
  record.refused = 0;
  record.refusedUntil = now + length;
  return true;
}

bool AddressPenalties::Refuse(const std::string& address, Clock::time_point now) {
  auto found = records.find(address);
  if (found == records.end() || !found->second.refusing || now >= found->second.refusedUntil)
    return false;
  ++found->second.refused;
  return true;
}

std::vector<AddressPenalties::Ended> AddressPenalties::Expire(Clock::time_point now) {
  std::vector<Ended> ended;
  for (auto it = records.begin(); it != records.end();) {
    Record& record = it->second;
    if (record.refusing && now >= record.refusedUntil) {
      ended.push_back({it->first, record.refused});
      record.refusing = false;
      // Memory is counted from here, so the penalty just closed survives this pass and a relapse
      // can still double it.
      record.lastSeen = now;
    }
    if (!record.refusing && now - record.lastSeen >= Memory) {
      it = records.erase(it);
      continue;
    }
    ++it;
  }
  return ended;
}

void AddressPenalties::MakeRoom() {
  auto quietest = records.end(), soonest = records.end();
  for (auto it = records.begin(); it != records.end(); ++it) {
    const Record& record = it->second;
    if (!record.refusing) {
      if (quietest == records.end() || record.lastSeen < quietest->second.lastSeen) quietest = it;
    } else if (soonest == records.end() || record.refusedUntil < soonest->second.refusedUntil) {
      soonest = it;
    }
  }
  // A refused address goes only when all are refused, and then its penalty ends without being
  // reported by Expire.
  records.erase(quietest != records.end() ? quietest : soonest);
}

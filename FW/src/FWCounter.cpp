#include "FWCounter.h"

// No constructor work beyond an empty map, so initialisation order among
// globals does not matter.
FWCounter Counter;

int FWCounter::Clear(const std::string& name) {
  auto it = counters.find(name);
  if (it == counters.end()) return NotFound;
  it->second = 0;
  return 0;
}

bool FWCounter::Exists(const std::string& name) const {
  return counters.count(name) != 0;
}

uint32_t FWCounter::Get(const std::string& name) const {
  auto it = counters.find(name);
  return it == counters.end() ? 0 : it->second;
}

void FWCounter::Increment(const std::string& name, unsigned value) {
  auto it = counters.find(name);
  if (it == counters.end()) {
    counters.emplace(name, static_cast<uint32_t>(value));
    return;
  }
  // Unsigned arithmetic wraps modulo 2^32 by definition.
  it->second = static_cast<uint32_t>(it->second + value);
}

void FWCounter::Set(const std::string& name, unsigned value) {
  Clear(name);
  Increment(name, value);
}

uint32_t& FWCounter::Slot(const std::string& name) {
  return counters.emplace(name, 0).first->second;
}

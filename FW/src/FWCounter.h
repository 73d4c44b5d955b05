// Named statistics counters.
//
// A table from a name (compared byte for byte) to an unsigned 32-bit value;
// entries are created by Set and Increment and never removed. There is no
// lock: only the main thread's select loop touches the counters.
#ifndef FW_FWCOUNTER_H
#define FW_FWCOUNTER_H

#include <cstdint>
#include <map>
#include <string>

class FWCounter {
 public:
  // What Clear returns for a counter that does not exist.
  static constexpr int NotFound = 42;

  FWCounter() = default;

  // Sets an existing counter to 0 and returns 0; returns NotFound and creates
  // nothing when the counter does not exist.
  int Clear(const std::string& name);
  bool Exists(const std::string& name) const;
  // The counter's value, 0 for a missing one (which is not created).
  uint32_t Get(const std::string& name) const;
  // Adds modulo 2^32, creating the counter with the amount when missing.
  void Increment(const std::string& name, unsigned value);
  // Afterwards the counter exists and holds the value.
  void Set(const std::string& name, unsigned value);
  // The counter itself, created with 0 when missing, for a caller that adds
  // to it often: counters are never removed, so it stays valid.
  uint32_t& Slot(const std::string& name);
  // Adds modulo 2^32 to a slot, as Increment does.
  static void Add(uint32_t& slot, unsigned value) { slot = static_cast<uint32_t>(slot + value); }

 private:
  std::map<std::string, uint32_t> counters;
};

// The process-wide counters.
extern FWCounter Counter;

#endif  // FW_FWCOUNTER_H

#include "TrafficStats.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "EventText.h"

namespace {

// How far into a line its fields are looked for: the client and the time of
// an access line, the time of an error line.
constexpr size_t MaxClientBytes = 256;
constexpr size_t MaxStampBytes = 64;

const char* const LevelNames[] = {"emerg", "alert",  "crit", "error",
                                  "warn",  "notice", "info", "debug"};

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

// The level an error log names in a bracket ("error", "core:error",
// "trace3"); Plain when it names none.
TrafficStats::Category Level(const char* text, size_t size) {
  const char* colon = static_cast<const char*>(memrchr(text, ':', size));
  if (colon) {
    size -= colon + 1 - text;
    text = colon + 1;
  }
  for (size_t i = 0; i < sizeof LevelNames / sizeof *LevelNames; ++i) {
    if (strlen(LevelNames[i]) == size && memcmp(LevelNames[i], text, size) == 0)
      return static_cast<TrafficStats::Category>(TrafficStats::Emerg + i);
  }
  if (size == 6 && memcmp(text, "trace", 5) == 0 && text[5] >= '1' && text[5] <= '8')
    return TrafficStats::Debug;
  return TrafficStats::Plain;
}

// The bracket that starts at text[from] ('['): its contents' size, or npos.
size_t Bracket(const char* text, size_t size, size_t from, size_t limit) {
  if (from >= size || text[from] != '[') return std::string::npos;
  const size_t end = std::min(size, from + 1 + limit);
  const void* close = memchr(text + from + 1, ']', end - from - 1);
  if (!close) return std::string::npos;
  return static_cast<const char*>(close) - (text + from + 1);
}

TrafficStats::Category ErrorLine(const char* line, size_t size) {
  size_t at;
  // nginx: "2024/01/31 12:00:00 [error] 41#41: ..."
  static const char Shape[] = "dddd/dd/dd dd:dd:dd [";
  const size_t shape = sizeof Shape - 1;
  bool stamp = size > shape;
  for (size_t i = 0; stamp && i < shape; ++i)
    stamp = Shape[i] == 'd' ? Digit(line[i]) : line[i] == Shape[i];
  if (stamp) {
    at = shape - 1;
  } else {
    // Apache: "[Wed Jan 31 12:00:00.123456 2024] [core:error] ..."
    const size_t time = Bracket(line, size, 0, MaxStampBytes);
    if (time == std::string::npos || time < 20) return TrafficStats::Plain;
    at = time + 2;
    if (at + 1 >= size || line[at] != ' ') return TrafficStats::Plain;
    ++at;
  }
  const size_t level = Bracket(line, size, at, MaxStampBytes);
  if (level == std::string::npos) return TrafficStats::Plain;
  return Level(line + at + 1, level);
}

// A key as the page gets it: at most the bound, cut at a character.
size_t KeySize(const char* text, size_t size) {
  if (size <= MaxTrafficKeyBytes) return size;
  size_t cut = MaxTrafficKeyBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

uint64_t Load64(const char* at) {
  uint64_t word;
  memcpy(&word, at, 8);
  return word;
}

uint64_t Load32(const char* at) {
  uint32_t word;
  memcpy(&word, at, 4);
  return word;
}

// Both halves of a 64 by 64 bit product folded: every bit of either input
// reaches every bit of the result.
uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A quick hash of a short key, sixteen bytes a step: the table only needs
// keys spread over its groups, not a hash that resists crafted input (a
// slice holds at most a bounded number of keys whatever they are). Keys
// shorter than a step are read as two loads that may overlap, never a copy
// of a length known only at run time; the size in the seed tells apart the
// keys those loads would confuse.
uint64_t KeyHash(std::string_view key) {
  constexpr uint64_t K0 = 0xA0761D6478BD642Full, K1 = 0xE7037ED1A0B428DBull,
                     K2 = 0x8EBC6AF09C88C6E3ull;
  const char* text = key.data();
  size_t size = key.size();
  uint64_t seed = K0 ^ size;
  uint64_t a, b;
  if (size <= 16) {
    if (size >= 8) {
      a = Load64(text);
      b = Load64(text + size - 8);
    } else if (size >= 4) {
      a = Load32(text);
      b = Load32(text + size - 4);
    } else if (size > 0) {
      a = static_cast<uint64_t>(static_cast<unsigned char>(text[0])) << 16 |
          static_cast<uint64_t>(static_cast<unsigned char>(text[size / 2])) << 8 |
          static_cast<unsigned char>(text[size - 1]);
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    for (; size > 16; size -= 16, text += 16)
      seed = Fold(Load64(text) ^ K1, Load64(text + 8) ^ seed);
    a = Load64(text + size - 16);
    b = Load64(text + size - 8);
  }
  return Fold(K1 ^ key.size(), Fold(a ^ K1, b ^ seed) ^ K2);
}

// Bytes of eight tags at once: a high bit for each byte that is zero.
uint64_t ZeroBytes(uint64_t word) {
  constexpr uint64_t Low7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((word & Low7) + Low7) | word | Low7);
}

// The slot, within its group, of a mask's lowest byte: the group's tags are
// loaded as a word, so the byte order of the machine decides.
size_t FirstByte(uint64_t mask) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<size_t>(__builtin_ctzll(mask)) / 8;
#else
  return static_cast<size_t>(__builtin_clzll(mask)) / 8;
#endif
}

uint64_t WithoutFirstByte(uint64_t mask) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return mask & (mask - 1);
#else
  return mask & ~(0x8000000000000000ull >> __builtin_clzll(mask));
#endif
}

constexpr size_t GroupSlots = 8;

void AppendNumber(std::string& out, uint64_t number) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, end - digits);
}

// The order of a top list: most asked first, then by name.
bool Before(const std::pair<std::string_view, uint32_t>& a,
            const std::pair<std::string_view, uint32_t>& b) {
  return a.second != b.second ? a.second > b.second : a.first < b.first;
}

}  // namespace

void TrafficStats::TopJson(std::string& out, const Window& window, const SliceKeys& current) {
  // The current slice's keys with their window sums, and then the window's
  // ranking without them: each list is in the top list's order, so the top
  // of both is the first entries of their merge. Costs the current slice,
  // not the window's thousands of keys.
  std::vector<std::pair<std::string_view, uint32_t>> fresh;
  fresh.reserve(current.Size());
  current.ForEach([&](std::string_view name, uint32_t count, uint32_t inWindow) {
    fresh.emplace_back(name, count + inWindow);
  });
  const size_t shown = std::min(fresh.size(), TrafficTopEntries);
  std::partial_sort(fresh.begin(), fresh.begin() + shown, fresh.end(), Before);
  fresh.resize(shown);
  out += '[';
  size_t taken = 0, next = 0;
  auto ranked = window.ranked.begin();
  while (taken < TrafficTopEntries) {
    while (ranked != window.ranked.end() && current.Find(ranked->first) != 0) ++ranked;
    const bool fromFresh = next < fresh.size();
    const bool fromRanked = ranked != window.ranked.end();
    if (!fromFresh && !fromRanked) break;
    const std::pair<std::string_view, uint32_t>& entry =
        fromFresh && (!fromRanked || Before(fresh[next], *ranked)) ? fresh[next++] : *ranked++;
    out += taken++ ? ",[" : "[";
    AppendJsonString(out, entry.first.data(), entry.first.size());
    out += ',';
    AppendNumber(out, entry.second);
    out += ']';
  }
  out += ']';
}

void TrafficStats::Rank(Window& window) {
  // Only the first entries can be shown: each of them has at least its
  // window's count in the top list, and a key ranked below them that is not
  // in the current slice has no more; one that is, the merge takes from the
  // current slice. A heap of them, the last at its front, over every key.
  std::vector<std::pair<std::string_view, uint32_t>>& ranked = window.ranked;
  ranked.clear();
  for (const auto& entry : window.counts) {
    const std::pair<std::string_view, uint32_t> candidate(entry.first, entry.second);
    if (ranked.size() < TrafficTopEntries) {
      ranked.push_back(candidate);
      std::push_heap(ranked.begin(), ranked.end(), Before);
    } else if (Before(candidate, ranked.front())) {
      std::pop_heap(ranked.begin(), ranked.end(), Before);
      ranked.back() = candidate;
      std::push_heap(ranked.begin(), ranked.end(), Before);
    }
  }
  std::sort_heap(ranked.begin(), ranked.end(), Before);
}

TrafficStats::SliceKeys::SliceKeys()
    : tags(2 * MaxTrafficKeysPerSlice), slots(2 * MaxTrafficKeysPerSlice) {
  static_assert((2 * MaxTrafficKeysPerSlice) % GroupSlots == 0 &&
                    ((2 * MaxTrafficKeysPerSlice / GroupSlots) &
                     (2 * MaxTrafficKeysPerSlice / GroupSlots - 1)) == 0,
                "the slots are a power of two of groups");
}

size_t TrafficStats::SliceKeys::Locate(std::string_view key, uint64_t hash) const {
  // A key goes to the first group on its sequence with an empty slot, and
  // keys are never taken out one by one: a lookup that meets a group with
  // an empty slot has seen every place the key could be.
  const size_t groups = slots.size() / GroupSlots;
  const uint8_t tag = static_cast<uint8_t>(hash >> 56) | 0x80;
  const uint64_t tagBytes = tag * 0x0101010101010101ull;
  size_t group = hash & (groups - 1);
  for (size_t probe = 0; probe < groups; ++probe, group = (group + 1) & (groups - 1)) {
    const size_t first = group * GroupSlots;
    const uint64_t word = Load64(reinterpret_cast<const char*>(tags.data() + first));
    for (uint64_t match = ZeroBytes(word ^ tagBytes); match; match = WithoutFirstByte(match)) {
      const size_t at = first + FirstByte(match);
      const Slot& slot = slots[at];
      if (slot.size == key.size() &&
          memcmp(arena.data() + slot.offset, key.data(), key.size()) == 0)
        return at;
    }
    const uint64_t empty = ~word & 0x8080808080808080ull;
    if (empty) return first + FirstByte(empty);
  }
  return std::string::npos;
}

void TrafficStats::SliceKeys::Add(std::string_view key, const Window& window) {
  const uint64_t hash = KeyHash(key);
  const size_t at = Locate(key, hash);
  if (at == std::string::npos) return;
  if (tags[at] == 0) {
    if (used >= MaxTrafficKeysPerSlice) return;
    ++used;
    tags[at] = static_cast<uint8_t>(hash >> 56) | 0x80;
    Slot& slot = slots[at];
    slot.offset = static_cast<uint32_t>(arena.size());
    slot.size = static_cast<uint32_t>(key.size());
    arena.append(key.data(), key.size());
    const auto found = window.counts.find(std::string(key));
    slot.window = found == window.counts.end() ? 0 : found->second;
  }
  ++slots[at].count;
}

uint32_t TrafficStats::SliceKeys::Find(std::string_view key) const {
  const size_t at = Locate(key, KeyHash(key));
  return at != std::string::npos && tags[at] ? slots[at].count : 0;
}

void TrafficStats::SliceKeys::Clear() {
  if (used == 0) return;
  std::fill(tags.begin(), tags.end(), 0);
  for (Slot& slot : slots) slot = Slot();
  arena.clear();
  used = 0;
}

TrafficStats::Parsed TrafficStats::Classify(const char* line, size_t size) {
  Parsed parsed;
  size = std::min(size, MaxClassifiedBytes);
  // Common and combined format, nginx's default among them:
  // client ident user [time] "request" status bytes ...
  const void* space = memchr(line, ' ', std::min(size, MaxClientBytes));
  if (space) {
    const size_t clientEnd = static_cast<const char*>(space) - line;
    // The ident and user fields between are short, mostly "- -".
    const char* openLimit = line + clientEnd + std::min(size - clientEnd, MaxClientBytes);
    const char* open = line + clientEnd;
    while (open < openLimit && *open != '[') ++open;
    const size_t timeAt = open < openLimit ? open - line : std::string::npos;
    const size_t time = timeAt != std::string::npos ? Bracket(line, size, timeAt, MaxStampBytes)
                                                    : std::string::npos;
    const size_t at = time == std::string::npos ? size : timeAt + time + 2;
    if (clientEnd > 0 && at + 1 < size && line[timeAt - 1] == ' ' && line[at] == ' ' &&
        line[at + 1] == '"') {
      const size_t request = at + 2;
      // The request's closing quote: one no backslash escapes.
      size_t i = request;
      for (;;) {
        const void* quote = memchr(line + i, '"', size - std::min(size, i));
        i = quote ? static_cast<const char*>(quote) - line : size;
        if (i == size) break;
        size_t slashes = 0;
        while (i - slashes > request && line[i - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
        ++i;
      }
      if (i + 4 < size && line[i + 1] == ' ' && Digit(line[i + 2]) && Digit(line[i + 3]) &&
          Digit(line[i + 4]) && (i + 5 == size || line[i + 5] == ' ')) {
        const int status = line[i + 2] - '0';
        parsed.category =
            status >= 1 && status <= 5 ? static_cast<Category>(Status1xx + status - 1) : Plain;
        if (parsed.category != Plain) {
          parsed.client = line;
          parsed.clientSize = clientEnd;
          // "METHOD /path?query PROTOCOL"
          const char* method = line + request;
          const char* end = line + i;
          const char* gap = method;
          while (gap < end && *gap != ' ') ++gap;
          if (gap + 1 < end) {
            const char* path = gap + 1;
            const char* stop = static_cast<const char*>(memchr(path, ' ', end - path));
            if (!stop) stop = end;
            const char* query = static_cast<const char*>(memchr(path, '?', stop - path));
            if (query) stop = query;
            parsed.path = path;
            parsed.pathSize = stop - path;
          }
          return parsed;
        }
      }
    }
  }
  parsed.category = ErrorLine(line, size);
  return parsed;
}

TrafficStats::TrafficStats()
    : ring(TrafficWindowSeconds), slices(TrafficWindowSeconds / TrafficSliceSeconds + 1) {}

void TrafficStats::Add(const std::string& text) {
  const char* data = text.data();
  const size_t size = text.size();
  size_t from = 0;
  while (from < size) {
    const void* found = memchr(data + from, '\n', size - from);
    const size_t end = found ? static_cast<const char*>(found) - data : size;
    if (!found) {
      // Only the start of an unfinished line matters; the rest is counted
      // as the same line when it ends.
      if (open.size() < MaxClassifiedBytes)
        open.append(data + from, std::min(end - from, MaxClassifiedBytes - open.size()));
      openAny = true;
      return;
    }
    if (openAny) {
      if (open.size() < MaxClassifiedBytes)
        open.append(data + from, std::min(end - from, MaxClassifiedBytes - open.size()));
      Count(open.data(), open.size());
      open.clear();
      openAny = false;
    } else {
      Count(data + from, end - from);
    }
    from = end + 1;
  }
}

void TrafficStats::EndLine() {
  if (!openAny) return;
  Count(open.data(), open.size());
  open.clear();
  openAny = false;
}

void TrafficStats::Count(const char* line, size_t size) {
  const Parsed parsed = Classify(line, size);
  ++current[parsed.category];
  if (kind == Lines) {
    if (parsed.category <= Status5xx)
      kind = Access;
    else if (parsed.category != Plain)
      kind = ErrorLog;
  }
  if (parsed.pathSize)
    slices[slice].paths.Add(std::string_view(parsed.path, KeySize(parsed.path, parsed.pathSize)),
                            paths);
  if (parsed.clientSize)
    slices[slice].clients.Add(
        std::string_view(parsed.client, KeySize(parsed.client, parsed.clientSize)), clients);
}

void TrafficStats::Join(const SliceKeys& inSlice, Window& window) {
  inSlice.ForEach([&](std::string_view key, uint32_t count, uint32_t) {
    window.counts[std::string(key)] += count;
  });
}

void TrafficStats::Forget(SliceKeys& inSlice, Window& window) {
  inSlice.ForEach([&](std::string_view key, uint32_t count, uint32_t) {
    const auto found = window.counts.find(std::string(key));
    if (found == window.counts.end()) return;
    if (found->second <= count)
      window.counts.erase(found);
    else
      found->second -= count;
  });
  inSlice.Clear();
}

void TrafficStats::Tick(size_t seconds) {
  seconds = std::min(std::max<size_t>(seconds, 1), TrafficWindowSeconds);
  for (size_t s = 0; s < seconds; ++s) {
    if (filled < ring.size()) {
      ring[(start + filled) % ring.size()] = current;
      ++filled;
    } else {
      ring[start] = current;
      start = (start + 1) % ring.size();
    }
    current.fill(0);
    if (++sliceAge == TrafficSliceSeconds) {
      sliceAge = 0;
      Join(slices[slice].paths, paths);
      Join(slices[slice].clients, clients);
      slice = (slice + 1) % slices.size();
      Forget(slices[slice].paths, paths);
      Forget(slices[slice].clients, clients);
      Rank(paths);
      Rank(clients);
    }
  }
}

std::string TrafficStats::Json(uint64_t feed, int64_t epochSecond) const {
  // The series of the file's kind; "other" takes every line it does not name.
  static const char* const AccessNames[] = {"2xx", "3xx", "4xx", "5xx"};
  struct Series {
    const char* name;
    uint32_t mask;
  };
  std::vector<Series> series;
  uint32_t named = 0;
  if (kind == Access) {
    for (int i = 0; i < 4; ++i) series.push_back({AccessNames[i], 1u << (Status2xx + i)});
  } else if (kind == ErrorLog) {
    for (int i = 0; i < 8; ++i) series.push_back({LevelNames[i], 1u << (Emerg + i)});
  }
  for (const Series& s : series) named |= s.mask;
  series.push_back({kind == Lines ? "lines" : "other", ((1u << CategoryCount) - 1) & ~named});

  static const char* const KindNames[] = {"lines", "access", "error"};
  std::string out = "{\"feed\":" + std::to_string(feed) + ",\"kind\":\"" + KindNames[kind] +
                    "\",\"at\":" + std::to_string(epochSecond) +
                    ",\"seconds\":" + std::to_string(filled) + ",\"series\":{";
  // Each category's series, then the values of every series in one pass
  // over the window.
  int seriesOf[CategoryCount];
  for (int c = 0; c < CategoryCount; ++c) {
    seriesOf[c] = static_cast<int>(series.size()) - 1;
    for (size_t i = 0; i < series.size(); ++i)
      if (series[i].mask & (1u << c)) seriesOf[c] = static_cast<int>(i);
  }
  std::vector<uint32_t> values(series.size() * filled);
  for (size_t i = 0; i < filled; ++i) {
    const Counts& counts = ring[(start + i) % ring.size()];
    for (int c = 0; c < CategoryCount; ++c) values[seriesOf[c] * filled + i] += counts[c];
  }
  out.reserve(out.size() + values.size() * 4 + 1024);
  std::string totals;
  bool first = true;
  for (size_t s = 0; s < series.size(); ++s) {
    const uint32_t* value = values.data() + s * filled;
    uint64_t total = 0;
    for (size_t i = 0; i < filled; ++i) total += value[i];
    if (total == 0) continue;
    out += first ? "\"" : ",\"";
    out += series[s].name;
    out += "\":[";
    for (size_t i = 0; i < filled; ++i) {
      if (i) out += ',';
      AppendNumber(out, value[i]);
    }
    out += ']';
    totals += first ? "\"" : ",\"";
    totals += series[s].name;
    totals += "\":";
    AppendNumber(totals, total);
    first = false;
  }
  out += "},\"totals\":{" + totals + "}";
  if (kind == Access) {
    out += ",\"paths\":";
    TopJson(out, paths, slices[slice].paths);
    out += ",\"clients\":";
    TopJson(out, clients, slices[slice].clients);
  }
  return out + "}";
}

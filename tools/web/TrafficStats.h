// The live picture of one feed: its lines counted per second over the last
// minutes, split by what a web server's log says of each (an access log's
// status class, an error log's level, or nothing: lines), with the paths and
// client addresses asked most. Fed the feed's text once, however many tabs
// watch it; its event goes to the tabs once a second.
#ifndef TOOLS_WEB_TRAFFICSTATS_H
#define TOOLS_WEB_TRAFFICSTATS_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Seconds of counts kept: the chart's width, a few minutes.
constexpr size_t TrafficWindowSeconds = 300;
// The top lists are kept in slices of this many seconds: a line's path is
// stored once per slice, not once per second.
constexpr size_t TrafficSliceSeconds = 10;
// Distinct paths (and client addresses) one slice keeps; past them a slice
// counts only lines, so that a flood of unique URLs costs bounded memory.
constexpr size_t MaxTrafficKeysPerSlice = 512;
// A path or address longer than this is cut: a key, not a copy of the line.
constexpr size_t MaxTrafficKeyBytes = 200;
// Of a line, the start read to recognise it; the rest only ends it.
constexpr size_t MaxClassifiedBytes = 4096;
// Entries of each top list in the event.
constexpr size_t TrafficTopEntries = 10;

class TrafficStats {
 public:
  // What a line was recognised as; the event folds them by the file's kind.
  enum Category {
    Status1xx,
    Status2xx,
    Status3xx,
    Status4xx,
    Status5xx,
    Emerg,
    Alert,
    Crit,
    Error,
    Warn,
    Notice,
    Info,
    Debug,
    Plain,
    CategoryCount
  };
  enum Kind { Lines, Access, ErrorLog };

  struct Parsed {
    Category category = Plain;
    // Access lines only: the request's path without its query, the client.
    const char* path = nullptr;
    size_t pathSize = 0;
    const char* client = nullptr;
    size_t clientSize = 0;
  };
  // One line, without its end.
  static Parsed Classify(const char* line, size_t size);

  TrafficStats();

  // Decoded text of the feed (LF line ends); a line counts once it ends.
  void Add(const std::string& text);
  // A line left unfinished (the connection was lost) counts as one.
  void EndLine();
  // The current second is over; seconds > 1 when the caller was late (the
  // lines went into the first of them).
  void Tick(size_t seconds = 1);
  // The event's JSON for the feed: the kind, every nonzero series over the
  // seconds ended so far (oldest first), their totals, the top lists.
  std::string Json(uint64_t feed, int64_t epochSecond) const;

  Kind FileKind() const { return kind; }

 private:
  typedef std::array<uint32_t, CategoryCount> Counts;

  // The ended slices' sums of one top list, and the same ranked in the top
  // list's order once a slice ends: the page's top list is then a merge
  // with the current slice, once a second, not a sort of every key.
  struct Window {
    std::unordered_map<std::string, uint32_t> counts;
    // The first of them, views of counts' keys, which stay where they are
    // until erased.
    std::vector<std::pair<std::string_view, uint32_t>> ranked;
  };

  // One slice's counts of keys, at most MaxTrafficKeysPerSlice of them: a
  // table of twice as many slots in groups of eight, open addressing, the
  // keys' bytes in one arena. Looked up once per line, so no allocation and
  // no node per key; a lookup reads one group's tags, a word, and nearly
  // always stops there.
  class SliceKeys {
   public:
    SliceKeys();
    // A key the slice has not seen yet takes its count in window, which
    // changes only when the slice ends.
    void Add(std::string_view key, const Window& window);
    // 0 when the key is not counted here.
    uint32_t Find(std::string_view key) const;
    void Clear();
    template <typename F>
    void ForEach(F each) const {
      for (const Slot& slot : slots)
        if (slot.count)
          each(std::string_view(arena.data() + slot.offset, slot.size), slot.count, slot.window);
    }
    size_t Size() const { return used; }

   private:
    struct Slot {
      uint32_t offset = 0;
      uint32_t size = 0;
      uint32_t count = 0;
      // The key's count in the ended slices.
      uint32_t window = 0;
    };
    // The slot of key, or where it goes (npos when its group sequence has
    // no room, which a table at most half full never has).
    size_t Locate(std::string_view key, uint64_t hash) const;
    // A byte of each slot's hash with its top bit set, 0 where the slot is
    // empty: eight of them compared at once.
    std::vector<uint8_t> tags;
    std::vector<Slot> slots;
    std::string arena;
    size_t used = 0;
  };
  struct Slice {
    SliceKeys paths;
    SliceKeys clients;
  };

  void Count(const char* line, size_t size);
  // A slice has ended: its counts join the window's sums.
  static void Join(const SliceKeys& inSlice, Window& window);
  // A slice leaves the window: its counts leave the sums.
  static void Forget(SliceKeys& inSlice, Window& window);
  static void Rank(Window& window);
  // The top entries of the window's ended slices and the current one.
  static void TopJson(std::string& out, const Window& window, const SliceKeys& current);

  Kind kind = Lines;
  Counts current{};
  // The ended seconds, a ring: ring[(start + i) % size] is the i-th oldest.
  std::vector<Counts> ring;
  size_t start = 0;
  size_t filled = 0;
  // Slices of the top lists, a ring as well, and the sums of the ended ones.
  std::vector<Slice> slices;
  size_t slice = 0;
  size_t sliceAge = 0;
  Window paths;
  Window clients;
  // The start of the line that has not ended yet.
  std::string open;
  bool openAny = false;
};

#endif  // TOOLS_WEB_TRAFFICSTATS_H

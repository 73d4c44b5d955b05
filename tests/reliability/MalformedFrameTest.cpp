// Hostile input on the live daemon: a table of malformed frames, each sent
// by a client of its own while another client keeps being served. A frame
// that cannot be a command closes its session quickly; nothing makes the
// daemon buffer or inflate beyond its bounds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>

#include "FeedScenario.h"
#include "TestLabels.h"

// This measures the daemon's memory, so it runs alone.
VELSTRA_TEST_FILE_LABEL("measuring");

namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Header(uint32_t length, const std::string& sync = std::string(4, '\0')) {
  std::string header = sync;
  for (int shift = 24; shift >= 0; shift -= 8)
    header += static_cast<char>((length >> shift) & 0xFF);
  return header;
}

// The body as the daemon's key encrypts it, padded to whole blocks.
std::string Encrypted(std::string plain) {
  Blowfish cipher;
  cipher.Init(LiveDaemon::Key);
  cipher.Encrypt(plain);
  return plain;
}

std::string Frame(const std::string& compressed) {
  return Header(static_cast<uint32_t>(compressed.size())) + Encrypted(compressed);
}

// A few tens of KiB that inflate to far more than any command.
std::string ZlibBomb(size_t inflated) {
  const std::string zeros(inflated, 'A');
  uLongf size = compressBound(zeros.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(zeros.data()),
            zeros.size(), 9);
  out.resize(size);
  return out;
}

std::string Compressed(const std::string& text) {
  std::string copy = text;
  FrameCodec::Deflate(copy);
  return copy;
}

enum Outcome { StaysOpen, Closed };

struct Row {
  const char* name;
  std::function<std::string()> bytes;
  Outcome outcome;
  // Sent first on its own: the session must still be waiting after it.
  std::function<std::string()> prelude;
};

const uint32_t Bound = MonitoringSession::MaxCommandFrameBody;

std::vector<Row> Table() {
  const std::string damaged(Bound, '\xFF');  // no zlib header starts with 0xFF
  return {
      {"length 0: an empty message", [] { return Header(0); }, StaysOpen, nullptr},
      {"length 1: a stream cut short", [] { return Header(1) + Encrypted("\x78"); }, StaysOpen,
       nullptr},
      {"length 7, damaged body", [=] { return Header(7) + Encrypted(damaged.substr(0, 7)); },
       Closed, nullptr},
      {"length 8, damaged body", [=] { return Header(8) + Encrypted(damaged.substr(0, 8)); },
       Closed, nullptr},
      {"length 9, damaged body", [=] { return Header(9) + Encrypted(damaged.substr(0, 9)); },
       Closed, nullptr},
      {"length at the bound, body sent after a pause", [=] { return Encrypted(damaged); }, Closed,
       [] { return Header(Bound); }},
      {"length at the bound + 1, header only", [] { return Header(Bound + 1); }, Closed, nullptr},
      {"length 0x7FFFFFFF, header only", [] { return Header(0x7FFFFFFFu); }, Closed, nullptr},
      {"length 0x80000000, header only", [] { return Header(0x80000000u); }, Closed, nullptr},
      {"length 0xFFFFFFF8, header only", [] { return Header(0xFFFFFFF8u); }, Closed, nullptr},
      {"length 0xFFFFFFF9 (pads to 2^32), header only", [] { return Header(0xFFFFFFF9u); }, Closed,
       nullptr},
      {"length 0xFFFFFFFF, header only", [] { return Header(0xFFFFFFFFu); }, Closed, nullptr},
      {"sync 01 00 00 00",
       [] { return Header(8, std::string("\x01\0\0\0", 4)) + std::string(8, '\0'); }, Closed,
       nullptr},
      {"sync 00 00 00 01",
       [] { return Header(8, std::string("\0\0\0\x01", 4)) + std::string(8, '\0'); }, Closed,
       nullptr},
      {"sync FF FF FF FF", [] { return Header(8, std::string(4, '\xFF')) + std::string(8, '\0'); },
       Closed, nullptr},
      {"zlib bomb: 40 KiB inflating to 40 MiB", [] { return Frame(ZlibBomb(40 << 20)); }, Closed,
       nullptr},
      {"undelimited text past the line bound",
       [] {
         std::string frames;
         for (size_t sent = 0; sent <= MonitoringSession::MaxCommandLine; sent += 4096)
           frames += Frame(Compressed(std::string(4096, 'x')));
         return frames;
       },
       Closed, nullptr},
      {"a line exactly at the line bound, then its CR LF",
       [] {
         return Frame(Compressed(std::string(MonitoringSession::MaxCommandLine, 'x'))) +
                Frame(Compressed("\r\n"));
       },
       StaysOpen, nullptr},
  };
}

// Still served: quit is answered (after any reply the row itself earned).
bool StillServed(Client& client) {
  if (!client.Send("quit\r\n")) return false;
  std::string message;
  const auto deadline = Clock::now() + seconds(3 * Slowdown);
  while (Clock::now() < deadline) {
    if (!client.Read(message, milliseconds(500))) continue;
    if (message == "+OK closing connection\r\n") return true;
  }
  return false;
}

TEST(MalformedFrames, EachClosesOnlyItsOwnSessionQuicklyAndMemoryStays) {
  LiveDaemon daemon;
  ASSERT_TRUE(daemon.Start());
  const pid_t pid = daemon.Pid();
  Client bystander;
  ASSERT_TRUE(bystander.Open(daemon));
  const long baseline = RssKib(pid);
  long peak = baseline;
  double slowestClose = 0;
  int closedRows = 0, openRows = 0;

  for (const Row& row : Table()) {
    SCOPED_TRACE(row.name);
    Client victim;
    ASSERT_TRUE(victim.Connect(daemon.Port()));
    ASSERT_TRUE(victim.Greeted());
    if (row.prelude) {
      ASSERT_TRUE(victim.SendRaw(row.prelude()));
      EXPECT_FALSE(victim.WaitClosed(milliseconds(700))) << "closed before the body came";
    }
    const auto sent = Clock::now();
    // The peer may close while the rest is still on its way.
    victim.SendRaw(row.bytes());
    if (row.outcome == Closed) {
      EXPECT_TRUE(victim.WaitClosed(seconds(2 * Slowdown))) << "still open";
      slowestClose = std::max(slowestClose, SecondsSince(sent));
      ++closedRows;
    } else {
      EXPECT_TRUE(StillServed(victim)) << "not served any more";
      ++openRows;
    }
    peak = std::max(peak, RssKib(pid));
    ASSERT_TRUE(bystander.Answers()) << "the other session was disturbed";
  }
  EXPECT_TRUE(daemon.Process().Alive());
  // Nothing was buffered or inflated beyond the bounds: a few pages of
  // slack at most.
  const long marginKib = 8 * 1024;
  const long after = RssKib(pid);
  EXPECT_LE(peak, baseline + marginKib) << "baseline " << Mib(baseline) << ", peak " << Mib(peak);

  const std::string scenario = "Malformed frames";
  Figure(scenario, "rows: closed as expected / still served as expected",
         std::to_string(closedRows) + " / " + std::to_string(openRows));
  Figure(scenario, "slowest close after the offending bytes",
         Fixed(slowestClose * 1000, 0) + " ms");
  Figure(scenario, "daemon RSS baseline / peak / after",
         Mib(baseline) + " / " + Mib(peak) + " / " + Mib(after));
  Figure(scenario, "the other session answered after every row", "yes");
}

}  // namespace

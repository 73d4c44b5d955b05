// The test support library: what the tests of every layer share, in one
// namespace. This part needs nothing of the product: a fixed time zone for
// one scope, a temporary directory removed with everything in it,
// whole-file helpers, text shapes, and the bounded wait every test uses.
// Loopback.h, Processes.h, Daemon.h and UpdateServer.h hold the sockets,
// processes, the daemon and the update service; the headers that need a
// layer of the product (FWTestSupport.h, FeedClient.h, ...) build on them.
#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// How many times longer the code under test takes in this build: the
// sanitizers slow it down several times. Upper bounds on time scale by it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool Sanitized = true;
#else
constexpr bool Sanitized = false;
#endif
constexpr int Slowdown = Sanitized ? 4 : 1;

// A bound on how long something may take, for this build.
template <class Duration>
constexpr Duration Scaled(Duration bound) {
  return bound * Slowdown;
}

// Checks done every 20 ms until it holds or the limit, scaled for this
// build, has passed; whether it held. For waits on what must happen: the
// limit is only the point at which the test gives up.
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);

// POSIX zone rules, so the tests need no zone database on the machine.
// Central Europe since 1996: +0100, summer +0200 from the last Sunday of March
// to the last Sunday of October.
constexpr const char* UtcZone = "UTC0";
constexpr const char* BerlinZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* KolkataZone = "IST-5:30";
// Newfoundland: -0330, summer -0230.
constexpr const char* StJohnsZone = "NST3:30NDT,M3.2.0,M11.1.0";

// Sets TZ for the lifetime of the object and restores the previous value
// (or its absence) afterwards; tzset runs both times so that localtime,
// mktime and the timezone variable follow.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool hadZone = false;
  std::string previous;
};

// A fresh directory under the system's temporary directory; removed with
// its contents when the object goes.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& Path() const { return path; }
  // The path of an entry inside the directory.
  std::string Path(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

// Writes the whole file and gives it the mode (throws when it cannot).
// Files start private: the daemon and the clients warn about secrets that
// others can read.
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600);

// Appends the way a web server does: open, write, close; whether all of
// text went in.
bool AppendFile(const std::string& path, const std::string& text);

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

bool FileExists(const std::string& path);

// Whether text has the shape of pattern, character by character: '9' stands
// for a digit, 'A' for an upper-case and 'a' for a lower-case ASCII letter,
// '#' for a sign (+ or -); every other character stands for itself. The
// shape of a log time stamp is "Aaa 99, 9999, 99:99:99".
bool MatchesShape(const std::string& text, const std::string& pattern);

// The length of a log line's time stamp, "Aaa 99, 9999, 99:99:99".
constexpr size_t StampLength = 22;

// The texts of a log's lines without their time stamps; a line without one
// (or the log not ending with a whole line) fails the test.
std::vector<std::string> LogTexts(const std::string& log);

// How often part occurs in text.
size_t CountOf(const std::string& text, const std::string& part);

// Log-file bytes that do not compress, without NUL (the tail drops what
// follows one) or CR, so the tail sends them all and every LF becomes CR LF.
std::string LogNoise(size_t size, uint32_t seed);

// Lower-case letters drawn at random: they compress to about five eighths,
// so the stream's length follows the text's closely.
std::string RandomLetters(size_t size, uint32_t seed);

// Raises the soft descriptor limit to the hard one: the test process (and
// the daemon it starts, which inherits the limit) holds hundreds of sockets.
void RaiseDescriptorLimit();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_TESTSUPPORT_H

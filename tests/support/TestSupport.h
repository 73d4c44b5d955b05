// Helpers shared by the tests: a fixed time zone for one scope, a temporary
// directory removed with everything in it, and whole-file helpers.
#ifndef TESTS_SUPPORT_TESTSUPPORT_H
#define TESTS_SUPPORT_TESTSUPPORT_H

#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace testsupport {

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
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    hadZone = old != nullptr;
    if (hadZone) previous = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (hadZone)
      setenv("TZ", previous.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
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
  TempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velstra-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::string& Path() const { return path; }
  // The path of an entry inside the directory.
  std::string Path(const std::string& name) const { return path + "/" + name; }

 private:
  std::string path;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// Whether text has the shape of pattern, character by character: '9' stands
// for a digit, 'A' for an upper-case and 'a' for a lower-case ASCII letter,
// '#' for a sign (+ or -); every other character stands for itself. The
// shape of a log time stamp is "Aaa 99, 9999, 99:99:99".
inline bool MatchesShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (pattern[i]) {
      case '9':
        if (c < '0' || c > '9') return false;
        break;
      case 'A':
        if (c < 'A' || c > 'Z') return false;
        break;
      case 'a':
        if (c < 'a' || c > 'z') return false;
        break;
      case '#':
        if (c != '+' && c != '-') return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

// Log-file bytes that do not compress, without NUL (the tail drops what
// follows one) or CR, so the tail sends them all and every LF becomes CR LF.
inline std::string LogNoise(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
    if (c == '\0' || c == '\r') c = 'x';
  }
  return text;
}

// Raises the soft descriptor limit to the hard one: the test process (and
// the daemon it starts, which inherits the limit) holds hundreds of sockets.
inline void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Lower-case letters drawn at random: they compress to about five eighths,
// so the stream's length follows the text's closely.
inline std::string RandomLetters(size_t size, uint32_t seed) {
  std::string text(size, 'a');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + (x >> 8) % 26);
  }
  return text;
}

}  // namespace testsupport

#endif  // TESTS_SUPPORT_TESTSUPPORT_H

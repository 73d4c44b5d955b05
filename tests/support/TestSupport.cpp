/*
 * Implements the helpers that the tests share: polling with a bound, scoped changes of TZ and of a
 * temporary directory, whole-file access, checks on log text and repeatable noise. The two scope
 * classes undo in their destructors what their constructors did. LogTexts checks each time stamp
 * through MatchesShape, and LogNoise and RandomLetters draw from the same generator, so equal
 * sizes and seeds give equal texts.
 */
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace testsupport {

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  // Often enough that a test hardly waits longer than it must.
  constexpr std::chrono::milliseconds Interval(20);
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(Interval);
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a limit of zero still checks once.
  return done();
}

ScopedTimeZone::ScopedTimeZone(const char* zone) {
  const char* old = getenv("TZ");
  hadZone = old != nullptr;
  // Copied before setenv runs, which may overwrite or free the string getenv returned.
  if (hadZone) previous = old;
  setenv("TZ", zone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (hadZone)
    setenv("TZ", previous.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velstra-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before the check, so that a failure to flush the buffered bytes shows in the stream's
  // state too.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  // The stream creates a file under the umask and keeps the mode of an existing one, so the mode
  // is set explicitly.
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

bool AppendFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t written = 0;
  // write may take only part of the bytes, so the loop goes on from where it stopped. An error
  // ends it, and the size comparison below then reports false.
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(fd);
  return written == text.size();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

bool MatchesShape(const std::string& text, const std::string& pattern) {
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

std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    // The shape has 23 characters, the stamp and the space after it. A line of just those 23
    // passes and gives an empty text.
    const bool stamped = line.size() > StampLength &&
                         MatchesShape(line.substr(0, StampLength + 1), "Aaa 99, 9999, 99:99:99 ");
    EXPECT_TRUE(stamped) << line;
    texts.push_back(stamped ? line.substr(StampLength + 1) : line);
  }
  // start now stands just past the last newline, so it equals the size only when nothing follows;
  // an empty log passes with no texts.
  EXPECT_EQ(start, log.size()) << "the log ends with a whole line";
  return texts;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

namespace {

// xorshift32 from a seed that is never zero.
class Noise {
 public:
  explicit Noise(uint32_t seed) : x(seed * 2654435761u + 1) {}
  uint32_t Next() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }

 private:
  uint32_t x;
};

}  // namespace

std::string LogNoise(size_t size, uint32_t seed) {
  std::string text(size, '\0');
  Noise noise(seed);
  for (char& c : text) {
    c = static_cast<char>(noise.Next() >> 24);
    if (c == '\0' || c == '\r') c = 'x';
  }
  return text;
}

std::string RandomLetters(size_t size, uint32_t seed) {
  std::string text(size, 'a');
  Noise noise(seed);
  // The low eight bits are dropped first: a draw of 0x1B00 gives 27, and 27 % 26 = 1 is 'b'.
  for (char& c : text) c = static_cast<char>('a' + (noise.Next() >> 8) % 26);
  return text;
}

void RaiseDescriptorLimit() {
  rlimit limit;
  // Best effort: when either call fails the limit stays as it was and nobody is told.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace testsupport

#include "FWLogStream.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "FWStringUtils.h"

FWLogStream LogStream;

namespace {

// The first line's time stamp is this long in the C locale.
const size_t TimeStampLength = 22;

const char* SeverityWord(int type) {
  switch (type) {
    case FWNFatalError:
      return "FATAL ERROR";
    case FWNError:
      return "ERROR";
    case FWNWarning:
      return "WARNING";
    case FWNDebug:
      return "DEBUG";
    case FWNTrace:
      return "TRACE";
    default:
      return nullptr;
  }
}

}  // namespace

void FWLogStream::OpenFile(const std::string& name, bool rotate) {
  Close();
  fileName = name;
  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  const long today = FWStringUtils::LocalDayNumber(static_cast<long>(time(nullptr)));

  struct stat status;
  if (stat(fileName.c_str(), &status) != 0) {
    // No current file: start a new one and leave any older backup alone.
    fileDay = today;
    fileSize = 0;
  } else {
    fileSize = static_cast<long long>(status.st_size);
    bool mustRotate = rotate;
    FILE* existing = std::fopen(fileName.c_str(), "rb");
    if (existing == nullptr) {
      mustRotate = true;
    } else {
      char head[TimeStampLength];
      size_t n = std::fread(head, 1, sizeof head, existing);
      std::fclose(existing);
      long started = utils.Str2Time(std::string(head, n), utils.GetDateOrder(), false);
      fileDay = FWStringUtils::LocalDayNumber(started);
      if (fileDay > today) mustRotate = true;
      if (maxSize > 0 && fileSize >= maxSize) mustRotate = true;
      if (maxDays > 0 && today - fileDay >= maxDays) mustRotate = true;
    }
    if (mustRotate) Rotate(today);
  }
  file = std::fopen(fileName.c_str(), "a");
  openError = file == nullptr ? errno : 0;
  // Unbuffered, so that a failed write says which lines did not land.
  if (file != nullptr) setvbuf(file, nullptr, _IONBF, 0);
  reopening = true;
  checkedAt = static_cast<long>(time(nullptr));
}

void FWLogStream::Rotate(long today) {
  const std::string backup = fileName + "~";
  std::remove(backup.c_str());
  std::rename(fileName.c_str(), backup.c_str());
  fileDay = today;
  fileSize = 0;
}

void FWLogStream::Log(const std::string& text) {
  Log(text, std::string());
}

void FWLogStream::Log(const std::string& text, const std::string& prefix) {
  if (file == nullptr && !reopening && bufferLimit <= 0) return;
  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();

  std::string body = FWStringUtils::Convert2Unix(text);
  if (!body.empty()) body[0] = utils.UpperChar(body[0]);
  body = FWStringUtils::Convert2Unix(body);
  if (!body.empty() && body.back() == '\n') body.pop_back();

  // A line break inside the prefix would start a line without a time stamp.
  std::string safePrefix = prefix;
  for (char& c : safePrefix) {
    if (c == '\n' || c == '\r') c = ' ';
  }

  const long now = static_cast<long>(time(nullptr));
  const std::string head = utils.Time2Str(now, utils.GetTimeFormat(), false) + " " + safePrefix;
  std::string block = FWStringUtils::LinePrefix(body, head);
  block += '\n';

  if (file != nullptr || reopening) {
    if (!holding) {
      Write(block, now);
    } else {
      held += block;
      if (held.size() > MaxHeldSize) Release();
    }
  }
  if (bufferLimit > 0) AddToBuffer(block);
}

void FWLogStream::Write(const std::string& block, long now) {
  // A file deleted or moved away (an outside rotation) would swallow every
  // later line; stat once a second at most, as the lines come.
  if (now != checkedAt && (file == nullptr || !StillAtItsName())) Reopen(now);
  checkedAt = now;
  const long today = FWStringUtils::LocalDayNumber(now);
  if (file != nullptr &&
      ((maxSize > 0 && fileSize >= maxSize) || (maxDays > 0 && today - fileDay >= maxDays)))
    OpenFile(fileName, true);
  if (file == nullptr) {
    Lose(block, openError);
    return;
  }
  std::string out;
  if (lostLines > 0) {
    const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
    out = utils.Time2Str(now, utils.GetTimeFormat(), false) + " WARNING: " +
          FWStringUtils::Printf("%lu log lines could not be written (%s)", lostLines,
                                GetErrorMessage(lostError).c_str()) +
          "\n";
  }
  const size_t notice = out.size();
  out += block;
  const size_t written = std::fwrite(out.data(), 1, out.size(), file);
  fileSize += static_cast<long long>(written);
  if (written == out.size()) {
    lostLines = 0;
    return;
  }
  const int error = errno;
  clearerr(file);
  Lose(out.substr(std::max(written, notice)), error);
}

void FWLogStream::Reopen(long now) {
  struct stat status;
  if (stat(fileName.c_str(), &status) == 0 && status.st_size > 0) {
    OpenFile(fileName, false);
    return;
  }
  // A new or empty file (an outside rotation's) starts today; read as
  // undated it would be rotated over the backup at once.
  if (file != nullptr) std::fclose(file);
  file = std::fopen(fileName.c_str(), "a");
  openError = file == nullptr ? errno : 0;
  if (file != nullptr) setvbuf(file, nullptr, _IONBF, 0);
  fileDay = FWStringUtils::LocalDayNumber(now);
  fileSize = 0;
}

bool FWLogStream::StillAtItsName() const {
  struct stat atName;
  struct stat open;
  if (stat(fileName.c_str(), &atName) != 0 || fstat(fileno(file), &open) != 0) return false;
  return atName.st_dev == open.st_dev && atName.st_ino == open.st_ino;
}

void FWLogStream::Lose(const std::string& unwritten, int error) {
  lostLines += static_cast<unsigned long>(std::count(unwritten.begin(), unwritten.end(), '\n'));
  lostError = error;
}

void FWLogStream::Release() {
  holding = false;
  std::string block;
  block.swap(held);
  if ((file != nullptr || reopening) && !block.empty())
    Write(block, static_cast<long>(time(nullptr)));
}

void FWLogStream::Log(const FWNotification& notification) {
  const char* word = SeverityWord(notification.GetType());
  Log(notification.GetText(), word == nullptr ? std::string() : std::string(word) + ": ");
}

void FWLogStream::Close() {
  Release();
  reopening = false;
  if (file != nullptr) {
    std::fclose(file);
    file = nullptr;
  }
}

void FWLogStream::AddToBuffer(const std::string& block) {
  buffer += block;
  updated = true;
  const size_t limit = static_cast<size_t>(bufferLimit);
  if (buffer.size() > limit) {
    // Cuts at the first line break within the last limit bytes, so no partial line stays: with 150
    // bytes and a limit of 100 the search starts at 50. Blocks end in a newline, so one is found.
    size_t lf = buffer.find('\n', buffer.size() - limit);
    if (lf != std::string::npos) buffer.erase(0, lf);
  }
}

bool FWLogStream::IsUpdated() {
  if (bufferLimit > 0) {
    bool result = updated;
    updated = false;
    return result;
  }

  struct stat status;
  long long size = stat(fileName.c_str(), &status) == 0 ? status.st_size : 0;
  if (size < 0) return false;
  if (readOffset != 0 && readOffset == size) return false;
  FILE* in = std::fopen(fileName.c_str(), "r");
  if (in == nullptr) return false;
  // An offset beyond the size means the file was replaced or cut, so reading restarts at its
  // beginning.
  if (readOffset == 0 || readOffset > size) {
    readOffset = 0;
  } else if (fseeko(in, static_cast<off_t>(readOffset), SEEK_SET) != 0) {
    readOffset = 0;
  }
  bool any = false;
  char chunk[ReadChunkSize];
  for (;;) {
    size_t n = std::fread(chunk, 1, sizeof chunk, in);
    // Text from the first NUL in a chunk onwards is left out, but readOffset counts the whole
    // chunk and so stays a file position.
    size_t kept = 0;
    while (kept < n && chunk[kept] != '\0') ++kept;
    buffer.append(chunk, kept);
    readOffset += static_cast<long long>(n);
    if (n > 0) any = true;
    if (n < sizeof chunk) break;
  }
  std::fclose(in);
  return any;
}

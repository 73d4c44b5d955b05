// The daemon's log: time-stamped lines appended to a file that rotates by
// size and by age into one backup whose name ends in "~". A file deleted or
// moved away from its name is left for a new one there; lines that could
// not be written are counted and the count logged once writing works again.
//
// Owns the open log file; Close (or destruction) closes it.
// Not safe for concurrent use: only the main thread logs.
#ifndef FW_FWLOGSTREAM_H
#define FW_FWLOGSTREAM_H

#include <cstdio>
#include <string>

#include "FWException.h"

class FWLogStream {
 public:
  // Bit of flags that asks sessions to log connection events.
  static constexpr unsigned LogConnections = 1u;

  FWLogStream() = default;
  // Every block is flushed when written, so closing here loses nothing; it
  // only returns the stream of an owner that forgot Close.
  ~FWLogStream() { Close(); }
  FWLogStream(const FWLogStream&) = delete;
  FWLogStream& operator=(const FWLogStream&) = delete;

  // Opens (or re-opens) the log file; with rotate the current file is
  // always moved to the backup first.
  void OpenFile(const std::string& name, bool rotate);
  void Log(const std::string& text);
  void Log(const std::string& text, const std::string& prefix);
  // The notification's text after its severity word, if its type has one.
  void Log(const FWNotification& notification);
  // Writes what is held, then closes the file.
  void Close();

  // Until Release, lines are kept in memory instead of written, so that the
  // limits handed over meanwhile decide which file they go to: a start's
  // first lines must not land in the file that its limits rotate away.
  void Hold() { holding = true; }
  // Writes the held lines as one block (rotating first if the limits say
  // so) and writes every later line at once again.
  void Release();

  void ClearLogBuffer() { buffer.clear(); }
  // Writer mode (buffer on): whether text was added since the last call.
  // Reader mode (buffer off): reads what another process appended to
  // fileName into the buffer and says whether anything came.
  bool IsUpdated();

  bool IsOpen() const { return file != nullptr; }
  // The error of the last open that failed, 0 after one that worked.
  int GetOpenError() const { return openError; }
  // Lines lost since writing last worked.
  unsigned long GetLostLines() const { return lostLines; }
  const std::string& GetFileName() const { return fileName; }
  const std::string& GetBuffer() const { return buffer; }
  unsigned GetFlags() const { return flags; }
  void SetFlags(unsigned value) { flags = value; }
  int GetMaxDays() const { return maxDays; }
  void SetMaxDays(int value) { maxDays = value; }
  int GetMaxSize() const { return maxSize; }
  void SetMaxSize(int value) { maxSize = value; }
  int GetBufferLimit() const { return bufferLimit; }
  void SetBufferLimit(int value) { bufferLimit = value; }
  void SetFileName(const std::string& name) { fileName = name; }

  // Chunk size of the reader mode.
  static constexpr size_t ReadChunkSize = 999;

 private:
  void Rotate(long today);
  void Write(const std::string& block, long now);
  // Whether the open file is still the one at fileName.
  bool StillAtItsName() const;
  // Opens the file at fileName again, or a new one there.
  void Reopen(long now);
  void Lose(const std::string& unwritten, int error);

  // Held lines beyond this are written at once: what comes before the
  // limits is a few warnings and a line per unknown key of a configuration
  // file, which is at most 100000 bytes.
  static constexpr size_t MaxHeldSize = 1024 * 1024;
  void AddToBuffer(const std::string& block);

  unsigned flags = 0;
  FILE* file = nullptr;
  std::string fileName;
  long fileDay = 0;
  // 64 bits, so a log that has grown past 2 GiB is still measured right.
  long long fileSize = 0;
  std::string buffer;
  int bufferLimit = 0;
  long long readOffset = 0;
  bool updated = false;
  int maxDays = 0;
  int maxSize = 2147483647;
  bool holding = false;
  std::string held;
  int openError = 0;
  // Set from the first open until Close: a file that went away or could
  // not be opened again is looked for at its name, at most once a second.
  bool reopening = false;
  long checkedAt = 0;
  unsigned long lostLines = 0;
  int lostError = 0;
};

// The one log of the process.
extern FWLogStream LogStream;

#endif  // FW_FWLOGSTREAM_H

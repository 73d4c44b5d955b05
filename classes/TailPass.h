// What the sessions of one monitoring port share while the select loop gives
// them their once-a-second check: each log file's status is looked up once,
// and the frame for one byte range of one file is built once and queued to
// every session that reads that range. A pass lasts from Begin to End; it
// holds nothing outside one, so a check made outside the loop reads alone.
//
// Owned by its port; holds copies only.
#ifndef CLASSES_TAILPASS_H
#define CLASSES_TAILPASS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "FWOutputQueue.h"
#include "HeldFile.h"

class TailPass {
 public:
  // A file's size, identity and whether it is a regular file, or the error
  // number of a failed status lookup.
  struct FileStatus {
    int error = 0;
    int64_t size = 0;
    bool regular = true;
    FileId id;
  };
  // The bytes a check reads of a file, as its plan names them: from start
  // up to end, and whether the last byte sent before start was a CR.
  struct Range {
    int64_t start = 0;
    int64_t end = 0;
    bool lastSentCR = false;
  };
  // What a check that read a range found: the frame of the data (null when
  // the range held nothing to send), queued as it is to every session that
  // reads the range, and the reader's state after it.
  struct Read {
    FWOutputQueue::Block frame;
    int64_t position = 0;
    bool lastSentCR = false;
  };

  // The file's status now, without a pass: by its path, or through a
  // descriptor held open.
  static FileStatus Lookup(const std::string& path);
  static FileStatus Lookup(const HeldFile& file);

  // Begin starts a pass with nothing known; End forgets everything.
  void Begin();
  void End();
  bool IsActive() const { return active; }

  // The status of path in this pass: looked up by the first check that asks.
  const FileStatus& Status(const std::string& path);
  // The status of a held file in this pass, likewise.
  const FileStatus& Status(const HeldFile& file);
  // The read of the range of the file id, in this pass, or null when no
  // session has made it yet. A read of a file opened by its path is named
  // by the path and the real path it must lead to as well; one of a held
  // file by its identity alone (path and realPath empty).
  const Read* Find(const std::string& path, const std::string& realPath, FileId id,
                   const Range& range) const;
  void Store(const std::string& path, const std::string& realPath, FileId id, const Range& range,
             Read read);

  // Status lookups and stored reads of the current (or last) pass.
  size_t GetLookupCount() const { return lookups; }
  size_t GetReadCount() const { return reads.size() + forgottenReads; }

 private:
  typedef std::tuple<std::string, std::string, FileId, int64_t, int64_t, bool> Key;
  static Key KeyOf(const std::string& path, const std::string& realPath, FileId id,
                   const Range& range) {
    return Key(path, realPath, id, range.start, range.end, range.lastSentCR);
  }
  bool active = false;
  std::map<std::string, FileStatus> statuses;
  std::map<FileId, FileStatus> heldStatuses;
  std::map<Key, Read> reads;
  size_t lookups = 0;
  size_t forgottenReads = 0;
};

#endif  // CLASSES_TAILPASS_H

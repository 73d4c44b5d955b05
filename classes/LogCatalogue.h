// The log files a monitoring port offers a client that has logged in: every
// file below a directory whose name matches a pattern, by its name relative
// to that directory, in ascending byte order, each with the real path (all
// symbolic links resolved) it had when the walk found it, so that a later
// read can tell whether the name still leads to the file that was listed.
//
// The walk is bounded: it looks at MaxEntries directory entries at most,
// reads directories MaxDepth levels deep at most, reads each directory
// (device and inode) once however many links lead to it, and stops when a
// signal has asked the daemon to end. Immutable once built; shared by the
// sessions that use it.
#ifndef CLASSES_LOGCATALOGUE_H
#define CLASSES_LOGCATALOGUE_H

#include <cstddef>
#include <string>
#include <vector>

#include "MonitoringProtocol.h"

class LogCatalogue {
 public:
  // Directory entries the walk looks at, files, directories and links
  // alike: a log tree of 100,000 files is walked whole in a fraction of a
  // second, while a link to "/" cannot hold the loop for longer than that.
  static constexpr size_t MaxEntries = MonitoringProtocol::MaxCatalogueEntries;
  // Directory levels below the root that the walk reads: log trees are a
  // few levels deep, and 32 is far beyond any of them.
  static constexpr int MaxDepth = 32;
  // Lines one walk writes about entries it could not look at; the rest are
  // counted in one line at its end, so a tree of vanishing entries (such
  // as /proc) cannot flood the log at every login.
  static constexpr size_t MaxFailureLines = 20;

  struct Entry {
    std::string name;
    std::string realPath;
    bool operator==(const Entry& o) const { return name == o.name && realPath == o.realPath; }
  };

  LogCatalogue() = default;

  // Walks root for the files whose names match pattern; every line it logs
  // (a directory or file it could not look at, a bound it reached) carries
  // prefix.
  static LogCatalogue Collect(const std::string& root, const std::string& pattern,
                              const std::string& prefix);

  const std::vector<Entry>& Entries() const { return entries; }
  // The entry of exactly that name, or null.
  const Entry* Find(const std::string& name) const;
  bool operator==(const LogCatalogue& o) const { return entries == o.entries; }

 private:
  class Walk;
  std::vector<Entry> entries;
};

#endif  // CLASSES_LOGCATALOGUE_H

// What the program knows about itself and its host: names, versions, the
// build date, the maker's web addresses, the operating system's version
// text, physical memory, the start time and the last update check's answer.
//
// The constructor gathers the host facts; a product's subclass (OEMText)
// fills in its own texts. After start-up only UpdateResult changes, and only
// CheckForUpdates writes it.
#ifndef FW_FWFILEVERSION_H
#define FW_FWFILEVERSION_H

#include <cstdint>
#include <string>

class FWFileVersion {
 public:
  FWFileVersion();

  // The text with every placeholder such as "[FullName]" replaced by its
  // field; other bracketed text stays.
  std::string FixText(const std::string& text) const;

  // Asks the update service whether a version later than FileVersion exists,
  // with one HTTP/1.0 GET to UpdateURL. query is appended to the request's
  // query unchanged (it should begin with "&"); proxy is "host" or
  // "host:port", empty for a direct connection. Leaves the service's text in
  // UpdateResult. Throws FWEInternal for a malformed UpdateURL, before any
  // connection, and FWEOperationFailed ("check for updates") for every other
  // failure. Blocks for up to UpdateIdleWaits idle seconds: run it on a
  // worker thread.
  bool CheckForUpdates(const std::string& query, const std::string& proxy);
  // The same with other idle waits, for tests that need not wait seconds.
  bool CheckForUpdates(const std::string& query, const std::string& proxy, int idleWaits,
                       unsigned long idleWaitMs);

  // Physical memory in MB from the text of a meminfo file: the MemTotal line
  // wherever it stands, (kB / 1024) + 1; DefaultPhysicalMemory without one.
  static int32_t PhysicalMemoryFromMeminfo(const std::string& meminfo);

  // Reported when the host does not say how much memory it has.
  static constexpr int32_t DefaultPhysicalMemory = 256;
  // The kernel's version line is one short line.
  static constexpr int MaxOSVersionSize = 1000;
  // A current meminfo is about 1.5 KiB; this leaves room for many more
  // counters without reading an arbitrary file whole.
  static constexpr int MaxMeminfoSize = 64 * 1024;
  // A service that stops sending is given this many one-second waits in all.
  static constexpr int UpdateIdleWaits = 10;
  static constexpr unsigned long UpdateIdleWaitMs = 1000;
  // The answer is a status line, a few headers and one short line; a longer
  // response is no answer, and stops being read here so it cannot grow
  // memory without end.
  static constexpr size_t MaxUpdateResponseSize = 64 * 1024;

  std::string NoticeHTML;
  std::string DownloadURL;
  std::string FileName;
  std::string FileVersion;
  std::string FullName;
  std::string FullVersion;
  long BuildTime = 0;
  long StartTime = 0;
  std::string HomePageURL;
  // When the executable was put in place; 0 when unknown.
  long InstallTime = 0;
  std::string LegalCopyright;
  int32_t PhysicalMemory = 0;
  std::string OrderURL;
  std::string OSVersion;
  std::string Price;
  std::string ProductName;
  std::string ProductVersion;
  std::string VersionSuffix;
  std::string UpdateResult;
  std::string UpdateURL;
  std::string SupportURL;
};

#endif  // FW_FWFILEVERSION_H

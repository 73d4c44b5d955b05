// Path names and directory listings.
#ifndef FW_FWFILE_H
#define FW_FWFILE_H

#include <dirent.h>

#include <string>

// Purely textual operations on path names; "/" separates the parts.
class FWFileName {
 public:
  static constexpr int PathMax = 4096;
  static constexpr char PathSlash = '/';

  static std::string GetDirectory(const std::string& path);
  static std::string GetName(const std::string& path);
  static std::string GetNameBase(const std::string& path);
  static std::string GetNameExt(const std::string& path);
  static std::string GetShortName(const std::string& path);
  static std::string GetTmpDirectory();
  static bool IsDirectory(const std::string& path);
  static std::string SlashForce(const std::string& path);
  static std::string SlashStrip(const std::string& path);
  // A key under which sub-directories sort before the files of a directory.
  static std::string GetComparePath(const std::string& path);
};

// Lists the names in one directory. Owns the directory stream and closes it
// when destroyed.
class FWDirectory {
 public:
  FWDirectory() = default;
  FWDirectory(const FWDirectory&) = delete;
  FWDirectory& operator=(const FWDirectory&) = delete;
  virtual ~FWDirectory();

  void Open(const std::string& path);
  // The next entry's name ("." and ".." included); empty at the end.
  std::string NextName();
  // The same, with the entry's type as the listing gives it (DT_REG,
  // DT_DIR, DT_LNK, ...; DT_UNKNOWN where the file system does not say).
  std::string NextName(unsigned char& type);
  // The descriptor of the open directory, for lookups relative to it; -1
  // when none is open.
  int Descriptor() const;
  void Close();

 private:
  DIR* handle = nullptr;
};

#endif  // FW_FWFILE_H

/*
 * Splits path names by searching for the last slash or dot, without touching the file system, and
 * walks one directory through opendir and readdir. GetNameBase and GetNameExt work on the result
 * of GetName, so a dot in a directory part is not taken for an extension. A listing needs Open
 * first; NextName and Descriptor then share its one stream until Close.
 */
#include "FWFile.h"

#include <cerrno>

#include "FWException.h"
#include "FWStringUtils.h"

std::string FWFileName::GetDirectory(const std::string& path) {
  // The slash stays with the directory, so GetDirectory plus GetName gives the path back:
  // "/a/b.txt" splits into "/a/" and "b.txt".
  size_t slash = path.rfind(PathSlash);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FWFileName::GetName(const std::string& path) {
  size_t slash = path.rfind(PathSlash);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FWFileName::GetNameBase(const std::string& path) {
  std::string name = GetName(path);
  // Only the last dot counts: "a.tar.gz" gives "a.tar" here and "gz" in GetNameExt, and ".profile"
  // gives an empty base.
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string FWFileName::GetNameExt(const std::string& path) {
  std::string name = GetName(path);
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string FWFileName::GetShortName(const std::string& path) {
  return path;
}

std::string FWFileName::GetTmpDirectory() {
  return "/tmp";
}

bool FWFileName::IsDirectory(const std::string& path) {
  return path.empty() || path.back() == PathSlash;
}

std::string FWFileName::SlashForce(const std::string& path) {
  if (path.empty() || path.back() == PathSlash) return path;
  return path + PathSlash;
}

std::string FWFileName::SlashStrip(const std::string& path) {
  if (!path.empty() && path.back() == PathSlash) return path.substr(0, path.size() - 1);
  return path;
}

std::string FWFileName::GetComparePath(const std::string& path) {
  std::string key = path;
  size_t lastSlash = key.rfind(PathSlash);
  for (char& c : key) {
    if (c == PathSlash) c = '\x01';
  }
  // lastSlash is still valid because slashes were replaced byte for byte. In directory "a", file
  // "b" becomes "a\x01\x7fb" and sub-directory "c/" becomes "a\x01c\x01", which sorts first.
  if (!IsDirectory(path)) key.insert(lastSlash == std::string::npos ? 0 : lastSlash + 1, 1, '\x7f');
  return key;
}

FWDirectory::~FWDirectory() {
  Close();
}

void FWDirectory::Open(const std::string& path) {
  // A failed Open therefore leaves no stream, and NextName then returns an empty name.
  Close();
  handle = opendir(path.c_str());
  if (handle == nullptr) FW_THROW(SystemException, GetErrorMessage(errno));
}

std::string FWDirectory::NextName() {
  unsigned char type;
  return NextName(type);
}

std::string FWDirectory::NextName(unsigned char& type) {
  type = DT_UNKNOWN;
  if (handle == nullptr) return std::string();
  struct dirent* entry = readdir(handle);
  if (entry == nullptr) return std::string();
  type = entry->d_type;
  return std::string(entry->d_name);
}

int FWDirectory::Descriptor() const {
  return handle == nullptr ? -1 : dirfd(handle);
}

void FWDirectory::Close() {
  if (handle != nullptr) {
    closedir(handle);
    handle = nullptr;
  }
}

// Turns object trees into text and back, creating objects by class name
// through the registry and reading and writing settings through their member
// descriptors, so that it needs no knowledge of the classes.
#ifndef FW_FWPARSER_H
#define FW_FWPARSER_H

#include <list>
#include <string>

class FWObject;

typedef std::list<FWObject*> FWObjectList;

class FWParser {
 public:
  explicit FWParser(const std::string& version, bool ignoreLoadErrors = true)
      : ignoreLoadErrors(ignoreLoadErrors), version(version) {}
  virtual ~FWParser() = default;

  // In each operation the bool says whether the string is a file name (true)
  // or the text itself (false).
  virtual void GenerateFromObject(const FWObject& object, std::string& target, bool toFile);
  // The list's objects stay with the caller.
  virtual void GenerateFromList(const FWObjectList& list, std::string& target, bool toFile) = 0;
  // Fills target from the first object tree of the source, with defaults for
  // whatever the source does not give; resets it to its defaults when the
  // source holds no object (or cannot be loaded and ignoreLoadErrors is set).
  virtual void ParseToObject(FWObject& target, const std::string& source, bool fromFile);
  // Deletes the list's objects, then appends the object read, if any; the
  // caller owns it.
  virtual void ParseToList(FWObjectList& list, const std::string& source, bool fromFile) = 0;

  bool GetIgnoreLoadErrors() const { return ignoreLoadErrors; }
  void SetIgnoreLoadErrors(bool value) { ignoreLoadErrors = value; }
  const std::string& GetReadVersion() const { return readVersion; }
  const std::string& GetVersion() const { return version; }

 protected:
  bool ignoreLoadErrors;
  std::string readVersion;
  std::string version;
};

#endif  // FW_FWPARSER_H

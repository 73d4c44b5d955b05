// The INI form of an object tree: a version line, then one section per
// object in depth-first order, headed by its path ("[SessionManager]",
// "[SessionManager\Ports\MonitoringPort]"), with one Key="value" line per
// setting that differs from its default.
//
// Text produced for display (GenerateFromObject into a string) masks every
// secret setting (FWMember::IsSecret) while SetMaskSecrets is on, which is
// the default; text written to a file always carries the real values, so a
// written file reads back to the same settings. No message of the reader
// carries a secret value: unknown keys and settings before the first section
// are logged by their key alone, and a malformed line that starts with a
// secret key is shown masked.
#ifndef FW_FWINIPARSER_H
#define FW_FWINIPARSER_H

#include <cstddef>
#include <string>

#include "FWParser.h"

class FWClass;

class FWIniParser : public FWParser {
 public:
  // Largest configuration file read, in bytes; a configuration is a few
  // hundred bytes, so anything larger is not one.
  static constexpr int MaxFileSize = 100000;
  // Shown between the quotes instead of a secret value.
  static const char* const SecretMask;

  explicit FWIniParser(const std::string& version, bool ignoreLoadErrors = true)
      : FWParser(version, ignoreLoadErrors) {}

  void GenerateFromList(const FWObjectList& list, std::string& target, bool toFile) override;
  void ParseToList(FWObjectList& list, const std::string& source, bool fromFile) override;

  // Reads one object and its children from position on; sets object when it
  // creates one (the caller owns it). On an exception nothing is created.
  void CreateObject(std::string path, FWObject*& object);
  // The text of one object tree, version line included.
  std::string Serialize(const FWObject* object) const;
  // The header (when header is set; path then gains the class name) and the
  // setting lines of one object.
  std::string SerializeMembers(const FWObject* object, std::string& path,
                               const FWClass* objectClass, bool header) const;
  // The sections of the object's children, depth first.
  std::string SerializeObjects(const FWObject* object, const std::string& path,
                               const FWClass* objectClass) const;

  bool GetMaskSecrets() const { return maskSecrets; }
  void SetMaskSecrets(bool value) { maskSecrets = value; }

 private:
  std::string buffer;
  // Start of the next unread line in buffer.
  std::size_t position = 0;
  bool maskSecrets = true;
  // Set while GenerateFromList writes a file: files keep the real values.
  bool writingFile = false;
};

#endif  // FW_FWINIPARSER_H

/*
 * Turns INI text into an object tree and back. ParseToList loads the text into buffer, checks the
 * version line and starts CreateObject, which calls itself for child sections; all levels read
 * through the shared position. A level that meets a header it does not handle returns without
 * moving position, so its caller reads that header again. GenerateFromList goes the other way:
 * Serialize writes an object's own settings, then its children's sections, in the nesting order
 * the reader relies on.
 */
#include "FWIniParser.h"

#include <algorithm>
#include <memory>

#include "FWApplication.h"
#include "FWClass.h"
#include "FWException.h"
#include "FWHelper.h"
#include "FWIterator.h"
#include "FWLogStream.h"
#include "FWMember.h"
#include "FWMemberObject.h"
#include "FWObject.h"
#include "FWStringUtils.h"

const char* const FWIniParser::SecretMask = "********";

namespace {

const char* const VersionTag = "FileVersion=";

bool IsIgnoredLine(const std::string& line) {
  return line.empty() || line[0] == ';' || line[0] == '#';
}

// The text of a line (or of its key) as the reader's messages show it:
// when it starts with the name of a secret setting of any class, such as a
// "Password secret" missing its "=", the rest is masked, wherever the line
// stands, because these messages end up in the log.
std::string WithoutSecret(const std::string& text) {
  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  for (const FWClass* objectClass : FWApplication::GetInstance().GetClasses()) {
    for (const FWMember* member : objectClass->GetMembers()) {
      const std::string name = member->GetName();
      // A text no longer than the name holds no value to hide and is shown as it stands. The
      // comparison below ignores letter case.
      if (!member->IsSecret() || text.size() <= name.size()) continue;
      if (utils.Lower(text.substr(0, name.size())) == utils.Lower(name))
        return text.substr(0, name.size()) + " " + FWIniParser::SecretMask;
    }
  }
  return text;
}

[[noreturn]] void ParseError(const std::string& line) {
  FW_THROW(OperationFailed, "parse", "parse error: " + WithoutSecret(line));
}

// The last part of a section path: the class name.
std::string ClassNameOf(const std::string& path) {
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Line breaks become blanks and runs of blanks one blank, so that every
// value stays on its line.
std::string OneLine(std::string value) {
  FWStringUtils::ReplaceAll(value, "\r", " ");
  FWStringUtils::ReplaceAll(value, "\n", " ");
  // One pass can leave new pairs behind in a longer run, so it is repeated until nothing is
  // replaced.
  while (FWStringUtils::ReplaceAll(value, "  ", " ") > 0) {
  }
  return value;
}

}  // namespace

// The old objects are deleted before anything is read, so the list's former contents are gone even
// when loading or parsing fails.
void FWIniParser::ParseToList(FWObjectList& list, const std::string& source, bool fromFile) {
  std::for_each(list.begin(), list.end(), Deleter());
  list.clear();
  readVersion.clear();

  if (fromFile) {
    try {
      FWStringUtils::LoadFromFile(buffer, source, MaxFileSize);
    } catch (const FWException&) {
      buffer.clear();
      // The caller sees an ignored load failure as an empty list with an empty read version.
      if (ignoreLoadErrors) return;
      throw;
    }
  } else {
    buffer = source;
  }
  // Lines are found by their closing line break; this one makes a last line without a break
  // readable too.
  buffer += '\n';
  position = 0;

  // The first significant line must name the version this parser speaks.
  for (;;) {
    const size_t end = buffer.find('\n', position);
    if (end == std::string::npos) break;
    const std::string line = FWStringUtils::Trim(buffer.substr(position, end - position));
    if (IsIgnoredLine(line)) {
      position = end + 1;
      continue;
    }
    if (line.find(VersionTag) != std::string::npos) {
      position = end + 1;
      readVersion = FWStringUtils::Unquote(FWStringUtils::Trim(line.substr(line.find('=') + 1)));
    }
    // A first significant line without the version tag leaves readVersion empty, so it is refused
    // like a wrong version. Text of nothing but blank and comment lines never gets here and yields
    // an empty list.
    if (readVersion != version) FW_THROW(OperationFailed, "parse", "version not supported");
    break;
  }

  FWObject* object = nullptr;
  CreateObject(std::string(), object);
  if (object != nullptr) list.push_back(object);
}

// object must be null on entry, since a non-null one counts as already filled. path is empty for
// the root, which takes its path from the first header; for a child it is the full section path,
// and position still stands on the child's header.
void FWIniParser::CreateObject(std::string path, FWObject*& object) {
  const FWApplication& registry = FWApplication::GetInstance();
  std::string current;
  const FWClass* objectClass = nullptr;
  try {
    for (;;) {
      const size_t end = buffer.find('\n', position);
      if (position > buffer.size() || end == std::string::npos) return;
      const std::string line = FWStringUtils::Trim(buffer.substr(position, end - position));
      if (IsIgnoredLine(line)) {
        position = end + 1;
        continue;
      }

      if (line[0] == '[') {
        const size_t close = line.find(']');
        if (close == std::string::npos) ParseError(line);
        const std::string raw = line.substr(1, close - 1);
        // The header of the object just filled: a sibling follows, which the
        // caller opens.
        if (raw == current) return;
        current = FWStringUtils::Trim(raw);
        // A section of an ancestor.
        if (current.find(path) == std::string::npos) return;

        if (current == path || path.empty()) {
          // This call's object is already filled: a second header for it
          // (differing only in blanks) ends it, like an identical one.
          if (object != nullptr) return;
          const FWClass* found = registry.GetClass(ClassNameOf(current));
          if (found == nullptr) ParseError(line);
          object = found->NewInstance();
          object->Clear();
          objectClass = found;
          // Only the call that creates the object for a header moves past it; the other branches
          // leave it in place for a nested call or the caller.
          position = end + 1;
          path = current;
          continue;
        }

        // A child of this call's object: "<path>\<member>\<class>".
        const size_t classSlash = current.rfind('\\');
        // A slash at index 0 is refused because classSlash - 1 would wrap around and make the next
        // search start from the end of the path.
        if (classSlash == std::string::npos || classSlash == 0) ParseError(line);
        const size_t memberSlash = current.rfind('\\', classSlash - 1);
        if (memberSlash == std::string::npos) ParseError(line);
        if (objectClass == nullptr) ParseError(line);
        // For "SessionManager\Ports\MonitoringPort" the slashes are at 14 and 20, so this takes 5
        // characters from 15: "Ports".
        const FWMemberObject* member = objectClass->GetMemberObject(
            current.substr(memberSlash + 1, classSlash - memberSlash - 1));
        if (member == nullptr) ParseError(line);

        // Inserting at the end position keeps the children in the order of their sections.
        std::unique_ptr<VirtualAccessor> last(member->GetEndFor(object));
        std::unique_ptr<VirtualAccessor> accessor(last->Clone());
        last.reset();
        FWObject* child = nullptr;
        CreateObject(current, child);
        if (child != nullptr) {
          // Until Insert succeeds the child belongs to no list; if Insert throws, for instance
          // because the child's class does not fit the container, owned deletes it. Afterwards the
          // list owns it.
          std::unique_ptr<FWObject> owned(child);
          accessor->Insert(child);
          owned.release();
          accessor->Increment();
        }
        // current still names the child's section. Left so, a second
        // "[SessionManager\Ports\MonitoringPort]" would equal it and end this object instead of
        // adding another child.
        current = path;
        continue;
      }

      // The line is split at its first "=", so a value may itself contain that character.
      const size_t equals = line.find('=');
      if (equals == std::string::npos) ParseError(line);
      const std::string key = FWStringUtils::Trim(line.substr(0, equals));
      const std::string value =
          FWStringUtils::Unquote(FWStringUtils::Trim(line.substr(equals + 1)));
      // Moving on before the key is looked up keeps an unknown key from being read again without
      // end.
      position = end + 1;
      // A setting before the first section belongs to no object: reported
      // like an unknown key, by its key alone.
      const FWMember* member = objectClass == nullptr ? nullptr : objectClass->GetMember(key);
      if (member == nullptr) {
        LogStream.Log("ERROR: Invalid configuration option (" + WithoutSecret(key) + ")");
        continue;
      }
      member->SetForString(object, value);
    }
  } catch (...) {
    // Each level deletes its own object as the exception passes through, and the null tells the
    // caller that there is nothing left to own.
    delete object;
    object = nullptr;
    throw;
  }
}

// target is the file's name when toFile is set and is only read; otherwise it receives the text.
void FWIniParser::GenerateFromList(const FWObjectList& list, std::string& target, bool toFile) {
  readVersion = version;
  // Resets the flag on every way out, including an exception from Serialize or SaveToFile; a flag
  // left on would put real secret values into later display text.
  struct FileMode {
    bool& flag;
    explicit FileMode(bool& flag, bool on) : flag(flag) { flag = on; }
    ~FileMode() { flag = false; }
  } fileMode(writingFile, toFile);

  std::string text;
  for (const FWObject* object : list) text += Serialize(object);
  if (toFile) {
    FWStringUtils::SaveToFile(FWStringUtils::Convert2Dos(text), target);
    return;
  }
  target = text;
}

std::string FWIniParser::Serialize(const FWObject* Object) const {
  FW_ASSERT(Object);
  const FWClass* Class = Object->GetClass();
  FW_ASSERT(Class);
  std::string path;
  std::string text = std::string(VersionTag) + version + "\n";
  // SerializeMembers must run first: it fills path with the class name under which
  // SerializeObjects places the children.
  text += SerializeMembers(Object, path, Class, true);
  text += SerializeObjects(Object, path, Class);
  return text;
}

std::string FWIniParser::SerializeMembers(const FWObject* object, std::string& path,
                                          const FWClass* objectClass, bool header) const {
  std::string text;
  if (header) {
    // The root's path becomes "SessionManager"; a child's arrives as "SessionManager\Ports" and
    // leaves as "SessionManager\Ports\MonitoringPort".
    if (path.empty())
      path = objectClass->GetName();
    else
      path += "\\" + objectClass->GetName();
    text += "\n[" + path + "]\n\n";
  }
  // A fresh object of the same class supplies the defaults to compare with.
  const std::unique_ptr<FWObject> defaults(object->New());
  const bool mask = maskSecrets && !writingFile;
  for (const FWMember* member : objectClass->GetMembers()) {
    std::string value = OneLine(member->GetForString(object));
    if (value == member->GetForString(defaults.get())) continue;
    // Masking comes after the comparison, so a secret at its default is left out, and one that
    // differs is listed without its value.
    if (mask && member->IsSecret()) value = SecretMask;
    text += member->GetName() + "=\"" + value + "\"\n";
  }
  return text;
}

std::string FWIniParser::SerializeObjects(const FWObject* object, const std::string& path,
                                          const FWClass* objectClass) const {
  std::string text;
  for (const FWMemberObject* member : objectClass->GetMemberObjects()) {
    ObjectIterator child(member->GetBeginFor(object));
    for (;;) {
      const ObjectIterator end(member->GetEndFor(object));
      if (child == end) break;
      const FWObject* Object = *child;
      const FWClass* Class = Object->GetClass();
      FW_ASSERT(Class);
      // Built anew for each child because SerializeMembers appends the class name to it; a shared
      // string would nest siblings inside each other.
      std::string childPath = path + "\\" + member->GetName();
      text += SerializeMembers(Object, childPath, Class, true);
      // A child's descendants follow it directly, before its next sibling, because the reader
      // closes an object at the first header outside its path.
      text += SerializeObjects(Object, childPath, Class);
      ++child;
    }
  }
  return text;
}

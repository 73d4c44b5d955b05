// The configuration reader on arbitrary text. What it accepts, written back
// (secrets unmasked) and read again, gives the same tree. The writer puts
// every value on one line (line breaks become blanks, runs of blanks one
// blank), so the first tree is compared in that form; nothing else may
// differ.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FWClass.h"
#include "FWException.h"
#include "FWIniParser.h"
#include "FWIterator.h"
#include "FWMember.h"
#include "FWMemberObject.h"
#include "FWStringUtils.h"
#include "SessionManager.h"

namespace {

std::string OneLine(std::string value) {
  FWStringUtils::ReplaceAll(value, "\r", " ");
  FWStringUtils::ReplaceAll(value, "\n", " ");
  while (FWStringUtils::ReplaceAll(value, "  ", " ") > 0) {
  }
  return value;
}

// Every setting of the tree in the form the writer gives it.
void Normalize(FWObject* object) {
  const FWClass* objectClass = object->GetClass();
  for (const FWMember* member : objectClass->GetMembers())
    member->SetForString(object, OneLine(member->GetForString(object)));
  for (const FWMemberObject* member : objectClass->GetMemberObjects()) {
    ObjectIterator child(member->GetBeginFor(object));
    for (;;) {
      const ObjectIterator end(member->GetEndFor(object));
      if (child == end) break;
      Normalize(*child);
      ++child;
    }
  }
}

std::string Generate(const SessionManager& manager) {
  FWIniParser writer("1.0");
  writer.SetMaskSecrets(false);
  std::string text;
  writer.GenerateFromObject(manager, text, false);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  SessionManager first;
  try {
    FWIniParser reader("1.0");
    reader.ParseToObject(first, input, false);
  } catch (const FWException&) {
    return 0;  // refused: nothing to compare
  }
  const std::string written = Generate(first);

  SessionManager second;
  try {
    FWIniParser reader("1.0");
    reader.ParseToObject(second, written, false);
  } catch (const FWException&) {
    std::abort();  // the reader refuses what the writer wrote
  }
  Normalize(&first);
  if (!first.IsEqual(&second)) std::abort();
  if (Generate(second) != written) std::abort();
  return 0;
}

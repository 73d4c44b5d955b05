#include "FWParser.h"

#include <algorithm>
#include <memory>

#include "FWHelper.h"
#include "FWObject.h"

void FWParser::GenerateFromObject(const FWObject& object, std::string& target, bool toFile) {
  // The list only carries the pointer; nothing changes the object.
  const FWObjectList list(1, const_cast<FWObject*>(&object));
  GenerateFromList(list, target, toFile);
}

void FWParser::ParseToObject(FWObject& target, const std::string& source, bool fromFile) {
  FWObjectList list;
  // Deletes what was read, also when the assignment fails.
  struct ListOwner {
    FWObjectList& list;
    ~ListOwner() { std::for_each(list.begin(), list.end(), Deleter()); }
  } owner{list};

  ParseToList(list, source, fromFile);
  if (!list.empty()) {
    target.Assign(list.front());
    return;
  }
  const std::unique_ptr<FWObject> defaults(target.New());
  target.Assign(defaults.get());
}

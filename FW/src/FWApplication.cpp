/*
 * Builds the registry on first use, deletes its descriptors at process end, and finds them by
 * binary search, which relies on both vectors being sorted by name without regard to case.
 */
#include "FWApplication.h"

#include <algorithm>

#include "FWClass.h"
#include "FWEnum.h"
#include "FWHelper.h"

FWApplication& FWApplication::GetInstance() {
  static FWApplication instance;
  return instance;
}

FWApplication::FWApplication() {
  Init();
}

FWApplication::~FWApplication() {
  std::for_each(classes.begin(), classes.end(), Deleter());
  std::for_each(enums.begin(), enums.end(), Deleter());
}

const FWClass* FWApplication::GetClass(const std::string& name) const {
  FWClass key;
  key.SetName(name);
  const auto found = std::lower_bound(classes.begin(), classes.end(), &key,
                                      FWMemberCompare(&FWClass::GetName, lti()));
  // lower_bound gives the first name not below the wanted one: asking for "Beta" among "Alpha" and
  // "Gamma" lands on "Gamma", which this test turns into null.
  if (found == classes.end() || lti()(name, (*found)->GetName())) return nullptr;
  return *found;
}

const FWEnum* FWApplication::GetEnum(const std::string& name) const {
  FWEnum key;
  key.SetName(name);
  const auto found =
      std::lower_bound(enums.begin(), enums.end(), &key, FWMemberCompare(&FWEnum::GetName, lti()));
  if (found == enums.end() || lti()(name, (*found)->GetName())) return nullptr;
  return *found;
}

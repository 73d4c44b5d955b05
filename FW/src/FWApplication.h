// The class registry: the one owner of every class descriptor of the
// system, filled once with the settings schema when first used, and the
// holder of the string utilities that value conversions use.
//
// Owns the class and enumeration descriptors and deletes them when the
// process ends. Built without a lock: the first use happens on the main
// thread at start-up, later uses only read.
#ifndef FW_FWAPPLICATION_H
#define FW_FWAPPLICATION_H

#include <string>
#include <vector>

#include "FWStringUtils.h"

class FWClass;
class FWEnum;

typedef std::vector<const FWClass*> FWClassVector;
typedef std::vector<const FWEnum*> FWEnumVector;

class FWApplication {
 public:
  // The registry, built (and the schema registered) on the first call.
  static FWApplication& GetInstance();

  FWApplication(const FWApplication&) = delete;
  FWApplication& operator=(const FWApplication&) = delete;

  // The registered class of that name, ignoring case; null when none.
  const FWClass* GetClass(const std::string& name) const;
  const FWEnum* GetEnum(const std::string& name) const;
  // Sorted by name, ignoring case.
  const FWClassVector& GetClasses() const { return classes; }
  const FWEnumVector& GetEnums() const { return enums; }
  const FWStringUtils& GetStringUtils() const { return stringUtils; }

  // Registers the settings schema; the constructor calls it. Defined with
  // the schema. A second call raises FWEInternal.
  void Init();

 private:
  FWApplication();
  ~FWApplication();

  FWStringUtils stringUtils;
  FWClassVector classes;
  FWEnumVector enums;
};

#endif  // FW_FWAPPLICATION_H

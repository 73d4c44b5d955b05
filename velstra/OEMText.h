// This product's own texts on top of the host facts: names, versions, the
// build date, the maker's addresses and the legal notice.
//
// The program reads the one instance GetInstance() returns; it is built on
// the first call (on the main thread, before anything else reads it) and
// lives until the process ends.
#ifndef VELSTRA_OEMTEXT_H
#define VELSTRA_OEMTEXT_H

#include "FWFileVersion.h"

class OEMText : public FWFileVersion {
 public:
  OEMText();

  static OEMText& GetInstance();
};

#endif  // VELSTRA_OEMTEXT_H

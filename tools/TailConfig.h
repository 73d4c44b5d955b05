// --config of velstra-tail: the credentials and port of a daemon's
// Velstra.cf. Read on the framework alone: the daemon's configuration
// reader fills the daemon's own objects, whose select loop and update check
// a client has no business linking.
#ifndef TOOLS_TAILCONFIG_H
#define TOOLS_TAILCONFIG_H

#include <string>

#include "TailOptions.h"

// Takes the first monitoring port of the file: IncomingPort, User,
// Password, CipherKey, and IncomingServer as host unless it is empty (all
// interfaces) or 0.0.0.0. A setting the file leaves out stays as found had
// it: the client's defaults are the daemon's. Returns an error text, empty
// on success.
std::string ReadTailConfiguration(const std::string& path, TailSettings& found);

#endif  // TOOLS_TAILCONFIG_H

// --config of velstra-tail: the credentials and port of a daemon's
// Velstra.cf, read with the daemon's own configuration reader.
#ifndef TOOLS_TAILCONFIG_H
#define TOOLS_TAILCONFIG_H

#include <string>

#include "TailOptions.h"

// Takes the first monitoring port of the file: IncomingPort, User,
// Password, CipherKey, and IncomingServer as host unless it is empty (all
// interfaces) or 0.0.0.0. Returns an error text, empty on success.
std::string ReadTailConfiguration(const std::string& path, TailSettings& found);

#endif  // TOOLS_TAILCONFIG_H

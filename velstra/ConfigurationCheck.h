// Start-up checks of the configuration file that do not stop the daemon.
#ifndef VELSTRA_CONFIGURATIONCHECK_H
#define VELSTRA_CONFIGURATIONCHECK_H

#include <string>

// Logs a warning when the file at path can be read by its group or by
// others: it holds the password and the cipher key. A file that does not
// exist, or is no regular file, gives no warning (the daemon reads neither
// and runs without ports).
void WarnIfConfigurationReadable(const std::string& path);

#endif  // VELSTRA_CONFIGURATIONCHECK_H

// Start-up checks of the configuration file that do not stop the daemon.
#ifndef VELSTRA_CONFIGURATIONCHECK_H
#define VELSTRA_CONFIGURATIONCHECK_H

#include <string>

// Logs a warning when the file at path can be read by others, or by a group
// other than the daemon's own: it holds the password and the cipher key. A
// file of root's that the daemon's account reads through its own group (mode
// 0640) is the packaged layout and gives no warning, nor does a file that
// does not exist (the daemon then runs without ports).
void WarnIfConfigurationReadable(const std::string& path);

#endif  // VELSTRA_CONFIGURATIONCHECK_H

/*
 * Judges the result of one stat call and at most logs a warning; the caller gets no result.
 */
#include "ConfigurationCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include "FWException.h"
#include "FWLogStream.h"

void WarnIfConfigurationReadable(const std::string& path) {
  struct stat status;
  // Every stat failure ends the check silently, not only a missing file.
  if (stat(path.c_str(), &status) != 0) return;
  const bool othersRead = (status.st_mode & S_IROTH) != 0;
  // Only the effective group counts: mode 0640 with a merely supplementary group still warns.
  const bool foreignGroupReads = (status.st_mode & S_IRGRP) != 0 && status.st_gid != getegid();
  if (!othersRead && !foreignGroupReads) return;
  LogStream.Log(FWNotification(path +
                                   " can be read by its group or by others; it holds the password "
                                   "and the cipher key (chmod 600 " +
                                   path + ", or 640 with the daemon's own group)",
                               0, FWNWarning));
}

#include "ConfigurationCheck.h"

#include <sys/stat.h>

#include "FWException.h"
#include "FWLogStream.h"

void WarnIfConfigurationReadable(const std::string& path) {
  struct stat status;
  // What is not a regular file is not read, so it holds no secret.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
  if ((status.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  LogStream.Log(FWNotification(path +
                                   " can be read by its group or by others; it holds the password "
                                   "and the cipher key (chmod 600 " +
                                   path + ")",
                               0, FWNWarning));
}

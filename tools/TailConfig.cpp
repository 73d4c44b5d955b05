#include "TailConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "FWException.h"
#include "FWIniParser.h"
#include "FWStringUtils.h"

namespace {

// The version line the daemon's configuration carries.
const char VersionTag[] = "FileVersion=";
const char ConfigurationVersion[] = "1.0";
// The section class of a listening port of the log feed.
const char MonitoringPortClass[] = "monitoringport";

bool IsIgnoredLine(const std::string& line) {
  return line.empty() || line[0] == ';' || line[0] == '#';
}

// The settings of the first monitoring port section, by key in lower case,
// and whether there is one; an error text, empty on success. Lines are what
// the daemon's reader takes: blank and comment lines, the version line
// first, "[path]" section headers whose last part names the class, and
// Key=value settings.
std::string ReadFirstPort(const std::string& text, std::map<std::string, std::string>& port,
                          bool& portRead) {
  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  bool versionRead = false, inPort = false;
  portRead = false;
  size_t number = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = FWStringUtils::Trim(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (IsIgnoredLine(line)) continue;
    // No setting is quoted in an error: the line may hold a secret.
    const std::string where = FWStringUtils::Printf("parse error in line %zu", number);
    const size_t equals = line.find('=');
    if (!versionRead) {
      versionRead = true;
      if (line.find(VersionTag) == std::string::npos ||
          FWStringUtils::Unquote(FWStringUtils::Trim(line.substr(equals + 1))) !=
              ConfigurationVersion)
        return "version not supported";
      continue;
    }
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) return where;
      if (portRead) return std::string();
      const std::string path = FWStringUtils::Trim(line.substr(1, close - 1));
      const size_t slash = path.rfind('\\');
      inPort = utils.Lower(slash == std::string::npos ? path : path.substr(slash + 1)) ==
               MonitoringPortClass;
      portRead = inPort;
      continue;
    }
    if (equals == std::string::npos) return where;
    if (inPort)
      port[utils.Lower(FWStringUtils::Trim(line.substr(0, equals)))] =
          FWStringUtils::Unquote(FWStringUtils::Trim(line.substr(equals + 1)));
  }
  return std::string();
}

}  // namespace

std::string ReadTailConfiguration(const std::string& path, TailSettings& found) {
  // The daemon treats a missing file as an empty one; asked for by name,
  // it is an error here.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read " + path + ": " + GetErrorMessage(errno);
  close(fd);

  std::string text, error;
  std::map<std::string, std::string> port;
  bool hasPort = false;
  try {
    FWStringUtils::LoadFromFile(text, path, FWIniParser::MaxFileSize);
    error = ReadFirstPort(text, port, hasPort);
  } catch (const FWException& e) {
    error = e.GetText();
  }
  if (!error.empty()) return "cannot read " + path + ": " + error;
  if (!hasPort) return path + " holds no monitoring port";

  const auto take = [&port](const char* key, std::string& value) {
    const auto given = port.find(key);
    if (given != port.end()) value = given->second;
  };
  take("incomingport", found.port);
  take("user", found.user);
  take("password", found.password);
  take("cipherkey", found.key);
  // A port on all interfaces is reached on the loopback address.
  std::string server;
  take("incomingserver", server);
  if (!server.empty() && server != "0.0.0.0") found.host = server;
  return std::string();
}

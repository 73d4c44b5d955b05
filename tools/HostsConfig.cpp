#include "HostsConfig.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

const char Blanks[] = " \t";

std::string Trim(const std::string& text) {
  // For "  a b " first is 2 and the last non-blank 4, so 3 characters are kept. Once first is
  // found, the second search cannot fail.
  const size_t first = text.find_first_not_of(Blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(Blanks) - first + 1);
}

bool SameText(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

std::string ErrorText(int number) {
  return std::strerror(number);
}

bool HasWildcard(const std::string& pattern) {
  return pattern.find_first_of("*?[") != std::string::npos;
}

// The descriptor of an open file; closed when the object goes.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd; }

 private:
  int fd;
};

// Reads the whole file, at most limit bytes; false (and errno) on a
// failure, true with more than limit bytes in text when it is longer.
bool ReadAll(int fd, size_t limit, std::string& text) {
  char area[4096];
  // Stops soon after passing limit, so a huge file is not read whole: with a limit of 10,000 and
  // full reads of 4,096 the text ends at 12,288 bytes, which callers see as too long. text is
  // appended to and should come in empty.
  while (text.size() <= limit) {
    const ssize_t n = read(fd, area, sizeof area);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    text.append(area, static_cast<size_t>(n));
  }
  return true;
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The settings a section may hold, with the field each one fills.
struct Key {
  const char* name;
  std::string HostSettings::*field;
  bool isFile;
  // Via and ProxyCommand are one choice of a way.
  bool isWay;
};
const Key Keys[] = {
    {"Address", &HostSettings::address, false, false},
    {"Port", &HostSettings::port, false, false},
    {"User", &HostSettings::user, false, false},
    {"KeyFile", &HostSettings::keyFile, true, false},
    {"PasswordFile", &HostSettings::passwordFile, true, false},
    {"Via", &HostSettings::via, false, true},
    {"ProxyCommand", &HostSettings::proxyCommand, false, true},
};

// Settings that would put a secret into this file.
const char* const SecretKeys[] = {"Key", "CipherKey", "Password"};

std::string Directory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string HostsConfig::DefaultPath(const EnvironmentLookup& environment) {
  const char* config = environment("XDG_CONFIG_HOME");
  // Relative values are to be ignored.
  if (config && config[0] == '/') return std::string(config) + "/velstra/hosts.conf";
  const char* home = environment("HOME");
  if (home && home[0] != '\0') return std::string(home) + "/.config/velstra/hosts.conf";
  return std::string();
}

std::string HostsConfig::Load(const std::string& path, bool required, const std::string& home) {
  sections.clear();
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0 && errno == ENOENT && !required) return std::string();
  if (file.Get() < 0) return "cannot read " + path + ": " + ErrorText(errno);
  struct stat status;
  // The checks go by the open descriptor, not the path, so they hold for the very file that is
  // read, even if the name is pointed elsewhere meanwhile.
  if (fstat(file.Get(), &status) != 0) return "cannot read " + path + ": " + ErrorText(errno);
  if (!S_ISREG(status.st_mode)) return path + " is not a regular file";
  // Whoever may change this file decides where the password is sent.
  if (status.st_uid != geteuid()) return path + " belongs to another account: it must be your own";
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return path + " is open to other accounts (mode " + OctalMode(status.st_mode) +
           "): it must be private (chmod 600 " + path + ")";
  std::string text;
  if (!ReadAll(file.Get(), MaxFileSize, text))
    return "cannot read " + path + ": " + ErrorText(errno);
  if (text.size() > MaxFileSize)
    return path + " is longer than " + std::to_string(MaxFileSize) + " bytes: not a hosts file";
  return Parse(text, path, home);
}

std::string HostsConfig::Parse(const std::string& text, const std::string& path,
                               const std::string& home) {
  sections.clear();
  const std::string directory = Directory(path);
  std::vector<std::vector<bool>> given;
  size_t start = 0;
  for (unsigned number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = Trim(line);
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      if (line.back() != ']') return where + "a section header ends in ']'";
      const std::string pattern = Trim(line.substr(1, line.size() - 2));
      if (pattern.empty()) return where + "a section names a host or a host pattern";
      sections.push_back({pattern, HostSettings()});
      given.emplace_back(sizeof Keys / sizeof Keys[0], false);
      continue;
    }

    const size_t equals = line.find('=');
    if (equals == std::string::npos) return where + "expected [HOST] or Setting = value";
    const std::string key = Trim(line.substr(0, equals));
    std::string value = Trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    for (const char* secret : SecretKeys)
      if (SameText(key, secret))
        return where + key +
               ": secrets are not kept in this file; put the secret in a file of its own "
               "(mode 0600) and name it with KeyFile or PasswordFile";
    size_t index = 0;
    while (index < sizeof Keys / sizeof Keys[0] && !SameText(key, Keys[index].name)) ++index;
    if (index == sizeof Keys / sizeof Keys[0])
      return where + "unknown setting '" + key +
             "' (known: Address, Port, User, KeyFile, PasswordFile, Via, ProxyCommand)";
    if (sections.empty()) return where + key + " stands before the first [HOST] section";
    const Key& setting = Keys[index];
    if (given.back()[index]) return where + setting.name + " is set twice in this section";
    given.back()[index] = true;
    if (value.empty()) return where + setting.name + " has no value";
    if (setting.field == &HostSettings::port) {
      const std::string error = CheckPort(value);
      if (!error.empty()) return where + error;
    }
    if (setting.isWay &&
        !(sections.back().settings.via.empty() && sections.back().settings.proxyCommand.empty()))
      return where + "a section gives Via or ProxyCommand, not both";
    if (setting.field == &HostSettings::via) {
      HostWay way;
      const std::string error = ParseVia(value, way);
      if (!error.empty()) return where + error;
    }
    if (setting.field == &HostSettings::proxyCommand) {
      const std::string error = CheckProxyCommand(value);
      if (!error.empty()) return where + error;
    }
    if (setting.field == &HostSettings::address) {
      std::string host, port;
      const std::string error = SplitHostPort(value, host, port);
      if (!error.empty()) return where + error;
      if (!port.empty()) return where + "Address takes no port; set Port";
      value = host;
    }
    if (setting.isFile) {
      if (value.compare(0, 2, "~/") == 0) {
        if (home.empty()) return where + setting.name + ": no home directory to expand ~/ in";
        value = home + value.substr(1);
      } else if (value[0] != '/') {
        value = directory + "/" + value;
      }
    }
    sections.back().settings.*setting.field = value;
  }
  return std::string();
}

HostSettings HostsConfig::Lookup(const std::string& host) const {
  HostSettings found;
  auto take = [&found](const HostSettings& settings) {
    for (const Key& key : Keys)
      if (!key.isWay && (found.*key.field).empty()) found.*key.field = settings.*key.field;
    if (found.via.empty() && found.proxyCommand.empty()) {
      found.via = settings.via;
      found.proxyCommand = settings.proxyCommand;
    }
  };
  for (const Section& section : sections)
    if (!HasWildcard(section.pattern) && SameText(host, section.pattern.c_str()))
      take(section.settings);
  for (const Section& section : sections)
    if (HasWildcard(section.pattern) &&
        fnmatch(section.pattern.c_str(), host.c_str(), FNM_CASEFOLD) == 0)
      take(section.settings);
  return found;
}

std::vector<std::string> HostsConfig::HostNames() const {
  std::vector<std::string> names;
  // Letter case ignored, as Lookup does; a set, for a file may hold
  // thousands of sections.
  std::set<std::string> seen;
  for (const Section& section : sections) {
    if (HasWildcard(section.pattern)) continue;
    std::string folded = section.pattern;
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.insert(folded).second) names.push_back(section.pattern);
  }
  return names;
}

// Splits a target at the first colon unless brackets or a slash say otherwise. "app.log" is a name
// alone, "db:app.log" has host db, ":a:b" has an empty host and the name "a:b", "logs/a:b" is all
// name because of the early slash, and "[::1]:app.log" has host "::1".
std::string ParseFeedTarget(const std::string& text, FeedTarget& target) {
  target = FeedTarget();
  target.text = text;
  if (text.empty()) return "an empty target: name a log file, as NAME or HOST:NAME";
  const size_t colon = text.find(':');
  const size_t close = text.find("]:");
  if (text[0] == '[' && close != std::string::npos) {
    target.host = text.substr(1, close - 1);
    target.name = text.substr(close + 2);
    if (target.host.empty()) return "'" + text + "': the brackets hold no address";
    return std::string();
  }
  // Reached when the text holds no "]:" after its bracket: "[::1]" is refused, while
  // "[old]app.log" has no colon and goes on as a plain name.
  if (text[0] == '[' && colon < text.find(']')) return "'" + text + "': write [ADDRESS]:NAME";
  // A slash before the first colon: a catalogue name, not a host.
  if (colon == std::string::npos || text.find('/') < colon) {
    target.name = text;
    return std::string();
  }
  target.host = text.substr(0, colon);
  target.name = text.substr(colon + 1);
  if (target.host.find_first_of(" \t\r\n") != std::string::npos)
    return "'" + text + "': a host name holds no blanks (write :NAME for a name with a colon)";
  return std::string();
}

// port is written only when the text has one, so callers set it beforehand; on an error host and
// port keep their values. "db:22" gives db and 22, "[::1]:22" gives ::1 and 22, and a bare "::1"
// is all host.
std::string SplitHostPort(const std::string& text, std::string& host, std::string& port) {
  if (text.empty()) return "an empty host";
  if (text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return "'" + text + "': the '[' has no ']'";
    if (close == 1) return "'" + text + "': the brackets hold no address";
    const std::string rest = text.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.size() == 1))
      return "'" + text + "': write [ADDRESS] or [ADDRESS]:PORT";
    host = text.substr(1, close - 1);
    if (!rest.empty()) port = rest.substr(1);
    return std::string();
  }
  const size_t colon = text.find(':');
  // Two colons or more: an IPv6 address, which has no port without brackets.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
    host = text;
    return std::string();
  }
  if (colon == 0 || colon + 1 == text.size()) return "'" + text + "': write HOST or HOST:PORT";
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return std::string();
}

std::string HostPortText(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string CheckPort(const std::string& port) {
  const char* const usage = ": a port is a number from 1 to 65535 or a service name";
  if (port.empty()) return "an empty port" + std::string(usage);
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    // Digits beyond five are out of range however they read.
    const unsigned long number = port.size() > 5 ? 0 : std::stoul(port);
    // 70000 is refused here by its value; 000080, having six digits, arrives as 0. The size limit
    // also keeps std::stoul from throwing on long input.
    if (number < 1 || number > 65535) return "port " + port + " is out of range" + usage;
    return std::string();
  }
  if (getservbyname(port.c_str(), "tcp") == nullptr)
    return "port '" + port + "' is no known service name" + usage;
  return std::string();
}

std::string ReadSecretFile(const std::string& path, std::string& secret,
                           std::vector<std::string>& warnings) {
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return "cannot read " + path + ": " + ErrorText(errno);
  struct stat status;
  if (fstat(file.Get(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    warnings.push_back(path + " can be read by other accounts (chmod 600 " + path + ")");
  std::string text;
  if (!ReadAll(file.Get(), MaxSecretFileSize, text))
    return "cannot read " + path + ": " + ErrorText(errno);
  if (text.size() > MaxSecretFileSize)
    return path + " is longer than " + std::to_string(MaxSecretFileSize) +
           " bytes: not a key or password file";
  // Takes off one line end, LF then CR: "abc\r\n" gives "abc", but "abc\n\n" keeps an LF and is
  // refused below. Blanks stay, as part of the secret.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // The length 3 is needed to include the zero character, at which a plain literal would end.
  if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return path + " holds more than one line: it must hold the secret alone";
  if (text.empty()) return path + " is empty";
  secret = text;
  return std::string();
}

std::string ParseVia(const std::string& text, HostWay& way) {
  const std::string usage = "write Via = tcp, ssh or ssh [USER@]JUMP";
  const std::string value = Trim(text);
  const size_t blank = value.find_first_of(Blanks);
  const std::string kind = value.substr(0, blank);
  const std::string rest = blank == std::string::npos ? std::string() : Trim(value.substr(blank));
  way = HostWay();
  if (SameText(kind, "tcp") && rest.empty()) return std::string();
  if (!SameText(kind, "ssh")) return "'" + text + "' is no way to a host: " + usage;
  way.kind = HostWay::Ssh;
  if (rest.empty()) return std::string();
  // ssh's -J takes [USER@]HOST[:PORT], several joined by commas.
  if (rest[0] == '-' || rest.find_first_of(" \t\r\n'\"\\;|&$`<>()") != std::string::npos)
    return "'" + rest + "' is no jump host: " + usage;
  way.jump = rest;
  return std::string();
}

std::string CheckProxyCommand(const std::string& command) {
  if (command.find_first_of("\r\n") != std::string::npos) return "a ProxyCommand is one line";
  for (size_t i = command.find('%'); i != std::string::npos; i = command.find('%', i + 2)) {
    if (i + 1 < command.size() && std::strchr("hp%", command[i + 1]) != nullptr) continue;
    return "ProxyCommand: '" + command.substr(i, 2) +
           "' is not known (%h is the host, %p the port, %% a %)";
  }
  return std::string();
}

std::string CheckLinkHost(const std::string& host) {
  const bool good = !host.empty() && host[0] != '-' &&
                    host.find_first_not_of(
                        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                        "0123456789.-_:%") == std::string::npos;
  if (good) return std::string();
  return "'" + host + "' is not a host name or address that ssh or a ProxyCommand may be given";
}

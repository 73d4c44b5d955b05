#include "WebOptions.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "HostsConfig.h"

namespace {

// Options of velstra-web's own, each taking a value.
struct WebOption {
  const char* name;
  std::string* target;
  // Set instead of target by an option that may be given again.
  std::vector<std::string>* list;
};

// A host name as a browser sends it in Host: letters, digits, '-' and '.'.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.'))
      return false;
  return true;
}

bool LoopbackAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// The host is written before the port is checked, so after an error host may already have changed
// while port has not.
std::string ParseListen(const std::string& text, std::string& host, int& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // The length test comes before the look at the next character, so "[::1]" without a port is
    // refused and not read past its end. For "[::1]:8080" close is 4: the host is the 3 characters
    // from 1, "::1", and the port text starts at 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return "--listen " + text + ": write an IPv6 address as [ADDRESS]:PORT";
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    // The first and last colon must be the same one. In "::1:80" they differ, and nothing would
    // tell where the address ends and the port begins.
    if (colon == std::string::npos || text.find(':') != colon)
      return "--listen " + text + ": write ADDRESS:PORT (an IPv6 address in brackets)";
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  // ":8080" and "[]:8080" both arrive here with an empty host and stay on this machine.
  if (host.empty()) host = "127.0.0.1";
  char* end = nullptr;
  const long value = std::strtol(portText.c_str(), &end, 10);
  // Empty text needs its own test, because strtol then leaves end at the terminator and returns 0,
  // which would pass as port 0. "80x" stops at the x; a number too big for long is clamped by
  // strtol and fails the range test.
  if (portText.empty() || *end != '\0' || value < 0 || value > 65535)
    return "--listen " + text + ": the port must be a number from 0 to 65535";
  port = static_cast<int>(value);
  return std::string();
}

// A name that does not resolve gives false, so it is treated like an outside address.
bool IsLoopback(const std::string& host) {
  addrinfo hints = {};
  // One socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next)
    if (!LoopbackAddress(a->ai_addr)) loopback = false;
  freeaddrinfo(found);
  return loopback;
}

namespace {

// The arguments without the operands velstra-tail's parser found in them;
// getopt keeps operands in order behind the options, so they are taken
// from the end.
std::vector<std::string> WithoutOperands(std::vector<std::string> arguments,
                                         const std::vector<std::string>& operands) {
  // The search for each operand starts below the one just erased. With {"-v", "a", "b"} and
  // operands {"a", "b"}, b goes from index 2, end becomes 2, and a is then found at index 1.
  size_t end = arguments.size();
  for (auto operand = operands.rbegin(); operand != operands.rend(); ++operand) {
    size_t at = end;
    while (at > 0 && arguments[at - 1] != *operand) --at;
    // An operand that is not found leaves end as it was, so the remaining ones are still searched
    // for in the same range.
    if (at == 0) continue;
    end = at - 1;
    arguments.erase(arguments.begin() + static_cast<long>(end));
  }
  // Callers append options such as --list to this result; behind a leftover "--" they would be
  // read as operands.
  arguments.erase(std::remove(arguments.begin(), arguments.end(), "--"), arguments.end());
  return arguments;
}

}  // namespace

std::string ParseWebOptions(const std::vector<std::string>& arguments,
                            const EnvironmentLookup& environment,
                            const ConfigurationReader& readConfiguration, WebSettings& settings,
                            std::vector<std::string>& warnings) {
  std::string listen = DefaultListen;
  const WebOption own[] = {
      {"--listen", &listen, nullptr},
      {"--token-file", &settings.tokenFile, nullptr},
      {"--tls-cert", &settings.tlsCert, nullptr},
      {"--tls-key", &settings.tlsKey, nullptr},
      {"--allow-host", nullptr, &settings.allowHosts},
  };
  std::vector<std::string> rest;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") {
      rest.insert(rest.end(), arguments.begin() + static_cast<long>(i), arguments.end());
      break;
    }
    if (argument == "--help" || argument == "-h") {
      settings.help = true;
      return std::string();
    }
    if (argument == "--version") {
      settings.version = true;
      return std::string();
    }
    const WebOption* match = nullptr;
    std::string value;
    bool haveValue = false;
    for (const WebOption& option : own) {
      const std::string name = option.name;
      if (argument == name) {
        match = &option;
      } else if (argument.compare(0, name.size() + 1, name + "=") == 0) {
        match = &option;
        value = argument.substr(name.size() + 1);
        haveValue = true;
      }
      if (match) break;
    }
    if (!match) {
      rest.push_back(argument);
      continue;
    }
    if (!haveValue) {
      if (i + 1 >= arguments.size()) return std::string(match->name) + " needs a value";
      value = arguments[++i];
    }
    if (match->list) {
      if (!IsHostName(value))
        return "--allow-host " + value + ": give a host name (letters, digits, - and .)";
      match->list->push_back(value);
    } else {
      *match->target = value;
    }
  }

  const std::string listenError = ParseListen(listen, settings.listenHost, settings.listenPort);
  if (!listenError.empty()) return listenError;
  if (settings.tlsCert.empty() != settings.tlsKey.empty())
    return "give both --tls-cert and --tls-key, or neither";

  std::string error =
      ParseTailOptions(rest, environment, readConfiguration, settings.tail, warnings);
  const bool noTargets = !error.empty() && settings.tail.names.empty() && !settings.tail.list;
  if (settings.tail.help || settings.tail.version) {
    settings.help = settings.tail.help;
    settings.version = settings.tail.version;
    return std::string();
  }
  if (!error.empty() && !noTargets) return error;
  if (settings.tail.list) return "velstra-web has no --list: the page lists every host's log files";
  if (settings.tail.raw || settings.tail.headers || settings.tail.prefix)
    return "--raw, --headers and --prefix shape velstra-tail's output; the page shows each file "
           "in a pane of its own";
  settings.daemonOptions = WithoutOperands(rest, settings.tail.names);

  // The hosts to list: the targets' own first.
  for (const TailTarget& target : settings.tail.targets) {
    if (IsHostPattern(target.host)) continue;
    bool known = false;
    for (const TailTarget& host : settings.hosts) known = known || host.host == target.host;
    if (known) continue;
    TailTarget host = target;
    host.name.clear();
    host.label = target.host;
    settings.hosts.push_back(host);
  }
  // Then every host hosts.conf names, when there is one to read.
  std::string hostsFile = settings.tail.hostsFile;
  if (hostsFile.empty()) hostsFile = HostsConfig::DefaultPath(environment);
  const char* home = environment("HOME");
  const std::string fleetError =
      hostsFile.empty() ? std::string() : settings.fleet.Load(hostsFile, false, home ? home : "");
  if (!fleetError.empty()) warnings.push_back(fleetError);
  size_t listed = 0;
  for (const std::string& name : settings.fleet.HostNames()) {
    bool known = false;
    for (const TailTarget& host : settings.hosts) known = known || host.host == name;
    if (known) continue;
    if (++listed > MaxListedHosts) {
      warnings.push_back(hostsFile + " names more than " + std::to_string(MaxListedHosts) +
                         " hosts: the page lists the first; reach the others as HOST:NAME");
      break;
    }
    std::vector<std::string> list = settings.daemonOptions;
    list.push_back("--list");
    list.push_back(name);
    TailSettings parsed;
    const std::string problem =
        ParseTailOptions(list, environment, readConfiguration, parsed, warnings);
    if (!problem.empty() || parsed.targets.empty()) {
      warnings.push_back(name + " is not listed: " + problem);
      continue;
    }
    TailTarget host = parsed.targets.front();
    host.label = name;
    settings.hosts.push_back(host);
  }
  // Nothing named at all: the default host's catalogue is what there is.
  if (settings.hosts.empty()) {
    std::vector<std::string> list = settings.daemonOptions;
    list.push_back("--list");
    TailSettings parsed;
    error = ParseTailOptions(list, environment, readConfiguration, parsed, warnings);
    if (!error.empty()) return error;
    if (!parsed.targets.empty()) {
      TailTarget host = parsed.targets.front();
      host.label.clear();
      settings.hosts.push_back(host);
    }
  }
  settings.tail.retry = true;
  return std::string();
}

bool IsHostPattern(const std::string& host) {
  return host.find_first_of("*?") != std::string::npos;
}

std::string ResolveWebTarget(const WebSettings& settings, const std::string& written,
                             const EnvironmentLookup& environment,
                             const ConfigurationReader& readConfiguration, TailTarget& target) {
  std::vector<std::string> arguments = settings.daemonOptions;
  arguments.push_back("--");
  arguments.push_back(written);
  TailSettings parsed;
  std::vector<std::string> warnings;
  const std::string error =
      ParseTailOptions(arguments, environment, readConfiguration, parsed, warnings);
  if (!error.empty()) return error;
  if (parsed.targets.size() != 1) return "'" + written + "' is not one target";
  // The page chooses files, not where velstra-web connects to.
  const TailTarget& found = parsed.targets.front();
  bool known = found.host.empty();
  for (const TailTarget& host : settings.hosts) known = known || host.host == found.host;
  const HostSettings section = settings.fleet.Lookup(found.host);
  known = known || !section.address.empty() || !section.port.empty() || !section.user.empty() ||
          !section.keyFile.empty() || !section.passwordFile.empty() || !section.via.empty() ||
          !section.proxyCommand.empty();
  if (!known)
    return found.host +
           " is not a host velstra-web was told about: name it on its command line "
           "or in hosts.conf";
  target = found;
  return std::string();
}

std::string WebHelpText() {
  return R"(Usage: velstra-web [OPTION]... [[HOST:]NAME]...

Serves a page that shows log files of velstrad daemons live, in a browser:
one pane per followed file, side by side or stacked, each with its state, a
filter, pause and copy. The page lists the log files every host offers (the
targets' hosts, and those hosts.conf names); the targets given here are
opened at once, others from the list or by typing HOST:NAME. A pattern of
hosts ('web*:access.log') opens one pane for that file on every listed host
it matches.

It prints the address to open, with an access token; the first visit sets
the token as a cookie, and every request without it is refused (401).

Options of velstra-web:
  --listen ADDRESS:PORT  where the page is served (default 127.0.0.1:8080;
                         [ADDRESS] for IPv6; port 0 takes a free one);
                         anything but a loopback address is warned about
  --token-file FILE      take the access token from FILE (one line, at least
                         16 letters, digits or - . _ ~) instead of a fresh
                         one at every start
  --tls-cert FILE        serve HTTPS with this PEM certificate ...
  --tls-key FILE         ... and this PEM private key
  --allow-host NAME      serve the page under NAME too (repeatable); else
                         only under the listening address and localhost
  -h, --help             print this help and end
      --version          print the version and end

The daemons are reached as velstra-tail reaches them, with its options:
--host, -p/--port, -u/--user, --key-file, --password-file, -c/--config,
--hosts FILE (else ~/.config/velstra/hosts.conf), --via WAY,
--proxy-command COMMAND, -v/--verbose, and the variables VELSTRA_CIPHER_KEY,
VELSTRA_PASSWORD and VELSTRA_SSH (see velstra-tail(1)). A host reached via
ssh gets one ssh per daemon connection.
Targets are written as for velstra-tail: NAME on the default host,
HOST:NAME, :NAME for a name with a colon of its own.

A lost connection is reconnected after 1 s, 2 s, 4 s ... up to 30 s; a
daemon that refuses the key, the password or the name is asked again every
30 s. The daemon sends what is appended from its first look at a file on,
within a second of the start; what the file held before is not shown.

SIGINT or SIGTERM says "quit" to every daemon and ends with status 0.

Exit status:
   0  stopped by SIGINT or SIGTERM
   1  serving failed
   2  bad options, or a key, password, token or certificate missing or
      unreadable
   3  cannot listen at the address
)";
}

#include "WebOptions.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

// Options of velstra-web's own, each taking a value.
struct WebOption {
  const char* name;
  std::string* target;
};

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

// velstra-tail's options that take a value, passed on with it.
const char* const TailValueOptions[] = {"--host",     "--port",          "--user",
                                        "--key-file", "--password-file", "--config"};

}  // namespace

std::string ParseListen(const std::string& text, std::string& host, int& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return "--listen " + text + ": write an IPv6 address as [ADDRESS]:PORT";
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon)
      return "--listen " + text + ": write ADDRESS:PORT (an IPv6 address in brackets)";
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  char* end = nullptr;
  const long value = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || value < 0 || value > 65535)
    return "--listen " + text + ": the port must be a number from 0 to 65535";
  port = static_cast<int>(value);
  return std::string();
}

bool IsLoopback(const std::string& host) {
  addrinfo hints = {};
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

std::string ParseWebOptions(const std::vector<std::string>& arguments,
                            const EnvironmentLookup& environment,
                            const ConfigurationReader& readConfiguration, WebSettings& settings,
                            std::vector<std::string>& warnings) {
  std::string listen = DefaultListen;
  const WebOption own[] = {
      {"--listen", &listen},
      {"--token-file", &settings.tokenFile},
      {"--tls-cert", &settings.tlsCert},
      {"--tls-key", &settings.tlsKey},
  };
  std::vector<std::string> rest;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      settings.tail.names.push_back(argument);
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      settings.help = true;
      return std::string();
    }
    if (argument == "--version") {
      settings.version = true;
      return std::string();
    }
    if (argument == "--list" || argument == "--raw" || argument == "--retry")
      return argument + " is an option of velstra-tail: the page lists the catalogues, and " +
             "velstra-web always reconnects";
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
      // velstra-tail's options that take a value keep it.
      for (const char* name : TailValueOptions)
        if (argument == name && i + 1 < arguments.size()) rest.push_back(arguments[++i]);
      continue;
    }
    if (!haveValue) {
      if (i + 1 >= arguments.size()) return std::string(match->name) + " needs a value";
      value = arguments[++i];
    }
    *match->target = value;
  }

  const std::string listenError = ParseListen(listen, settings.listenHost, settings.listenPort);
  if (!listenError.empty()) return listenError;
  if (settings.tlsCert.empty() != settings.tlsKey.empty())
    return "give both --tls-cert and --tls-key, or neither";

  // The daemon settings: velstra-tail's parser, with the targets (or, with
  // none, a catalogue listing that only stands for "no file named").
  std::vector<std::string> tailArguments = rest;
  if (settings.tail.names.empty()) {
    tailArguments.push_back("--list");
  } else {
    tailArguments.push_back("--");
    tailArguments.insert(tailArguments.end(), settings.tail.names.begin(),
                         settings.tail.names.end());
  }
  TailSettings tail;
  const std::string error =
      ParseTailOptions(tailArguments, environment, readConfiguration, tail, warnings);
  if (!error.empty()) return error;
  tail.list = false;
  tail.retry = true;
  settings.tail = tail;
  return std::string();
}

std::string WebHelpText() {
  return R"(Usage: velstra-web [OPTION]... [TARGET]...

Serves a page that shows log files of velstrad daemons live, in a browser:
one pane per followed file, side by side or stacked, each with a filter,
pause and copy. The page lists what every host offers; the TARGETs given
here are opened at once.

It prints the address to open, with an access token; the first visit sets
the token as a cookie, and every request without it is refused (401).

Options:
  --listen ADDRESS:PORT  where the page is served (default 127.0.0.1:8080;
                         port 0 takes a free one); anything but a loopback
                         address is warned about: everyone who reaches it
                         and has the token reads the feeds
  --token-file FILE      take the access token from FILE (one line, at least
                         16 letters, digits or - . _ ~) instead of a fresh
                         one at every start
  --tls-cert FILE        serve HTTPS with this PEM certificate ...
  --tls-key FILE         ... and this PEM private key
  --help                 print this help and end
  --version              print the version and end

The daemon is reached with velstra-tail's options: --host, --port, --user,
--key-file, --password-file, --config, and the variables VELSTRA_CIPHER_KEY
and VELSTRA_PASSWORD (see velstra-tail --help). A lost connection is
reconnected after 1 s, 2 s, 4 s ... up to 30 s; a daemon that refuses the
key or password is asked again every 30 s.

SIGINT or SIGTERM says "quit" to every daemon and ends.
)";
}

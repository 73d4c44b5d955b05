// The command line of velstra-web: where it listens, the access token, TLS,
// and the targets and daemon settings it shares with velstra-tail.
#ifndef TOOLS_WEB_WEBOPTIONS_H
#define TOOLS_WEB_WEBOPTIONS_H

#include <string>
#include <vector>

#include "TailOptions.h"

constexpr const char* DefaultListen = "127.0.0.1:8080";

struct WebSettings {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8080;
  std::string tokenFile;
  std::string tlsCert;
  std::string tlsKey;
  bool help = false;
  bool version = false;
  // The default host's settings, and the targets as written in names.
  TailSettings tail;
};

// Parses arguments (without the program name). Options velstra-web does
// not know itself go to velstra-tail's parser, which reads the secrets.
// Returns an error text, empty on success.
std::string ParseWebOptions(const std::vector<std::string>& arguments,
                            const EnvironmentLookup& environment,
                            const ConfigurationReader& readConfiguration, WebSettings& settings,
                            std::vector<std::string>& warnings);

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (loopback); port 0 takes any free
// port. Returns an error text, empty on success.
std::string ParseListen(const std::string& text, std::string& host, int& port);

// Whether every address host stands for is a loopback address.
bool IsLoopback(const std::string& host);

std::string WebHelpText();

#endif  // TOOLS_WEB_WEBOPTIONS_H

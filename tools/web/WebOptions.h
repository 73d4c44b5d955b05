// The command line of velstra-web: where it listens, the access token and
// TLS of its own; the targets and everything about reaching the daemons
// exactly as velstra-tail takes them (its parser does the work), so one
// hosts.conf and one set of habits serve both.
#ifndef TOOLS_WEB_WEBOPTIONS_H
#define TOOLS_WEB_WEBOPTIONS_H

#include <string>
#include <vector>

#include "HostsConfig.h"
#include "TailOptions.h"

constexpr const char* DefaultListen = "127.0.0.1:8080";
// Hosts of hosts.conf listed in the page beside the targets' own: a fleet
// at a glance; hosts past this are still reached by typing HOST:NAME.
constexpr size_t MaxListedHosts = 64;

struct WebSettings {
  std::string listenHost = "127.0.0.1";
  int listenPort = 8080;
  std::string tokenFile;
  std::string tlsCert;
  std::string tlsKey;
  // Names besides the listening address and localhost that the page is
  // served under (--allow-host, repeatable).
  std::vector<std::string> allowHosts;
  bool help = false;
  bool version = false;
  // The daemon options and targets, as velstra-tail parsed them.
  TailSettings tail;
  // The daemon options alone, without the targets: what a target that the
  // page opens is resolved with.
  std::vector<std::string> daemonOptions;
  // The hosts the page lists: the targets' hosts, then those hosts.conf
  // names one by one.
  std::vector<TailTarget> hosts;
  // The hosts file as read, for the hosts its patterns cover.
  HostsConfig fleet;
};

// Parses arguments (without the program name). Returns an error text,
// empty on success; warnings (secret files others can read, hosts that
// cannot be listed) are appended to warnings.
std::string ParseWebOptions(const std::vector<std::string>& arguments,
                            const EnvironmentLookup& environment,
                            const ConfigurationReader& readConfiguration, WebSettings& settings,
                            std::vector<std::string>& warnings);

// Resolves a target the page sends, with the daemon options of settings,
// the way velstra-tail would, on a host velstra-web was told about: the
// default host, a host of the command line's targets, or one a section of
// hosts.conf names or matches. Safe to call from several threads. Returns
// an error text, empty on success.
std::string ResolveWebTarget(const WebSettings& settings, const std::string& written,
                             const EnvironmentLookup& environment,
                             const ConfigurationReader& readConfiguration, TailTarget& target);

// Whether a target's host is a pattern of hosts ("web*"): the page's fleet
// pane, that file on every listed host it matches, not a host to reach.
bool IsHostPattern(const std::string& host);

// "HOST:PORT", "[IPv6]:PORT" or ":PORT" (loopback); port 0 takes any free
// port. Returns an error text, empty on success.
std::string ParseListen(const std::string& text, std::string& host, int& port);

// Whether every address host stands for is a loopback address.
bool IsLoopback(const std::string& host);

std::string WebHelpText();

#endif  // TOOLS_WEB_WEBOPTIONS_H

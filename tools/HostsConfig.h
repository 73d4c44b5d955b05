// What a monitoring client needs to know about the hosts it reaches: the
// per-host settings of ~/.config/velstra/hosts.conf, the HOST:NAME form of
// a feed target, host and port written together, and the secret files.
// Nothing here connects or prints; a client builds its connections from it.
//
// hosts.conf is INI text, one section per host or host pattern:
//
//   [web1]
//   Address = 192.0.2.10
//   Port = 9080
//   User = logwatcher
//   KeyFile = ~/.config/velstra/fleet.key
//   PasswordFile = web1.password
//   Via = ssh
//
//   [web*]
//   KeyFile = ...
//
// A section whose name is the host itself applies first, then every
// pattern section that matches it (shell wildcards, letter case ignored),
// in file order; for each setting the first value found wins. Relative
// file names are taken from the directory of hosts.conf. The file must be
// the user's own and private (mode 0600): it decides where the password
// goes.
//
// Via (tcp, ssh, ssh JUMP) and ProxyCommand name the way to the daemon:
// together they are one setting, so the first section that gives either
// decides it.
#ifndef TOOLS_HOSTSCONFIG_H
#define TOOLS_HOSTSCONFIG_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Reads an environment variable; null when unset.
typedef std::function<const char*(const char*)> EnvironmentLookup;

// The settings hosts.conf gives one host; empty fields were not set.
struct HostSettings {
  // Where to connect: a name or an address (an IPv6 one with or without
  // brackets); empty: the host's own name. The port is Port's.
  std::string address;
  std::string port;
  std::string user;
  // Absolute paths.
  std::string keyFile;
  std::string passwordFile;
  // The way, as written: "tcp", "ssh", "ssh JUMP"; or the command.
  std::string via;
  std::string proxyCommand;
};

// How a client reaches a host's daemon.
struct HostWay {
  enum Kind {
    Direct,   // TCP to the address and port
    Ssh,      // ssh to the host, and from there to its 127.0.0.1:port
    Command,  // a ProxyCommand's standard input and output
  };
  Kind kind = Direct;
  // Ssh: the hosts it jumps through first (ssh's -J), empty for none.
  std::string jump;
  // Command: as written, %h and %p not yet replaced.
  std::string command;
};

// Parses "tcp", "ssh" or "ssh [USER@]JUMP[:PORT][,...]" into way. Returns
// an error text, empty on success.
std::string ParseVia(const std::string& text, HostWay& way);
// A ProxyCommand may use %h (the host), %p (the port) and %% (a %).
// Returns an error text, empty when the command is good.
std::string CheckProxyCommand(const std::string& command);
// A host that ssh or a command line is given must read as a host name or
// an address: nothing a shell or ssh's options would take for more.
// Returns an error text, empty when the host is good.
std::string CheckLinkHost(const std::string& host);

class HostsConfig {
 public:
  // A few sections per host of a fleet fit many times over; anything larger
  // is not a hosts file.
  static constexpr size_t MaxFileSize = 256 * 1024;

  // $XDG_CONFIG_HOME/velstra/hosts.conf, else ~/.config/velstra/hosts.conf;
  // empty when neither variable is set.
  static std::string DefaultPath(const EnvironmentLookup& environment);

  // Reads the file at path. A missing file leaves the configuration empty
  // unless required. home expands "~/" in file names (may be empty).
  // Returns an error text naming the file (and line), empty on success.
  std::string Load(const std::string& path, bool required, const std::string& home);
  // Parses text as the content of path.
  std::string Parse(const std::string& text, const std::string& path, const std::string& home);

  HostSettings Lookup(const std::string& host) const;
  bool Empty() const { return sections.empty(); }
  // The hosts that sections name one by one (not patterns), in file order,
  // each once.
  std::vector<std::string> HostNames() const;

 private:
  struct Section {
    std::string pattern;
    HostSettings settings;
  };
  std::vector<Section> sections;
};

// One feed target as written on a command line: "web1:access.log",
// "access.log" (the default host), ":odd:name.log" (the default host, for a
// name with a colon of its own), "[2001:db8::1]:access.log". The host is
// what stands before the first colon, unless a slash comes first: then the
// whole is a name ("www/a:b.log"), as with scp's local paths.
struct FeedTarget {
  std::string text;  // as written; names the source in output
  std::string host;  // empty: the default host
  std::string name;  // the catalogue name; may be empty ("web1:")
};

// Returns an error text, empty on success.
std::string ParseFeedTarget(const std::string& text, FeedTarget& target);

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address
// (more than one colon, no port). port is left as it is when text has none.
// Returns an error text, empty on success.
std::string SplitHostPort(const std::string& text, std::string& host, std::string& port);
// "host:port", with brackets around an IPv6 address.
std::string HostPortText(const std::string& host, const std::string& port);
// A port is a number from 1 to 65535 or a TCP service name. Returns an
// error text, empty when the port is good.
std::string CheckPort(const std::string& port);

// A secret file is a line of text; anything longer is not a key or password.
constexpr size_t MaxSecretFileSize = 4096;
// Reads a secret from a file: one line, its final LF (or CR LF) removed.
// A file that other accounts can read adds a warning. Returns an error
// text, empty on success.
std::string ReadSecretFile(const std::string& path, std::string& secret,
                           std::vector<std::string>& warnings);

#endif  // TOOLS_HOSTSCONFIG_H

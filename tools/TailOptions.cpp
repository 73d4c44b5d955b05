#include "TailOptions.h"

#include <getopt.h>

#include <map>
#include <set>

namespace {

// A line break inside a user name, password or file name would end the
// command early and start another one on the daemon's side.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Options without a short form.
enum LongOnly {
  OptHost = 256,
  OptKeyFile,
  OptPasswordFile,
  OptHosts,
  OptRaw,
  OptHeaders,
  OptPrefix,
  OptVersion,
  OptFollow,
  OptSecret,
  OptVia,
  OptProxyCommand,
};

const char ShortOptions[] = ":c:fFhln:p:ru:v";
const option LongOptions[] = {
    {"host", required_argument, nullptr, OptHost},
    {"port", required_argument, nullptr, 'p'},
    {"user", required_argument, nullptr, 'u'},
    {"key-file", required_argument, nullptr, OptKeyFile},
    {"password-file", required_argument, nullptr, OptPasswordFile},
    {"config", required_argument, nullptr, 'c'},
    {"hosts", required_argument, nullptr, OptHosts},
    {"via", required_argument, nullptr, OptVia},
    {"proxy-command", required_argument, nullptr, OptProxyCommand},
    {"list", no_argument, nullptr, 'l'},
    {"raw", no_argument, nullptr, OptRaw},
    {"retry", no_argument, nullptr, 'r'},
    {"follow", optional_argument, nullptr, OptFollow},
    {"headers", no_argument, nullptr, OptHeaders},
    {"prefix", no_argument, nullptr, OptPrefix},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OptVersion},
    {"lines", required_argument, nullptr, 'n'},
    // Refused with a reason: a secret typed here shows in the process list.
    {"password", optional_argument, nullptr, OptSecret},
    {"key", optional_argument, nullptr, OptSecret},
    {nullptr, 0, nullptr, 0},
};

// An option as typed, without a value after "=" (which may be a secret).
std::string OptionText(const char* argument) {
  const std::string text = argument ? argument : "";
  return text.substr(0, text.find('='));
}

// A long option getopt did not take: unknown, or the start of several.
std::string UnknownLongOption(const std::string& typed) {
  const std::string start = typed.substr(2);
  std::string candidates;
  int count = 0;
  for (const option* known = LongOptions; known->name; ++known)
    if (std::string(known->name).compare(0, start.size(), start) == 0) {
      candidates += std::string(count++ ? ", " : "") + "--" + known->name;
    }
  if (count > 1) return "ambiguous option " + typed + " (could be " + candidates + ")";
  return "unknown option " + typed + " (see --help)";
}

// Secret files are read once each, however many hosts name them.
class SecretFiles {
 public:
  explicit SecretFiles(std::vector<std::string>& warnings) : warnings(warnings) {}
  std::string Read(const std::string& path, std::string& secret) {
    auto known = secrets.find(path);
    if (known != secrets.end()) {
      secret = known->second;
      return std::string();
    }
    const std::string error = ReadSecretFile(path, secret, warnings);
    if (error.empty()) secrets[path] = secret;
    return error;
  }

 private:
  std::vector<std::string>& warnings;
  std::map<std::string, std::string> secrets;
};

// What stands where a host's settings come from: the command line, the
// environment and, for the default host, --config.
struct Sources {
  bool hostGiven = false, portGiven = false, userGiven = false;
  bool wayGiven = false;
  HostWay way;
  std::string port, user;
  bool keyGiven = false, passwordGiven = false;
  std::string key, password;  // read from the command line's files
  const char* environmentKey = nullptr;
  const char* environmentPassword = nullptr;
  TailSettings configuration;  // --config; fields it has no value for are empty
};

// With --list, an argument names a host: "web1", "web1:", "[::1]" or "::1".
std::string ParseListHost(const std::string& text, std::string& host) {
  std::string written = text;
  const bool bareAddress = written.find("::") != std::string::npos && written[0] != '[';
  if (!bareAddress && !written.empty() && written.back() == ':') written.pop_back();
  if (written.empty()) {
    host.clear();  // ":" is the default host
    return std::string();
  }
  if (written[0] == '[') {
    if (written.back() != ']' || written.size() < 3)
      return "--list takes hosts (HOST or HOST:), not '" + text + "'";
    host = written.substr(1, written.size() - 2);
    return std::string();
  }
  if (!bareAddress && written.find(':') != std::string::npos)
    return "--list takes hosts (HOST or HOST:), not log file names: '" + text + "'";
  if (written.find_first_of(" \t\r\n/") != std::string::npos)
    return "'" + text + "' is not a host name";
  host = written;
  return std::string();
}

}  // namespace

std::string TargetAddressText(const TailTarget& target) {
  switch (target.way.kind) {
    case HostWay::Ssh:
      return "127.0.0.1:" + target.port + " on " + target.address + " via ssh" +
             (target.way.jump.empty() ? std::string() : " through " + target.way.jump);
    case HostWay::Command:
      return HostPortText(target.address, target.port) + " via its ProxyCommand";
    default:
      return HostPortText(target.address, target.port);
  }
}

std::string SplitCommandWords(const std::string& text, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (const char c : text) {
    if (quote) {
      if (c == quote)
        quote = 0;
      else
        word += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote) return std::string("a ") + quote + " is not closed";
  if (inWord) words.push_back(word);
  return std::string();
}

std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds current,
                                         std::chrono::milliseconds limit) {
  if (current >= limit / 2) return limit;
  return current * 2;
}

std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

std::string ParseTailOptions(const std::vector<std::string>& arguments,
                             const EnvironmentLookup& environment,
                             const ConfigurationReader& readConfiguration, TailSettings& settings,
                             std::vector<std::string>& warnings) {
  Sources given;
  std::string keyFile, passwordFile, hostText;
  bool configGiven = false, hostsGiven = false;

  std::vector<std::string> words{"velstra-tail"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  // getopt keeps its place in globals: start afresh, and report nothing
  // itself.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int option = getopt_long(argc, argv.data(), ShortOptions, LongOptions, nullptr);
    if (option == -1) break;
    const std::string value = optarg ? optarg : "";
    // The word the option came in, when it stood alone or was a long one.
    const char* word = argv[optind - 1];
    if (optarg && optarg == word && optind >= 2) word = argv[optind - 2];
    const bool isLong = word && word[0] == '-' && word[1] == '-';
    const int letter = option == '?' || option == ':' ? optopt : option;
    const std::string typed =
        isLong ? OptionText(word) : "-" + std::string(1, static_cast<char>(letter));
    switch (option) {
      case 'h':
        settings.help = true;
        return std::string();
      case OptVersion:
        settings.version = true;
        return std::string();
      case OptHost:
        hostText = value;
        given.hostGiven = true;
        break;
      case 'p':
        given.port = value;
        given.portGiven = true;
        break;
      case 'u':
        given.user = value;
        given.userGiven = true;
        break;
      case OptKeyFile:
        keyFile = value;
        given.keyGiven = true;
        break;
      case OptPasswordFile:
        passwordFile = value;
        given.passwordGiven = true;
        break;
      case 'c':
        settings.configFile = value;
        configGiven = true;
        break;
      case OptHosts:
        settings.hostsFile = value;
        hostsGiven = true;
        break;
      case OptVia:
      case OptProxyCommand: {
        if (given.wayGiven) return "give --via or --proxy-command once";
        given.wayGiven = true;
        const std::string error =
            option == OptVia ? ParseVia(value, given.way) : CheckProxyCommand(value);
        if (!error.empty()) return typed + ": " + error;
        if (option == OptProxyCommand) {
          given.way.kind = HostWay::Command;
          given.way.command = value;
        }
        break;
      }
      case 'l':
        settings.list = true;
        break;
      case OptRaw:
        settings.raw = true;
        break;
      case 'r':
      case 'F':  // tail -F: follow, and keep trying
        settings.retry = true;
        break;
      case 'f':  // following is what it does
        break;
      case OptFollow:
        if (optarg && value != "name" && value != "descriptor")
          return "--follow takes 'name' or 'descriptor', or no value";
        break;
      case OptHeaders:
        settings.headers = true;
        break;
      case OptPrefix:
        settings.prefix = true;
        break;
      case 'v':
        settings.verbose = true;
        break;
      case 'n':
        return typed +
               ": earlier lines cannot be shown: the daemon sends only what is appended to a "
               "file after the transmission starts";
      case OptSecret:
        return typed +
               ": secrets are not taken from the command line (other accounts can read it); use "
               "--key-file and --password-file, VELSTRA_CIPHER_KEY and VELSTRA_PASSWORD, "
               "--config, or a hosts file";
      case ':':
        return "option " + typed + " needs a value";
      default:
        if (optopt != 0 && !isLong) return "unknown option " + typed + " (see --help)";
        return UnknownLongOption(OptionText(argv[optind - 1]));
    }
  }
  // getopt moved the operands behind the options, in their order.
  settings.names.assign(argv.begin() + optind, argv.begin() + argc);

  if (settings.headers && settings.prefix) return "give either --headers or --prefix, not both";
  if (given.hostGiven) {
    std::string port;
    const std::string error = SplitHostPort(hostText, settings.host, port);
    if (!error.empty()) return "--host: " + error;
    if (!port.empty() && given.portGiven && port != given.port)
      return "--host names port " + port + " and --port another";
    if (!port.empty()) {
      given.port = port;
      given.portGiven = true;
    }
  }
  if (given.portGiven) {
    const std::string error = CheckPort(given.port);
    if (!error.empty()) return "--port: " + error;
    settings.port = given.port;
  }
  if (given.userGiven) settings.user = given.user;

  // The targets, each with its host as written.
  std::vector<FeedTarget> wanted;
  if (settings.list) {
    std::vector<std::string> hosts = settings.names;
    if (hosts.empty()) hosts.push_back(std::string());
    for (const std::string& text : hosts) {
      FeedTarget target;
      const std::string error = text.empty() ? std::string() : ParseListHost(text, target.host);
      if (!error.empty()) return error;
      target.text = settings.names.empty() ? std::string() : text;
      if (!target.text.empty() && target.text.back() == ':') target.text.pop_back();
      wanted.push_back(target);
    }
  } else {
    if (settings.names.empty()) return "name the log files to follow, or give --list (see --help)";
    for (const std::string& text : settings.names) {
      FeedTarget target;
      const std::string error = ParseFeedTarget(text, target);
      if (!error.empty()) return error;
      if (target.name.empty())
        return "'" + text + "' names no log file (write HOST:NAME, or NAME for the default host)";
      if (HasLineBreak(target.name)) return "a log file name must be one non-empty line";
      wanted.push_back(target);
    }
  }
  bool namesHosts = given.hostGiven;
  for (const FeedTarget& target : wanted) namesHosts = namesHosts || !target.host.empty();

  SecretFiles secrets(warnings);
  if (given.keyGiven) {
    const std::string error = secrets.Read(keyFile, given.key);
    if (!error.empty()) return error;
  }
  if (given.passwordGiven) {
    const std::string error = secrets.Read(passwordFile, given.password);
    if (!error.empty()) return error;
  }
  if (const char* ssh = environment("VELSTRA_SSH")) {
    std::vector<std::string> words;
    const std::string error = SplitCommandWords(ssh, words);
    if (!error.empty()) return "VELSTRA_SSH: " + error;
    if (!words.empty()) settings.ssh = words;
  }
  given.environmentKey = environment("VELSTRA_CIPHER_KEY");
  given.environmentPassword = environment("VELSTRA_PASSWORD");
  if (given.environmentKey && !given.environmentKey[0]) given.environmentKey = nullptr;
  if (given.environmentPassword && !given.environmentPassword[0])
    given.environmentPassword = nullptr;

  if (configGiven) {
    TailSettings& found = given.configuration;
    found.host.clear();
    found.port.clear();
    found.user.clear();
    const std::string error = readConfiguration(settings.configFile, found);
    if (!error.empty()) return error;
    if (!given.hostGiven && !found.host.empty()) settings.host = found.host;
    if (!given.portGiven && !found.port.empty()) settings.port = found.port;
    if (!given.userGiven && !found.user.empty()) settings.user = found.user;
  }

  HostsConfig hosts;
  const char* home = environment("HOME");
  if (!hostsGiven && namesHosts) settings.hostsFile = HostsConfig::DefaultPath(environment);
  if (!settings.hostsFile.empty() && (hostsGiven || namesHosts)) {
    const std::string error = hosts.Load(settings.hostsFile, hostsGiven, home ? home : "");
    if (!error.empty()) return error;
  }

  // Each host's settings: the command line, then the host's section of the
  // hosts file, then the environment, then (default host) --config.
  std::map<std::string, TailTarget> resolved;
  auto resolve = [&](const std::string& named, TailTarget& out) -> std::string {
    const bool isDefault = named.empty();
    const std::string host = isDefault ? settings.host : named;
    const HostSettings section =
        isDefault && !given.hostGiven ? HostSettings() : hosts.Lookup(host);
    const std::string where =
        isDefault
            ? std::string()
            : " for " + host + " (no section of " +
                  (settings.hostsFile.empty() ? std::string("a hosts file") : settings.hostsFile) +
                  " for it sets one)";
    out.host = named;
    out.address = section.address.empty() ? host : section.address;
    out.port = given.portGiven         ? settings.port
               : !section.port.empty() ? section.port
               : isDefault             ? settings.port
                                       : TailSettings().port;
    out.user = given.userGiven         ? settings.user
               : !section.user.empty() ? section.user
               : isDefault             ? settings.user
                                       : TailSettings().user;
    if (given.wayGiven) {
      out.way = given.way;
    } else if (!section.proxyCommand.empty()) {
      out.way.kind = HostWay::Command;
      out.way.command = section.proxyCommand;
    } else if (!section.via.empty()) {
      const std::string error = ParseVia(section.via, out.way);
      if (!error.empty()) return host + ": " + error;
    }
    if (out.way.kind != HostWay::Direct) {
      const std::string error = CheckLinkHost(out.address);
      if (!error.empty()) return error;
    }
    if (given.keyGiven) {
      out.key = given.key;
    } else if (!section.keyFile.empty()) {
      const std::string error = secrets.Read(section.keyFile, out.key);
      if (!error.empty()) return error;
    } else if (given.environmentKey) {
      out.key = given.environmentKey;
    } else if (isDefault) {
      out.key = given.configuration.key;
    }
    if (given.passwordGiven) {
      out.password = given.password;
    } else if (!section.passwordFile.empty()) {
      const std::string error = secrets.Read(section.passwordFile, out.password);
      if (!error.empty()) return error;
    } else if (given.environmentPassword) {
      out.password = given.environmentPassword;
    } else if (isDefault) {
      out.password = given.configuration.password;
    }
    if (out.key.empty())
      return isDefault ? "no cipher key: give --key-file FILE, set VELSTRA_CIPHER_KEY, or use "
                         "--config Velstra.cf"
                       : "no cipher key" + where +
                             ": set KeyFile there, give --key-file FILE "
                             "or set VELSTRA_CIPHER_KEY";
    if (out.password.empty())
      return isDefault ? "no password: give --password-file FILE, set VELSTRA_PASSWORD, or use "
                         "--config Velstra.cf"
                       : "no password" + where +
                             ": set PasswordFile there, give "
                             "--password-file FILE or set VELSTRA_PASSWORD";
    if (HasLineBreak(out.password)) return "the password must be one line";
    if (out.user.empty() || HasLineBreak(out.user))
      return "the user name must be one non-empty line";
    if (out.address.empty()) return "--host must not be empty";
    const std::string error = CheckPort(out.port);
    if (!error.empty()) return (isDefault ? std::string() : host + ": ") + error;
    return std::string();
  };

  settings.targets.clear();
  std::set<std::string> hostNames;
  for (const FeedTarget& target : wanted) {
    auto known = resolved.find(target.host);
    if (known == resolved.end()) {
      TailTarget fresh;
      const std::string error = resolve(target.host, fresh);
      if (!error.empty()) return error;
      known = resolved.emplace(target.host, fresh).first;
    }
    TailTarget connection = known->second;
    connection.label = target.text;
    connection.name = target.name;
    settings.targets.push_back(connection);
    hostNames.insert(target.host);
  }
  auto defaultHost = resolved.find(std::string());
  if (defaultHost != resolved.end()) {
    settings.port = defaultHost->second.port;
    settings.user = defaultHost->second.user;
    settings.key = defaultHost->second.key;
    settings.password = defaultHost->second.password;
  }

  if (settings.prefix || (!settings.headers && hostNames.size() > 1))
    settings.layout = TailLayout::Prefix;
  else if (settings.headers || settings.targets.size() > 1)
    settings.layout = TailLayout::Headers;
  else
    settings.layout = TailLayout::Plain;
  return std::string();
}

std::string TailHelpText() {
  return R"(Usage: velstra-tail [OPTION]... [HOST:]NAME...
       velstra-tail [OPTION]... --list [HOST]...

Follows log files that velstrad daemons offer, printing what is appended to
them as it arrives, like tail -f. With --list, prints the names each daemon
offers (paths relative to its DocumentRoot) and ends.

A target HOST:NAME follows NAME on HOST; a plain NAME, or :NAME for a name
with a colon of its own, is on the default host (--host). HOST may be a name
of the hosts file, a host name or an address ([::1] for IPv6). Each target
gets a connection of its own. Following targets of several hosts, every
line starts with its source ("web1:access.log: ..."); several files of one
host are told apart by "==> NAME <==" headers. A partial line from one of
several sources waits up to 2 s for its end, so lines are never mixed. The
daemon sends what is appended after the transmission started, from its
first look at the file (within about a second) on; earlier lines are not
sent.

Options:
      --host HOST[:PORT]    the default host (default 127.0.0.1)
  -p, --port PORT           monitoring port, a number or a service name
                            (default 9080); applies to every host
  -u, --user USER           user name to log in with (default logwatcher)
      --key-file FILE       file holding the cipher key (the daemon's
                            CipherKey)
      --password-file FILE  file holding the password (the daemon's Password)
      --hosts FILE          the hosts file (default
                            ~/.config/velstra/hosts.conf): per host Address,
                            Port, User, KeyFile, PasswordFile, Via,
                            ProxyCommand
      --via WAY             how every host is reached: tcp (the default),
                            ssh (ssh to the host, and from there to its
                            127.0.0.1:PORT), or ssh [USER@]JUMP (through a
                            jump host first)
      --proxy-command CMD   reach every host through CMD's standard input and
                            output (%h the host, %p the port)
  -c, --config FILE         take port, user, key and password (and the address,
                            when IncomingServer is set) of the default host from
                            the first monitoring port of a daemon's Velstra.cf
  -l, --list                print each host's catalogue of log files and end
      --raw                 keep the bytes as sent (lines end in CR LF)
  -r, -F, --retry           when a connection fails or the daemon goes away,
                            reconnect after 1 s, 2 s, 4 s ... up to 30 s and
                            start the same file again; lines appended while
                            disconnected are not shown
  -f, --follow              accepted: following is what velstra-tail does
      --headers             tell sources apart by headers
      --prefix              start every line with its source
  -v, --verbose             say when each feed is connected and following
                            (also said when standard error is a terminal)
  -h, --help                print this help and end
      --version             print the version and end

Options on the command line apply to every host and win over the hosts
file, which wins over the environment, which wins over --config.

Secrets never go on the command line. A key or password file holds the
secret on one line (a final line feed is ignored) and should be mode 0600.
Instead of the files, the environment variables VELSTRA_CIPHER_KEY and
VELSTRA_PASSWORD may hold them. The hosts file must be mode 0600.

A host reached via ssh is reached as ssh reaches it: your keys, agent,
known_hosts and ~/.ssh/config decide, and ssh never prompts (BatchMode). The
ssh command and options of your own come from VELSTRA_SSH (default ssh).
When ssh fails, its own words are the target's reason.

Output is written as it arrives, so it can be piped into grep or awk live.
The run ends when its reader does (| head): it says "quit" to every daemon
and ends as tail does. SIGINT (Ctrl-C) or SIGTERM sends "quit" on every
connection and waits up to 3 s for the daemon to confirm; after SIGINT the
client ends by SIGINT, so a shell loop around it stops. A second signal
ends at once.

Exit status (with several targets, the highest of their failures):
   0  done: list printed, or stopped by SIGTERM and every daemon confirmed
   1  output or system failure
   2  bad options, hosts file or secrets
   3  no connection to the daemon
   4  no greeting, or not the greeting of a velstrad monitoring port
   5  the daemon does not know the user
   6  the daemon refused the password
   7  the daemon offers no log file of that name (its catalogue is printed)
   8  the daemon closed the connection or stopped answering
   9  the daemon's frames do not decode: the cipher keys differ
  10  stopped by SIGTERM before a daemon confirmed "quit"
)";
}

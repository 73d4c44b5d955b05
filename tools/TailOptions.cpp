#include "TailOptions.h"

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

enum class OptionValue { None, Required, Optional };

struct ShortOption {
  char letter;
  OptionValue value;
};
const ShortOption ShortOptions[] = {
    {'c', OptionValue::Required}, {'f', OptionValue::None}, {'F', OptionValue::None},
    {'h', OptionValue::None},     {'l', OptionValue::None}, {'n', OptionValue::Required},
    {'p', OptionValue::Required}, {'r', OptionValue::None}, {'u', OptionValue::Required},
    {'v', OptionValue::None},
};

struct LongOption {
  const char* name;
  OptionValue value;
  int id;
};
const LongOption LongOptions[] = {
    {"host", OptionValue::Required, OptHost},
    {"port", OptionValue::Required, 'p'},
    {"user", OptionValue::Required, 'u'},
    {"key-file", OptionValue::Required, OptKeyFile},
    {"password-file", OptionValue::Required, OptPasswordFile},
    {"config", OptionValue::Required, 'c'},
    {"hosts", OptionValue::Required, OptHosts},
    {"via", OptionValue::Required, OptVia},
    {"proxy-command", OptionValue::Required, OptProxyCommand},
    {"list", OptionValue::None, 'l'},
    {"raw", OptionValue::None, OptRaw},
    {"retry", OptionValue::None, 'r'},
    {"follow", OptionValue::Optional, OptFollow},
    {"headers", OptionValue::None, OptHeaders},
    {"prefix", OptionValue::None, OptPrefix},
    {"verbose", OptionValue::None, 'v'},
    {"help", OptionValue::None, 'h'},
    {"version", OptionValue::None, OptVersion},
    {"lines", OptionValue::Required, 'n'},
    // Refused with a reason: a secret typed here shows in the process list.
    {"password", OptionValue::Optional, OptSecret},
    {"key", OptionValue::Optional, OptSecret},
};

// A long option that names none: unknown, or the start of several.
std::string UnknownLongOption(const std::string& typed) {
  const std::string start = typed.substr(2);
  std::string candidates;
  int count = 0;
  for (const LongOption& known : LongOptions)
    if (std::string(known.name).compare(0, start.size(), start) == 0) {
      candidates += std::string(count++ ? ", " : "") + "--" + known.name;
    }
  if (count > 1) return "ambiguous option " + typed + " (could be " + candidates + ")";
  return "unknown option " + typed + " (see --help)";
}

// One option as the scanner found it.
struct ScannedOption {
  int id = 0;
  std::string typed;  // as written, without a value after "=" (which may be a secret)
  bool hasValue = false;
  std::string value;
};

// Walks the arguments as tail's users type them: clustered short options
// ("-lr", "-p9080"), long ones abbreviated while they name one option
// ("--verb"), a value after "=" or in the next word, operands anywhere, and
// everything after "--" an operand. All its state is its own, so parses may
// run at once on several threads.
class ArgumentScanner {
 public:
  explicit ArgumentScanner(const std::vector<std::string>& arguments) : arguments(arguments) {}

  // The next option into option, false once there is none; error says why
  // the word is no option (the scan then ends).
  bool Next(ScannedOption& option, std::string& error) {
    option = ScannedOption();
    while (letter == 0) {
      if (next == arguments.size()) return false;
      const std::string& word = arguments[next++];
      if (word == "--") {
        operands.insert(operands.end(), arguments.begin() + static_cast<long>(next),
                        arguments.end());
        next = arguments.size();
        return false;
      }
      if (word.size() < 2 || word[0] != '-') {
        operands.push_back(word);
        continue;
      }
      if (word[1] == '-') {
        error = Long(word, option);
        return true;
      }
      cluster = next - 1;
      letter = 1;
    }
    error = Short(option);
    return true;
  }

  // The operands in their order, once Next has returned false.
  std::vector<std::string> operands;

 private:
  std::string Long(const std::string& word, ScannedOption& option) {
    const size_t equals = word.find('=');
    const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
    option.typed = "--" + name;
    const LongOption* found = nullptr;
    bool ambiguous = false;
    for (const LongOption& known : LongOptions) {
      if (name == known.name) {
        found = &known;
        ambiguous = false;
        break;
      }
      if (std::string(known.name).compare(0, name.size(), name) != 0) continue;
      if (found && (found->id != known.id || found->value != known.value)) ambiguous = true;
      if (!found) found = &known;
    }
    if (!found || ambiguous) return UnknownLongOption(option.typed);
    option.id = found->id;
    if (equals != std::string::npos) {
      if (found->value == OptionValue::None) return UnknownLongOption(option.typed);
      option.hasValue = true;
      option.value = word.substr(equals + 1);
    } else if (found->value == OptionValue::Required) {
      if (next == arguments.size()) return "option " + option.typed + " needs a value";
      option.hasValue = true;
      option.value = arguments[next++];
    }
    return std::string();
  }

  std::string Short(ScannedOption& option) {
    const std::string& word = arguments[cluster];
    const char c = word[letter++];
    const bool last = letter == word.size();
    if (last) letter = 0;
    option.typed = std::string("-") + c;
    const ShortOption* found = nullptr;
    for (const ShortOption& known : ShortOptions)
      if (known.letter == c) found = &known;
    if (!found) {
      letter = 0;
      return "unknown option " + option.typed + " (see --help)";
    }
    option.id = c;
    if (found->value != OptionValue::Required) return std::string();
    if (!last) {
      option.value = word.substr(letter);
      letter = 0;
    } else if (next < arguments.size()) {
      option.value = arguments[next++];
    } else {
      return "option " + option.typed + " needs a value";
    }
    option.hasValue = true;
    return std::string();
  }

  const std::vector<std::string>& arguments;
  size_t next = 0;     // the next word to look at
  size_t cluster = 0;  // the word of short options being read
  size_t letter = 0;   // its next letter; 0 when none is being read
};

// Secret files are read once each, however many hosts name them.
class SecretFiles {
 public:
  // Keeps a reference, so the warnings list must outlive this object.
  explicit SecretFiles(std::vector<std::string>& warnings) : warnings(warnings) {}
  std::string Read(const std::string& path, std::string& secret) {
    // The key is the path as written. A repeated path is answered from memory, so a warning about
    // its file is not added again.
    auto known = secrets.find(path);
    if (known != secrets.end()) {
      secret = known->second;
      return std::string();
    }
    const std::string error = ReadSecretFile(path, secret, warnings);
    // Only a successful read is remembered; after an error the path would be read anew.
    if (error.empty()) secrets[path] = secret;
    return error;
  }

 private:
  std::vector<std::string>& warnings;
  std::map<std::string, std::string> secrets;
};

// What the command line gave, before any file or the environment is read.
struct CommandLine {
  bool hostGiven = false, portGiven = false, userGiven = false;
  bool wayGiven = false;
  HostWay way;
  std::string hostText, port, user;
  bool keyGiven = false, passwordGiven = false;
  std::string keyFile, passwordFile;
  bool configGiven = false, hostsGiven = false;
  // The targets, each with its host as written.
  std::vector<FeedTarget> wanted;
};

// What stands where a host's settings come from beside the command line:
// its files' secrets, the environment and, for the default host, --config.
struct Sources {
  std::string key, password;  // read from the command line's files
  // Null also when the variable is set but empty.
  const char* environmentKey = nullptr;
  const char* environmentPassword = nullptr;
  TailSettings configuration;  // --config; fields it has no value for are empty
};

// With --list, an argument names a host: "web1", "web1:", "[::1]" or "::1".
std::string ParseListHost(const std::string& text, std::string& host) {
  std::string written = text;
  // In a bare address such as "fe80::" the last colon belongs to the address and must not be taken
  // off as the end of "HOST:". An address written out without "::" is not recognised here and
  // needs brackets.
  const bool bareAddress = written.find("::") != std::string::npos && written[0] != '[';
  if (!bareAddress && !written.empty() && written.back() == ':') written.pop_back();
  if (written.empty()) {
    host.clear();  // ":" is the default host
    return std::string();
  }
  // "[::1]:" has lost its colon by now, and "[::1]" yields the host "::1". The size test refuses
  // "[]".
  if (written[0] == '[') {
    if (written.back() != ']' || written.size() < 3)
      return "--list takes hosts (HOST or HOST:), not '" + text + "'";
    host = written.substr(1, written.size() - 2);
    return std::string();
  }
  // A colon left inside the text means HOST:NAME, which makes no sense for a catalogue.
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

// Doubles the delay up to the limit. Comparing with half the limit keeps the result from passing
// it: with a limit of 30 s, 8 s becomes 16 s, and 16 s, being over 15 s, becomes 30 s.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds current,
                                         std::chrono::milliseconds limit) {
  if (current >= limit / 2) return limit;
  return current * 2;
}

// Whole seconds are shown as such and anything else in milliseconds: 2000 gives "2 s", 1500 gives
// "1500 ms".
std::string DurationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

namespace {

// The first part: the options and the targets as written. Reads nothing.
std::string ScanArguments(const std::vector<std::string>& arguments, TailSettings& settings,
                          CommandLine& given) {
  ArgumentScanner scanner(arguments);
  ScannedOption option;
  std::string error;
  while (scanner.Next(option, error)) {
    if (!error.empty()) return error;
    const std::string& value = option.value;
    const std::string& typed = option.typed;
    switch (option.id) {
      case 'h':
        settings.help = true;
        return std::string();
      case OptVersion:
        settings.version = true;
        return std::string();
      case OptHost:
        given.hostText = value;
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
        given.keyFile = value;
        given.keyGiven = true;
        break;
      case OptPasswordFile:
        given.passwordFile = value;
        given.passwordGiven = true;
        break;
      case 'c':
        settings.configFile = value;
        given.configGiven = true;
        break;
      case OptHosts:
        settings.hostsFile = value;
        given.hostsGiven = true;
        break;
      case OptVia:
      case OptProxyCommand: {
        if (given.wayGiven) return "give --via or --proxy-command once";
        given.wayGiven = true;
        const std::string problem =
            option.id == OptVia ? ParseVia(value, given.way) : CheckProxyCommand(value);
        if (!problem.empty()) return typed + ": " + problem;
        if (option.id == OptProxyCommand) {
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
        if (option.hasValue && value != "name" && value != "descriptor")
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
    }
  }
  settings.names = scanner.operands;

  if (settings.headers && settings.prefix) return "give either --headers or --prefix, not both";
  if (given.hostGiven) {
    std::string port;
    const std::string problem = SplitHostPort(given.hostText, settings.host, port);
    if (!problem.empty()) return "--host: " + problem;
    if (!port.empty() && given.portGiven && port != given.port)
      return "--host names port " + port + " and --port another";
    if (!port.empty()) {
      given.port = port;
      given.portGiven = true;
    }
  }
  if (given.portGiven) {
    const std::string problem = CheckPort(given.port);
    if (!problem.empty()) return "--port: " + problem;
    settings.port = given.port;
  }
  if (given.userGiven) settings.user = given.user;

  if (settings.list) {
    std::vector<std::string> hosts = settings.names;
    if (hosts.empty()) hosts.push_back(std::string());
    for (const std::string& text : hosts) {
      FeedTarget target;
      const std::string problem = text.empty() ? std::string() : ParseListHost(text, target.host);
      if (!problem.empty()) return problem;
      target.text = settings.names.empty() ? std::string() : text;
      if (!target.text.empty() && target.text.back() == ':') target.text.pop_back();
      given.wanted.push_back(target);
    }
    return std::string();
  }
  if (settings.names.empty()) return "name the log files to follow, or give --list (see --help)";
  for (const std::string& text : settings.names) {
    FeedTarget target;
    const std::string problem = ParseFeedTarget(text, target);
    if (!problem.empty()) return problem;
    if (target.name.empty())
      return "'" + text + "' names no log file (write HOST:NAME, or NAME for the default host)";
    if (HasLineBreak(target.name)) return "a log file name must be one non-empty line";
    given.wanted.push_back(target);
  }
  return std::string();
}

// The second part: each host's settings from the command line, then the
// host's section of the hosts file, then the environment, then (default
// host) --config. Lives for one parse; holds nothing beyond it.
class HostResolver {
 public:
  HostResolver(const TailSettings& settings, const CommandLine& given, const Sources& sources,
               const HostsConfig& hosts, SecretFiles& secrets)
      : settings(settings), given(given), sources(sources), hosts(hosts), secrets(secrets) {}

  // The connection settings of the host as named (empty: the default host).
  std::string Resolve(const std::string& named, TailTarget& out) {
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
      out.key = sources.key;
    } else if (!section.keyFile.empty()) {
      const std::string error = secrets.Read(section.keyFile, out.key);
      if (!error.empty()) return error;
    } else if (sources.environmentKey) {
      out.key = sources.environmentKey;
    } else if (isDefault) {
      out.key = sources.configuration.key;
    }
    if (given.passwordGiven) {
      out.password = sources.password;
    } else if (!section.passwordFile.empty()) {
      const std::string error = secrets.Read(section.passwordFile, out.password);
      if (!error.empty()) return error;
    } else if (sources.environmentPassword) {
      out.password = sources.environmentPassword;
    } else if (isDefault) {
      out.password = sources.configuration.password;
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
  }

 private:
  const TailSettings& settings;
  const CommandLine& given;
  const Sources& sources;
  const HostsConfig& hosts;
  SecretFiles& secrets;
};

// Reads what the command line points to (secret files, the environment,
// --config, the hosts file), then gives every target its host's settings;
// hostNames gets the hosts named.
std::string ResolveTargets(const CommandLine& given, const EnvironmentLookup& environment,
                           const ConfigurationReader& readConfiguration, TailSettings& settings,
                           std::vector<std::string>& warnings, std::set<std::string>& hostNames) {
  bool namesHosts = given.hostGiven;
  for (const FeedTarget& target : given.wanted) namesHosts = namesHosts || !target.host.empty();

  Sources sources;
  SecretFiles secrets(warnings);
  if (given.keyGiven) {
    const std::string error = secrets.Read(given.keyFile, sources.key);
    if (!error.empty()) return error;
  }
  if (given.passwordGiven) {
    const std::string error = secrets.Read(given.passwordFile, sources.password);
    if (!error.empty()) return error;
  }
  if (const char* ssh = environment("VELSTRA_SSH")) {
    std::vector<std::string> words;
    const std::string error = SplitCommandWords(ssh, words);
    if (!error.empty()) return "VELSTRA_SSH: " + error;
    if (!words.empty()) settings.ssh = words;
  }
  sources.environmentKey = environment("VELSTRA_CIPHER_KEY");
  sources.environmentPassword = environment("VELSTRA_PASSWORD");
  if (sources.environmentKey && !sources.environmentKey[0]) sources.environmentKey = nullptr;
  if (sources.environmentPassword && !sources.environmentPassword[0])
    sources.environmentPassword = nullptr;

  if (given.configGiven) {
    TailSettings& found = sources.configuration;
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
  if (!given.hostsGiven && namesHosts) settings.hostsFile = HostsConfig::DefaultPath(environment);
  if (!settings.hostsFile.empty() && (given.hostsGiven || namesHosts)) {
    const std::string error = hosts.Load(settings.hostsFile, given.hostsGiven, home ? home : "");
    if (!error.empty()) return error;
  }

  HostResolver resolver(settings, given, sources, hosts, secrets);
  std::map<std::string, TailTarget> resolved;
  settings.targets.clear();
  for (const FeedTarget& target : given.wanted) {
    auto known = resolved.find(target.host);
    if (known == resolved.end()) {
      TailTarget fresh;
      const std::string error = resolver.Resolve(target.host, fresh);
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
  return std::string();
}

// The third part: how output from the sources is told apart.
TailLayout ChooseLayout(const TailSettings& settings, size_t hostCount) {
  if (settings.prefix || (!settings.headers && hostCount > 1)) return TailLayout::Prefix;
  if (settings.headers || settings.targets.size() > 1) return TailLayout::Headers;
  return TailLayout::Plain;
}

}  // namespace

std::string ParseTailOptions(const std::vector<std::string>& arguments,
                             const EnvironmentLookup& environment,
                             const ConfigurationReader& readConfiguration, TailSettings& settings,
                             std::vector<std::string>& warnings) {
  CommandLine given;
  std::string error = ScanArguments(arguments, settings, given);
  if (!error.empty() || settings.help || settings.version) return error;
  std::set<std::string> hostNames;
  error = ResolveTargets(given, environment, readConfiguration, settings, warnings, hostNames);
  if (!error.empty()) return error;
  settings.layout = ChooseLayout(settings, hostNames.size());
  return std::string();
}

std::string TailHelpText() {
  // The defaults and waiting times are written out in the text, not taken from the settings, so a
  // change of either must be made in both places. The literal ends at the first closing
  // parenthesis followed by a double quote, so the text must not contain that pair.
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

#include "TailOptions.h"

namespace {

// A line break inside a user name, password or file name would end the
// command early and start another one on the daemon's side.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// Options that take a value, with the field each one fills.
struct ValueOption {
  const char* name;
  std::string* target;
  bool* given;
};

}  // namespace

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
  std::string keyFile, passwordFile;
  bool hostGiven = false, portGiven = false, userGiven = false, keyGiven = false,
       passwordGiven = false, configGiven = false;
  const ValueOption valueOptions[] = {
      {"--host", &settings.host, &hostGiven},
      {"--port", &settings.port, &portGiven},
      {"--user", &settings.user, &userGiven},
      {"--key-file", &keyFile, &keyGiven},
      {"--password-file", &passwordFile, &passwordGiven},
      {"--config", &settings.configFile, &configGiven},
  };

  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      settings.names.push_back(argument);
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
    if (argument == "--list") {
      settings.list = true;
      continue;
    }
    if (argument == "--raw") {
      settings.raw = true;
      continue;
    }
    if (argument == "--retry") {
      settings.retry = true;
      continue;
    }
    if (argument == "--password" || argument == "--key" || argument.rfind("--password=", 0) == 0 ||
        argument.rfind("--key=", 0) == 0)
      return argument.substr(0, argument.find('=')) +
             ": secrets are not taken from the command line (other accounts can read it); use "
             "--key-file and --password-file, VELSTRA_CIPHER_KEY and VELSTRA_PASSWORD, or --config";
    const ValueOption* match = nullptr;
    std::string value;
    bool haveValue = false;
    for (const ValueOption& option : valueOptions) {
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
    if (!match) return "unknown option " + argument + " (see --help)";
    if (!haveValue) {
      if (i + 1 >= arguments.size()) return std::string(match->name) + " needs a value";
      value = arguments[++i];
    }
    *match->target = value;
    *match->given = true;
  }

  if (settings.list && !settings.names.empty())
    return "give either --list or log file names, not both";
  if (!settings.list && settings.names.empty())
    return "name the log files to follow, or give --list (see --help)";
  for (const std::string& name : settings.names)
    if (name.empty() || HasLineBreak(name)) return "a log file name must be one non-empty line";

  if (keyGiven) {
    const std::string error = ReadSecretFile(keyFile, settings.key, warnings);
    if (!error.empty()) return error;
  } else if (const char* key = environment("VELSTRA_CIPHER_KEY")) {
    settings.key = key;
    keyGiven = !settings.key.empty();
  }
  if (passwordGiven) {
    const std::string error = ReadSecretFile(passwordFile, settings.password, warnings);
    if (!error.empty()) return error;
  } else if (const char* password = environment("VELSTRA_PASSWORD")) {
    settings.password = password;
    passwordGiven = !settings.password.empty();
  }

  if (configGiven) {
    TailSettings found;
    found.host.clear();
    found.port.clear();
    found.user.clear();
    const std::string error = readConfiguration(settings.configFile, found);
    if (!error.empty()) return error;
    if (!hostGiven && !found.host.empty()) settings.host = found.host;
    if (!portGiven && !found.port.empty()) settings.port = found.port;
    if (!userGiven && !found.user.empty()) settings.user = found.user;
    if (!keyGiven && !found.key.empty()) settings.key = found.key;
    if (!passwordGiven && !found.password.empty()) settings.password = found.password;
  }

  if (settings.key.empty())
    return "no cipher key: give --key-file FILE, set VELSTRA_CIPHER_KEY, or use --config "
           "Velstra.cf";
  if (settings.password.empty())
    return "no password: give --password-file FILE, set VELSTRA_PASSWORD, or use --config "
           "Velstra.cf";
  if (HasLineBreak(settings.password)) return "the password must be one line";
  if (settings.user.empty() || HasLineBreak(settings.user))
    return "the user name must be one non-empty line";
  if (settings.host.empty()) return "--host must not be empty";
  if (settings.port.empty()) return "--port must not be empty";
  return std::string();
}

std::string TailHelpText() {
  return R"(Usage: velstra-tail [OPTION]... --list
       velstra-tail [OPTION]... NAME...

Follows log files that a velstrad daemon offers, printing what is appended
to them as it arrives, like tail -f. With --list, prints the names the daemon
offers (paths relative to its DocumentRoot) and ends.

Each NAME gets a connection of its own. With more than one NAME, output is
preceded by a "==> NAME <==" header whenever it comes from another file than
the previous output. The daemon sends what is appended after the transmission
started, about once a second; what the file already held is not sent.

Options:
  --host HOST           address or host name of the daemon (default 127.0.0.1)
  --port PORT           its monitoring port (default 9080)
  --user USER           user name to log in with (default logwatcher)
  --key-file FILE       file holding the cipher key (the daemon's CipherKey)
  --password-file FILE  file holding the password (the daemon's Password)
  --config FILE         take port, user, key and password (and the address,
                        when IncomingServer is set) from the first monitoring
                        port of a daemon's Velstra.cf, for use on its host;
                        other options and the environment take precedence
  --list                print the daemon's catalogue of log files and end
  --raw                 keep the bytes as sent (lines end in CR LF); without
                        it CR LF is turned back into LF
  --retry               when the connection fails or the daemon goes away,
                        reconnect after 1 s, 2 s, 4 s ... up to 30 s and start
                        the same files again; lines appended while
                        disconnected are not replayed
  --help                print this help and end
  --version             print the version and end

Secrets never go on the command line. A key or password file holds the
secret on one line (a final line feed is ignored) and should be mode 0600.
Instead of the files, the environment variables VELSTRA_CIPHER_KEY and
VELSTRA_PASSWORD may hold them.

Output is written as each frame arrives, so it can be piped into grep or
awk live. SIGINT (Ctrl-C) or SIGTERM sends "quit" on every connection and
waits up to 3 s for the daemon to confirm; a second signal ends at once.

Exit status:
   0  done: list printed, or stopped by a signal and the daemon confirmed
   1  output or system failure
   2  bad options, or a key or password missing or unreadable
   3  no connection to the daemon
   4  no greeting, or not the greeting of a velstrad monitoring port
   5  the daemon does not know the user
   6  the daemon refused the password
   7  the daemon offers no log file of that name (its catalogue is printed)
   8  the daemon closed the connection or stopped answering
   9  the daemon's frames do not decode: the cipher keys differ
  10  interrupted before the daemon confirmed "quit"
)";
}

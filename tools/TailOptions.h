// The command line of velstra-tail: options, where the secrets come from,
// and the exit codes every part of the client reports.
#ifndef TOOLS_TAILOPTIONS_H
#define TOOLS_TAILOPTIONS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "HostsConfig.h"

// Exit codes of velstra-tail; the help text lists them.
enum TailExit {
  TailExitOk = 0,
  TailExitFailure = 1,        // output or system failure
  TailExitUsage = 2,          // bad options, missing or unreadable secrets
  TailExitNoConnection = 3,   // cannot resolve or connect
  TailExitNoGreeting = 4,     // nothing, or not a monitoring greeting, came
  TailExitUnknownUser = 5,    // -ERR User unknown
  TailExitWrongPassword = 6,  // -ERR Login failed (invalid password)
  TailExitUnknownName = 7,    // -ERR invalid logfile name
  TailExitClosed = 8,         // the daemon closed or stopped answering
  TailExitUndecodable = 9,    // frames that do not decode: a different cipher key
  TailExitInterrupted = 10,   // a signal, and the quit was not confirmed
};

// How long each step of a conversation may take. The daemon answers every
// command within one pass of its loop (half a second), so ten seconds means
// it is gone or hung.
constexpr std::chrono::milliseconds DefaultConnectTimeout{10000};
constexpr std::chrono::milliseconds DefaultReplyTimeout{10000};
// After a signal the daemon has this long to confirm "quit": long enough for
// a loaded daemon, short enough for an operator who pressed Ctrl-C.
constexpr std::chrono::milliseconds DefaultQuitWait{3000};
// Reconnection delays of --retry: doubled after every failure up to the cap,
// so a daemon that is down for long is asked twice a minute.
constexpr std::chrono::milliseconds DefaultFirstRetryDelay{1000};
constexpr std::chrono::milliseconds DefaultMaxRetryDelay{30000};

// A partial line from one of several sources waits this long for its end
// before it is written as it is. The daemon looks at a file once a second,
// but its loop may take up to one and a half seconds between two looks, so
// a line cut by one look is whole again well within two seconds.
constexpr std::chrono::milliseconds DefaultPartialLineHold{2000};
// A connection that followed its file this long was a good one: the next
// failure starts the reconnection delays from the first again. Longer than
// the longest delay, so a daemon that fails again right after every start
// is not asked once a second.
constexpr std::chrono::milliseconds DefaultStableConnection{60000};

// How output from several sources is told apart.
enum class TailLayout {
  Plain,    // one source: as it comes
  Headers,  // "==> SOURCE <==" whenever the source changes
  Prefix,   // "SOURCE: " before every line
};

// One connection: what it asks for, of which daemon, with which
// credentials.
struct TailTarget {
  // Names the source in output and messages: the target as written
  // ("web1:access.log"), or the host as written for --list.
  std::string label;
  // The host as named (empty: the default host) and where it is reached.
  std::string host;
  std::string address;
  std::string port;
  std::string user;
  // How the daemon is reached: TCP to address, or a link through ssh or a
  // ProxyCommand (address is then the host that ssh or %h is given).
  HostWay way;
  // Secrets: never taken from the command line, never printed.
  std::string password;
  std::string key;
  // The catalogue name to follow; empty for --list.
  std::string name;
};

// What one run of velstra-tail does and with which credentials.
struct TailSettings {
  // The default host's settings, and the options that apply to every host.
  std::string host = "127.0.0.1";
  std::string port = "9080";
  std::string user = "logwatcher";
  std::string password;
  std::string key;
  std::string configFile;
  std::string hostsFile;
  // The ssh program and options of its own that every ssh way starts with
  // (VELSTRA_SSH).
  std::vector<std::string> ssh{"ssh"};
  bool list = false;
  bool raw = false;
  bool retry = false;
  bool help = false;
  bool version = false;
  bool verbose = false;
  bool headers = false;
  bool prefix = false;
  // Arguments as written: targets, or hosts with --list.
  std::vector<std::string> names;
  // One connection each, in the order of the arguments.
  std::vector<TailTarget> targets;
  TailLayout layout = TailLayout::Plain;
  // Whether to say on standard error when a feed is connected and
  // following (--verbose, or standard error is a terminal).
  bool announce = false;
  // Bounds of the conversation; no option sets them, tests shorten them.
  std::chrono::milliseconds connectTimeout = DefaultConnectTimeout;
  std::chrono::milliseconds replyTimeout = DefaultReplyTimeout;
  std::chrono::milliseconds quitWait = DefaultQuitWait;
  std::chrono::milliseconds firstRetryDelay = DefaultFirstRetryDelay;
  std::chrono::milliseconds maxRetryDelay = DefaultMaxRetryDelay;
  std::chrono::milliseconds stableConnection = DefaultStableConnection;
  std::chrono::milliseconds partialLineHold = DefaultPartialLineHold;
};

// Where a target's daemon is, for messages: "192.0.2.10:9080", or
// "127.0.0.1:9080 on web1 via ssh" for a link.
std::string TargetAddressText(const TailTarget& target);

// Splits a command into words at blanks; quotes ('...' or "...") keep
// blanks in a word. Returns an error text, empty on success.
std::string SplitCommandWords(const std::string& text, std::vector<std::string>& words);

// The delay after current: doubled, at most limit.
std::chrono::milliseconds NextRetryDelay(std::chrono::milliseconds current,
                                         std::chrono::milliseconds limit);
// "3 s", or "250 ms" for a duration that is not whole seconds.
std::string DurationText(std::chrono::milliseconds duration);

// Reads host, port, user, key and password of a daemon's configuration file
// (--config) into found, leaving fields it has no value for empty. Returns
// an error text, empty on success.
typedef std::function<std::string(const std::string& path, TailSettings& found)>
    ConfigurationReader;

// Parses arguments (without the program name) into settings and builds
// its targets, reading the hosts file (--hosts, else the default one when
// the environment names a home), the key and password files, the
// environment and, through readConfiguration, the --config file. Returns an
// error text (empty on success); warnings (secret files readable by others)
// are appended to warnings.
std::string ParseTailOptions(const std::vector<std::string>& arguments,
                             const EnvironmentLookup& environment,
                             const ConfigurationReader& readConfiguration, TailSettings& settings,
                             std::vector<std::string>& warnings);

std::string TailHelpText();

#endif  // TOOLS_TAILOPTIONS_H

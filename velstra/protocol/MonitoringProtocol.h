// The monitoring conversation as both its sides speak it: the commands a
// client sends, the replies the daemon gives, and how many names a
// catalogue holds. Each text travels as it is, inside the codec's frames;
// the daemon and every client take them from here, so the two sides cannot
// drift apart.
#ifndef VELSTRA_MONITORINGPROTOCOL_H
#define VELSTRA_MONITORINGPROTOCOL_H

#include <cstddef>
#include <string>

namespace MonitoringProtocol {

// Every command and reply is one line ending in CR LF.
constexpr char LineEnd[] = "\r\n";

// Command words; user, pass and start take an argument after a blank.
constexpr char UserCommand[] = "user";
constexpr char PassCommand[] = "pass";
constexpr char StartCommand[] = "start";
constexpr char StopCommand[] = "stop";
constexpr char ListCommand[] = "list";
constexpr char QuitCommand[] = "quit";

// The greeting is the product's name, then this.
constexpr char GreetingSuffix[] = " Monitoring Service Ready.\r\n";
constexpr char UserAccepted[] = "+OK\r\n";
constexpr char UserUnknown[] = "-ERR User unknown\r\n";
constexpr char InvalidCommand[] = "-ERR invalid command\r\n";
constexpr char LoginSuccessful[] = "+OK Login successful\r\n";
constexpr char LoginFailed[] = "-ERR Login failed (invalid password)\r\n";
// Then the followed file's path and CR LF.
constexpr char StartPrefix[] = "+OK start transmitting ";
constexpr char InvalidName[] = "-ERR invalid logfile name\r\n";
constexpr char Stopped[] = "+OK logfile transmission stopped\r\n";
constexpr char UnrecognizedCommand[] = "-ERR unrecognized command\r\n";
// A list is one line per name, then this.
constexpr char ListEnd[] = "+OK\r\n";
constexpr char Closing[] = "+OK closing connection\r\n";

// Names a catalogue holds at most: the daemon's walk looks at no more
// directory entries than this, and a client takes no longer list from a
// peer.
constexpr size_t MaxCatalogueEntries = 200000;

// The length of a text above, without its terminating zero.
template <size_t N>
constexpr size_t Length(const char (&)[N]) {
  return N - 1;
}

// A command as sent: its word, then a blank and its argument for those
// that take one, then the line end.
inline std::string CommandLine(const char* word) {
  return word + std::string(LineEnd);
}
inline std::string CommandLine(const char* word, const std::string& argument) {
  return word + (" " + argument) + LineEnd;
}

}  // namespace MonitoringProtocol

#endif  // VELSTRA_MONITORINGPROTOCOL_H

// The named bounds of a monitoring port's sessions, with their defaults:
// what a client that has not logged in may cost, how password checks from
// an address that keeps failing are slowed, and how much one session may
// queue and answer in a pass. The port owns one; every session and the
// address penalties read it there, so a test shrinks a bound instead of
// waiting it out. docs/security.md tables the same defaults.
#ifndef CLASSES_MONITORINGBOUNDS_H
#define CLASSES_MONITORINGBOUNDS_H

#include <chrono>
#include <cstddef>

struct MonitoringBounds {
  typedef std::chrono::steady_clock::duration Duration;

  // A client that has not logged in this long after it was accepted is
  // closed: a prompt client needs a second, a person typing well under it.
  Duration loginDeadline = std::chrono::seconds(30);
  // After a wrong password the connection's next command waits this long,
  // as login programs make a guesser wait.
  Duration failedLoginDelay = std::chrono::seconds(1);
  // The wrong password that ends a connection: a few typing errors pass.
  unsigned maxLoginFailures = 6;
  // The line that ends a connection that has not logged in, whether it got
  // a reply or not: a login takes a handful, and no frame buys more.
  unsigned maxLinesBeforeLogin = 20;
  // A connection ended before login by either bound above is closed only
  // this long after, its input unread: coming back at once buys nothing,
  // so a crowd of reconnecting floods costs the loop next to nothing.
  Duration endedBeforeLoginHold = std::chrono::seconds(1);
  // Command lines one session handles in one pass of the loop, the rest
  // waiting for the next: a client sends a handful at a time, and a flood
  // of lines cannot keep the loop from the other sessions.
  size_t maxCommandsPerPass = 32;
  // While more than this is queued for the client, the tail reads nothing,
  // commands wait and a list is not continued, so a client that stops
  // reading holds at most this plus one frame.
  size_t maxQueuedOutput = 4 * 1024 * 1024;
  // Catalogue entries a list answers per pass of the loop, the rest in
  // later passes: a few milliseconds of framing, so twenty lists of the
  // largest catalogue leave every other session its turn.
  size_t listEntriesPerPass = 500;

  // Wrong passwords an address may give within the window before its
  // password checks are slowed: more than a person mistyping makes.
  size_t freeFailures = 10;
  Duration failureWindow = std::chrono::minutes(1);
  // Once slowed, every password check of the address (right or wrong, on
  // any of its connections) waits for the one before it plus a delay that
  // starts here and doubles with each further failure...
  Duration firstCheckDelay = std::chrono::seconds(1);
  // ... up to this: ten checks a minute however many connections guess,
  // while the right password is still answered within seconds.
  Duration maxCheckDelay = std::chrono::seconds(6);
  // An address quiet this long is forgotten.
  Duration addressMemory = std::chrono::hours(2);
  // Addresses remembered at once (about a hundred bytes each); past it, the
  // one quiet longest makes room.
  size_t maxAddresses = 10000;
};

#endif  // CLASSES_MONITORINGBOUNDS_H

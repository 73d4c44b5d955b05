#include "StartVerdict.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

StartVerdict::StartVerdict() {
  int ends[2];
  if (pipe(ends) == 0) {
    readEnd = ends[0];
    writeEnd = ends[1];
  }
}

StartVerdict::~StartVerdict() {
  CloseEnd(readEnd);
  CloseEnd(writeEnd);
}

bool StartVerdict::AwaitWord(std::string& reason) {
  CloseEnd(writeEnd);
  std::string word;
  char chunk[512];
  for (;;) {
    const ssize_t n = read(readEnd, chunk, sizeof chunk);
    if (n > 0) {
      word.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  CloseEnd(readEnd);
  if (!word.empty() && word[0] == '+') return true;
  reason = word.empty() ? std::string("the daemon ended before it had started") : word.substr(1);
  return false;
}

void StartVerdict::Send(const std::string& word) {
  if (writeEnd < 0) return;
  // A starter that is gone must not end the daemon with SIGPIPE.
  void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
  size_t sent = 0;
  while (sent < word.size()) {
    const ssize_t n = write(writeEnd, word.data() + sent, word.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  signal(SIGPIPE, previous);
  CloseEnd(writeEnd);
}

void StartVerdict::CloseEnd(int& end) {
  if (end >= 0) close(end);
  end = -1;
}

// The start-up's word from the daemon to the command that started it,
// through a pipe made before the daemon detaches: "+" once it runs, or "-"
// and the reason it does not (the text its log holds). The starting command
// ends once it has the word, with the start's status.
//
// Owns both ends of the pipe; each side closes the end it does not use.
#ifndef VELSTRA_STARTVERDICT_H
#define VELSTRA_STARTVERDICT_H

#include <string>

class StartVerdict {
 public:
  StartVerdict();
  ~StartVerdict();
  StartVerdict(const StartVerdict&) = delete;
  StartVerdict& operator=(const StartVerdict&) = delete;

  // Without a pipe the start goes on without a verdict.
  bool Open() const { return readEnd >= 0; }
  void CloseReadEnd() { CloseEnd(readEnd); }

  // In the starting command: waits until the word has come and every
  // writer is gone. True if the daemon runs; otherwise reason says why.
  bool AwaitWord(std::string& reason);

  // In the daemon: the first word counts, later ones are dropped.
  void Started() { Send("+"); }
  void Failed(const std::string& reason) { Send("-" + reason); }

 private:
  void Send(const std::string& word);
  static void CloseEnd(int& end);

  int readEnd = -1;
  int writeEnd = -1;
};

#endif  // VELSTRA_STARTVERDICT_H

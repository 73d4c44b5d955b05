// The session a monitoring port creates for every accepted connection: a
// line protocol in the manner of POP3 (user, pass, list, start, stop, quit)
// carried in frames (one zlib stream each, Blowfish-encrypted under the
// port's key), and the once-a-second tail of the chosen log file.
//
// Owns its cipher and its buffers; the port owns the session.
#ifndef VELSTRA_MONITORINGSESSION_H
#define VELSTRA_MONITORINGSESSION_H

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Blowfish.h"
#include "FrameCodec.h"
#include "LogCatalogue.h"
#include "ProxySession.h"
#include "TailPass.h"
#include "TailText.h"

class MonitoringPort;

class MonitoringSession : public ProxySession {
 public:
  // Protocol states of a session opened for an accepted connection.
  enum ProtocolState {
    StateNone = 0,
    StateAuthorization = 1,
    StateTransaction = 2,
    StateClosing = 4
  };
  // States of a session opened outward (client mode).
  enum ClientModeState { ClientModeNone = 0, ClientModeReady = 2, ClientModeAwaitGreeting = 3 };

  // Client-to-daemon traffic is command lines, so its bounds are small: the
  // padded body of one frame (which also bounds the bytes buffered, one
  // incomplete frame plus one receive) and the decoded text held at once.
  static constexpr uint32_t MaxCommandFrameBody = 64 * 1024;
  static constexpr size_t MaxCommandText = 64 * 1024;
  // The longest command line without its CR LF (a catalogue path fits).
  static constexpr size_t MaxCommandLine = 16 * 1024;
  // One check reads at most this much of the log file and the rest follows
  // at the next: a feed keeps up with 16 MiB/s of appended log text, and one
  // check holds the loop for a fraction of a second at most.
  static constexpr int64_t MaxReadPerCheck = 16 * 1024 * 1024;
  static constexpr FrameCodec::Bounds CommandBounds{MaxCommandFrameBody, MaxCommandText};
  // Log data without a CR LF in client mode; half of the data frames'
  // text, so one check's worth (at most 32 MiB once converted) still fits
  // behind it.
  static constexpr size_t MaxDataLine = FrameCodec::MaxDataText / 2;
  // Client mode stops reading from its peer while this much received data
  // waits for its owner, so the peer's flow control holds the rest.
  static constexpr size_t MaxReceivedData = 32 * 1024 * 1024;
  // The tail keeps the bytes of each piece of this size before its first NUL.
  static constexpr size_t TailPieceSize = TailText::PieceSize;
  // It reads and converts the file this much at a time: whole pieces.
  static constexpr size_t ReadChunk = 64 * TailPieceSize;
  // The bounds of login, pacing and queued output are the port's
  // (MonitoringBounds).
  // A password waiting behind another connection's turn looks again this
  // often: the turn before it is taken within a pass or two.
  static constexpr std::chrono::milliseconds TurnRetry{10};
  // After the path has led to another file (or to none), the file read
  // before is still read for this long, for what its writer appends until
  // it reopens the path; a log server's writers reopen within a second.
  static constexpr std::chrono::seconds RotateWait{5};

  // What the tail knows at a check, besides the file at the path.
  struct Followed {
    // Where the next read begins; -1 at a fresh start (begins at the end).
    int64_t position = -1;
    bool lastSentCR = false;
    // The file read last is id; when held, its descriptor is kept and
    // heldSize is its size now.
    bool known = false;
    FileId id;
    bool held = false;
    int64_t heldSize = 0;
    // The path no longer leads to it, and since when at least RotateWait.
    bool rotating = false;
    bool waitOver = false;
  };
  // What one check does, decided from the status of the file at the path
  // and what the tail knows, before anything is opened.
  struct ReadPlan {
    enum Step {
      NoFile,      // no file at the path and none held: start over once one exists
      NotRegular,  // nothing read
      Empty,       // nothing to send; the position becomes 0
      Unchanged,   // nothing new
      MarkEnd,     // a fresh start: the position becomes the end
      ReadRange,   // the range is read and sent
    };
    // Which file the step reads: the one at the path, or the one held.
    enum Source { Path, Held };
    Step step = Unchanged;
    Source source = Path;
    // The path's lookup failed with this error, or found no regular file:
    // logged at every check, whatever is read.
    int error = 0;
    bool pathNotRegular = false;
    TailPass::Range range;
    // The file the step reads.
    FileId id;
    // The file at the path becomes the one followed (opened, and held).
    bool follow = false;
    // The held file is let go once its range is read; skipped of its bytes
    // were never read.
    bool release = false;
    int64_t skipped = 0;
    // Afterwards the file followed is one the path no longer leads to.
    bool rotating = false;
  };
  static ReadPlan PlanRead(const TailPass::FileStatus& atPath, const Followed& followed);

  MonitoringSession(int number, MonitoringPort* port);
  ~MonitoringSession() override;

  void Open(int listenSocket) override;
  void Close() override;
  void CheckActive() override;
  int GetMemoryRequired() const override;
  bool ReadyToReceiveIncoming() override;
  bool ReadyToReceiveOutgoing() override;
  bool Finished() override;
  void QueueIncoming(std::string data, bool flag) override;
  void QueueOutgoing(std::string data) override;
  std::chrono::steady_clock::time_point HeldInputDue() const override;

  void ClearData();
  void SendReply(const std::string& text);
  void SendCommand(const std::string& text);
  // Replace the text by its compressed or decompressed form; Inflate stops
  // with an error once the result grows past limit bytes.
  void Deflate(std::string& text);
  void Inflate(std::string& text, size_t limit = FrameCodec::MaxDataText);
  // Gives the session a catalogue of its own, walked from directory.
  void CollectLogfiles(const std::string& directory);
  // The data appended to path since position, as one check of the session
  // reads it (following the file the session followed before); a position
  // of -1 is a fresh start.
  std::string Tail(const std::string& path, int64_t& position);
  // Whether the tail holds a file open now.
  bool IsHoldingFile() const { return held != nullptr; }

  // Read-only views for the owner and for tests.
  int GetProtocolState() const { return protocolState; }
  int GetClientModeState() const { return clientModeState; }
  bool IsTransmitting() const { return transmitting; }
  bool IsUserAccepted() const { return userAccepted; }
  bool IsLoggedIn() const { return loggedIn; }
  // The names of the catalogue, in its order; empty before login.
  std::list<std::string> GetCatalogue() const;
  const std::string& GetLogFilePath() const { return logFilePath; }
  int64_t GetReadPosition() const { return readPosition; }
  const std::string& GetReceivedData() const { return receivedData; }

 private:
  // Decodes every complete frame of bytes into text; false when the
  // session was closed for bytes that are no frame.
  bool DecodeFrames(std::string& bytes, std::string& text, const FrameCodec::Bounds& bounds);
  void HandleCommand(const std::string& line);
  void HandlePendingCommands();
  void HandleServerLine(const std::string& line);
  void HandleLogin(const std::string& command, const std::string& line);
  // A password line that must wait for its address's turn; sets the hold.
  bool PasswordCheckWaits(const std::string& line);
  // A line in the authorization state, counted against its bound whether
  // it is answered or not.
  void CountLineBeforeLogin();
  // Answers the next share of a list; its "+OK" once every entry is sent.
  void ContinueList();
  // Ends a connection that has not logged in: nothing more it sends is
  // handled, and it is closed once its replies are sent.
  void EndBeforeLogin(const std::string& reason);
  // Carries out the plan: logs what it cannot do, moves the position, the
  // CR state and the file followed, and hands what it reads to sink (or
  // takes shared, the same plan's read by another session of the pass).
  // True when it read the range, whose result then depends on the plan
  // alone; false when it stopped before reading. A file opened by its path
  // that is no regular file, or leads neither to realPath (unless that is
  // empty) nor into the document root's real tree, is not read.
  // Where the text a check reads goes: appended to text, or a block at a
  // time into the frame being built.
  struct TailSink {
    std::string* text = nullptr;
    FrameCodec::FrameBuilder* frame = nullptr;
  };
  bool ReadPlanned(const std::string& path, const std::string& realPath, const ReadPlan& plan,
                   const TailPass::Read* shared, const TailSink& sink);
  // What the tail knows now; heldStatus is the held file's, if one is.
  Followed Following(const TailPass::FileStatus* heldStatus) const;
  // Reads range of fd into sink (and the CR state); the bytes read.
  int64_t ReadRange(int fd, const TailPass::Range& range, const TailSink& sink);
  // Forgets the file followed and lets go of it.
  void Unfollow();
  // The session's output is above its bound: the tail reads nothing and
  // commands wait until the client has read.
  bool OutputAboveBound() const;
  // The frame of a message under the session's key.
  std::string Frame(const std::string& text) const;
  // The port that created the session, as what it is.
  MonitoringPort& Port() const;

  std::string receivedData;
  Blowfish cipher;
  std::string clientText;
  std::string clientBytes;
  std::string logFilePath;
  // 64 bits, so log files of 2 GiB and more are followed like any other.
  int64_t readPosition = -1;
  std::string serverText;
  std::string serverBytes;
  int clientModeState = ClientModeNone;
  int protocolState = StateNone;
  bool transmitting = false;
  // Shared with the sessions that logged in within the same second.
  std::shared_ptr<const LogCatalogue> catalogue;
  bool userAccepted = false;
  // The real path the catalogue recorded for the file being transmitted.
  std::string logFileRealPath;
  // The file the tail reads (Followed): its identity, and its descriptor
  // while held (null when none could be had).
  bool followKnown = false;
  FileId followedId;
  std::shared_ptr<HeldFile> held;
  bool rotating = false;
  std::chrono::steady_clock::time_point rotatedAt;
  // "can't keep ... open" is logged once a session.
  bool holdFailureLogged = false;
  bool loggedIn = false;
  unsigned loginFailures = 0;
  unsigned linesBeforeLogin = 0;
  // Commands wait until then (a delay after a wrong password).
  std::chrono::steady_clock::time_point holdUntil;
  // Complete lines wait in the client text for a later pass.
  bool commandsHeld = false;
  // Nothing more the client sends is handled.
  bool inputEnded = false;
  // A list is being answered, from this entry of the catalogue on; later
  // commands wait for its end.
  bool listing = false;
  size_t listNext = 0;
  // A session ended before login is not closed before then.
  std::chrono::steady_clock::time_point closeNotBefore;
  // The last byte sent of the log data was a CR, so a leading LF of the
  // next chunk already ends a line.
  bool lastSentCR = false;
};

#endif  // VELSTRA_MONITORINGSESSION_H

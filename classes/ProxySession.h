// The abstract base of every connection the daemon serves.
//
// A session has an incoming side (the client connection its port accepted)
// and an optional outgoing side (an onward connection to a server). For each
// side it owns the socket and an output queue, moves bytes when the select
// loop reports the socket ready, and hands what arrives to the concrete
// protocol: client bytes to QueueOutgoing, server bytes to QueueIncoming.
// The protocol answers through the queueing operations below; the queues
// themselves are this class's alone.
// The port that created the session owns it; the session points to its port
// without owning it.
#ifndef CLASSES_PROXYSESSION_H
#define CLASSES_PROXYSESSION_H

#include <chrono>
#include <ctime>
#include <string>

#include "FWOutputQueue.h"

class ProxyPort;

// select() sets hold descriptors below their fixed capacity only; a socket
// at or above it is refused wherever one is made or armed.
bool FitsSelectSet(int descriptor);
// The detail text of such a refusal.
std::string SelectCapacityExceeded(int descriptor);

class ProxySession {
 public:
  ProxySession(int number, ProxyPort* port);
  // Releases the fields only; a concrete destructor closes the sockets first.
  virtual ~ProxySession();
  ProxySession(const ProxySession&) = delete;
  ProxySession& operator=(const ProxySession&) = delete;

  virtual void Open(int listenSocket) = 0;
  virtual void Close();
  virtual void CheckActive() = 0;
  virtual int GetMemoryRequired() const = 0;
  virtual bool ReadyToReceiveIncoming() = 0;
  virtual bool ReadyToReceiveOutgoing() = 0;
  virtual bool Finished() = 0;
  virtual void OpenIncoming(int listenSocket);
  virtual void OpenOutgoing(const std::string& server, const std::string& port);
  virtual void QueueIncoming(std::string data, bool flag) = 0;
  virtual void QueueOutgoing(std::string data) = 0;
  // When the session next wants a pass for client input it holds back (its
  // share of a pass used up, or a delay running); Never when it holds none.
  virtual std::chrono::steady_clock::time_point HeldInputDue() const { return Never(); }

  static std::chrono::steady_clock::time_point Never() {
    return std::chrono::steady_clock::time_point::max();
  }

  // Byte transfer, called by the select loop when the socket is ready; each
  // returns the number of bytes moved.
  int ReceiveIncoming();
  int SendIncoming();
  int ReceiveOutgoing();
  int SendOutgoing();
  // Closes a finished session once nothing is left to send.
  void CheckFinished();
  // Hands the protocol the input it held back, as a receive of no bytes
  // would; for a pass in which the client socket was not read.
  void ResumeIncoming() { QueueOutgoing(std::string()); }

  void GetPeerInfo(int socket, std::string& host, std::string& address);
  void GetSockInfo(int socket, std::string& host, std::string& address);

  bool IsOpen() const { return open; }
  int GetClientSocket() const { return client.socket; }
  int GetServerSocket() const { return server.socket; }
  // What waits to be sent to each side, copied: for tests and diagnostics.
  std::string GetClientOutput() const { return client.output.Copy(); }
  std::string GetServerOutput() const { return server.output.Copy(); }
  const FWOutputQueue& GetClientQueue() const { return client.output; }
  // Bytes waiting to be sent to each side.
  size_t PendingClientOutput() const { return client.output.Pending(); }
  size_t PendingServerOutput() const { return server.output.Pending(); }
  const std::string& GetClientAddress() const { return client.address; }
  const std::string& GetLocalAddress() const { return localAddress; }
  const std::string& GetLocalHost() const { return localHost; }
  bool IsClientClosed() const { return client.closed; }
  bool IsServerClosed() const { return server.closed; }
  const std::string& GetPrefix() const { return prefix; }
  int GetNumber() const { return number; }
  ProxyPort* GetPort() const { return port; }
  // A client that has yet to log in; sessions without a login never are.
  bool IsAwaitingLogin() const { return awaitingLogin; }
  // When the client was accepted.
  std::chrono::steady_clock::time_point GetOpenedAt() const { return openedAt; }

 protected:
  // The concrete Open calls it once the session is open.
  void MarkOpen() { open = true; }
  // Bytes for each side, sent in the order queued. A block may be queued to
  // many sessions; each holds it, uncopied, until it has sent it whole.
  void QueueClientOutput(std::string bytes);
  void QueueClientOutput(const FWOutputQueue::Block& block);
  void QueueServerOutput(std::string bytes);
  // For a concrete session that asks its client to log in.
  void SetAwaitingLogin(bool value) { awaitingLogin = value; }

  // When the client was accepted; a subclass may date it back.
  std::chrono::steady_clock::time_point openedAt;

 private:
  // One side of the session: its socket and peer, the bytes waiting to go
  // out on it, and what it did last.
  struct Side {
    explicit Side(const char* name) : name(name) {}
    // "client" or "server", as the log lines name the peer.
    const char* name;
    int socket = 0;
    std::string address;
    FWOutputQueue output;
    bool closed = false;
    std::string host;
    time_t activity = 0;
  };

  // The transfers of one side, the same for both.
  int Receive(Side& side);
  int Send(Side& side);

  bool open = false;
  Side client{"client"};
  std::string clientSince;
  std::string localHost;
  std::string localAddress;
  Side server{"server"};
  std::string prefix;
  int number;
  ProxyPort* port;
  bool awaitingLogin = false;
};

#endif  // CLASSES_PROXYSESSION_H

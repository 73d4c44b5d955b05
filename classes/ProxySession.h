// The abstract base of every connection the daemon serves.
//
// A session has an incoming side (the client connection its port accepted)
// and an optional outgoing side (an onward connection to a server). For each
// side it owns the socket and an output buffer, moves bytes when the select
// loop reports the socket ready, and hands what arrives to the concrete
// protocol: client bytes to QueueOutgoing, server bytes to QueueIncoming.
// The port that created the session owns it; the session points to its port
// without owning it.
#ifndef CLASSES_PROXYSESSION_H
#define CLASSES_PROXYSESSION_H

#include <chrono>
#include <ctime>
#include <string>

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
  int GetClientSocket() const { return clientSocket; }
  int GetServerSocket() const { return serverSocket; }
  const std::string& GetClientOutput() const { return clientOutput; }
  const std::string& GetServerOutput() const { return serverOutput; }
  const std::string& GetClientAddress() const { return clientAddress; }
  const std::string& GetLocalAddress() const { return localAddress; }
  const std::string& GetLocalHost() const { return localHost; }
  bool IsClientClosed() const { return clientClosed; }
  bool IsServerClosed() const { return serverClosed; }
  const std::string& GetPrefix() const { return prefix; }
  int GetNumber() const { return number; }
  ProxyPort* GetPort() const { return port; }
  // A client that has yet to log in; sessions without a login never are.
  bool IsAwaitingLogin() const { return awaitingLogin; }
  // When the client was accepted.
  std::chrono::steady_clock::time_point GetOpenedAt() const { return openedAt; }
  // The failed logins since the last call.
  unsigned TakeLoginFailures() {
    const unsigned taken = newLoginFailures;
    newLoginFailures = 0;
    return taken;
  }

 protected:
  bool open = false;
  int clientSocket = 0;
  std::string clientAddress;
  std::string clientOutput;
  bool clientClosed = false;
  std::string clientHost;
  time_t clientActivity = 0;
  std::string clientSince;
  std::string localHost;
  std::string localAddress;
  int serverSocket = 0;
  std::string serverAddress;
  std::string serverOutput;
  bool serverClosed = false;
  std::string serverHost;
  time_t serverActivity = 0;
  std::string prefix;
  int number;
  ProxyPort* port;
  // Set by a concrete session that asks its client to log in.
  bool awaitingLogin = false;
  std::chrono::steady_clock::time_point openedAt;
  // Failed logins not yet taken by the select loop.
  unsigned newLoginFailures = 0;
};

#endif  // CLASSES_PROXYSESSION_H

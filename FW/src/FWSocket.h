// The one place that talks to the system's IPv4 socket and resolver calls.
//
// Keeps no state: descriptors are plain ints owned by the callers, and
// addresses are sockaddr_in values the callers hold. Every failure is an
// FWESocketError. Safe to use from the main thread and the update-check
// thread at once (resolver calls are the re-entrant forms).
#ifndef FW_FWSOCKET_H
#define FW_FWSOCKET_H

#include <netinet/in.h>

#include <string>

class FWOutputQueue;

class FWSocketManager {
 public:
  // One receive or send moves at most this many bytes, so a busy peer
  // cannot hold the select loop for long.
  static const int TransferLimit = 32000;
  // Blocks one gathered send takes at most: from 125 bytes a block these
  // fill a whole transfer, and only short replies are smaller. Well below
  // the system's own limit (IOV_MAX, 1024), and a small array on the stack.
  static const int SendVectors = 256;

  static FWSocketManager& GetInstance();

  int CreateSocket(const std::string& protocol);
  void AddressCreate(sockaddr_in& address, const std::string& server, const std::string& port,
                     const std::string& protocol);
  void Bind(int socket, const sockaddr_in& address);
  void Listen(int socket, unsigned backlog);
  int Accept(int listenSocket);
  void Connect(int socket, const sockaddr_in& address);
  // Appends what arrived; 0 with wouldBlock false means the peer closed.
  int Recv(int socket, std::string& buffer, bool& wouldBlock);
  // Sends from the front of buffer and removes what was sent.
  int Send(int socket, std::string& buffer, bool& wouldBlock);
  // The same from the head of queue, several blocks in one call where they
  // fit; advances the queue by what was sent.
  int Send(int socket, FWOutputQueue& queue, bool& wouldBlock);
  void SetBlocking(int socket, bool blocking);
  void CloseSocket(int socket);
  void AddressOfPeer(sockaddr_in& address, int socket);
  void AddressOfSocket(sockaddr_in& address, int socket);
  std::string GetHostByAddress(const sockaddr_in& address);
  std::string SocketError();

  std::string GetHostByAddress(const std::string& address);
  std::string GetHostByName(const std::string& name);
  std::string GetHostName();
  std::string GetIPAddresses();
  std::string GetDNSServers();
  bool IsAddressInUse(const std::string& server, const std::string& port);
  // Private ranges only (10/8, 172.16/12, 192.168/16); loopback is not local.
  bool IsAddressLocal(const sockaddr_in& address);
  bool IsAddressLocal(const std::string& address);

  // Dotted-quad form of an address.
  static std::string AddressToString(const sockaddr_in& address);

 private:
  FWSocketManager() = default;
  FWSocketManager(const FWSocketManager&) = delete;
  FWSocketManager& operator=(const FWSocketManager&) = delete;
};

#endif  // FW_FWSOCKET_H

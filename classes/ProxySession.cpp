#include "ProxySession.h"

#include <sys/select.h>

#include "FWException.h"
#include "FWLogStream.h"
#include "FWMIMEParser.h"
#include "FWSocket.h"
#include "FWStringUtils.h"
#include "ProxyPort.h"

bool FitsSelectSet(int descriptor) {
  return descriptor >= 0 && descriptor < FD_SETSIZE;
}

std::string SelectCapacityExceeded(int descriptor) {
  return FWStringUtils::Printf("descriptor %d exceeds the select() capacity of %d", descriptor,
                               FD_SETSIZE);
}

ProxySession::ProxySession(int number, ProxyPort* port)
    : prefix(FWStringUtils::Printf("Session %d: ", number)), number(number), port(port) {}

ProxySession::~ProxySession() = default;

void ProxySession::OpenIncoming(int listenSocket) {
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  clientClosed = false;
  clientSocket = sockets.Accept(listenSocket);
  try {
    if (!FitsSelectSet(clientSocket))
      FW_THROW(SocketError, "accept", SelectCapacityExceeded(clientSocket));
    clientSince = FWMIMEParser::MIMETime();
    clientActivity = time(nullptr);
    openedAt = std::chrono::steady_clock::now();
    GetPeerInfo(clientSocket, clientHost, clientAddress);
    GetSockInfo(clientSocket, localHost, localAddress);
  } catch (...) {
    // A failed opening holds no socket, whatever the failure.
    sockets.CloseSocket(clientSocket);
    clientSocket = 0;
    throw;
  }
  if (LogStream.GetFlags() & FWLogStream::LogConnections)
    LogStream.Log(
        FWStringUtils::Printf("connection from %s accepted on %s:%s", clientAddress.c_str(),
                              localAddress.c_str(), port->GetIncomingPort().c_str()),
        prefix);
}

void ProxySession::OpenOutgoing(const std::string& server, const std::string& serverPort) {
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  serverClosed = false;
  try {
    sockaddr_in address;
    sockets.AddressCreate(address, server, serverPort, "tcp");
    serverSocket = sockets.CreateSocket("tcp");
    sockets.SetBlocking(serverSocket, true);
    sockets.Connect(serverSocket, address);
    GetPeerInfo(serverSocket, serverHost, serverAddress);
  } catch (const FWESocketError& e) {
    LogStream.Log(
        FWStringUtils::Printf("Connect to %s:%s failed: ", server.c_str(), serverPort.c_str()) +
            e.GetText(),
        prefix);
    if (serverSocket != 0) sockets.CloseSocket(serverSocket);
    serverSocket = 0;
  }
  serverActivity = time(nullptr);
}

int ProxySession::ReceiveIncoming() {
  if (clientSocket == 0) return 0;
  std::string data;
  bool wouldBlock = false;
  int count = 0;
  try {
    count = FWSocketManager::GetInstance().Recv(clientSocket, data, wouldBlock);
  } catch (const FWESocketError& e) {
    clientClosed = true;
    LogStream.Log("Receive from client: " + e.GetText(), prefix);
    Close();
    return 0;
  }
  QueueOutgoing(data);
  if (count > 0) {
    clientActivity = time(nullptr);
  } else if (!wouldBlock) {
    clientClosed = true;
    if (!(Finished() && clientOutput.empty())) {
      LogStream.Log("connection closed by client", prefix);
      Close();
    }
  }
  return count;
}

int ProxySession::ReceiveOutgoing() {
  if (serverSocket == 0) return 0;
  std::string data;
  bool wouldBlock = false;
  int count = 0;
  try {
    count = FWSocketManager::GetInstance().Recv(serverSocket, data, wouldBlock);
  } catch (const FWESocketError& e) {
    serverClosed = true;
    LogStream.Log("Receive from server: " + e.GetText(), prefix);
    Close();
    return 0;
  }
  QueueIncoming(data, false);
  if (count > 0) {
    serverActivity = time(nullptr);
  } else if (!wouldBlock) {
    serverClosed = true;
    if (!(Finished() && serverOutput.empty())) {
      LogStream.Log("connection closed by server", prefix);
      Close();
    }
  }
  return count;
}

int ProxySession::SendIncoming() {
  if (clientSocket == 0 || clientOutput.empty()) return 0;
  bool wouldBlock = false;
  try {
    int count = FWSocketManager::GetInstance().Send(clientSocket, clientOutput, wouldBlock);
    clientActivity = time(nullptr);
    return count;
  } catch (const FWESocketError& e) {
    clientClosed = true;
    LogStream.Log("Send to client: " + e.GetText(), prefix);
    Close();
    return 0;
  }
}

int ProxySession::SendOutgoing() {
  if (serverSocket == 0 || serverOutput.empty()) return 0;
  bool wouldBlock = false;
  try {
    int count = FWSocketManager::GetInstance().Send(serverSocket, serverOutput, wouldBlock);
    serverActivity = time(nullptr);
    return count;
  } catch (const FWESocketError& e) {
    serverClosed = true;
    LogStream.Log("Send to server: " + e.GetText(), prefix);
    Close();
    return 0;
  }
}

void ProxySession::CheckFinished() {
  if (Finished() && clientOutput.empty() && serverOutput.empty()) Close();
}

void ProxySession::Close() {
  if (!open) return;
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  if (clientSocket != 0) {
    sockets.CloseSocket(clientSocket);
    clientSocket = 0;
  }
  if (serverSocket != 0) {
    sockets.CloseSocket(serverSocket);
    serverSocket = 0;
  }
  clientOutput.clear();
  serverOutput.clear();
  if (LogStream.GetFlags() & FWLogStream::LogConnections)
    LogStream.Log(FWStringUtils::Printf("connection from %s closed", clientAddress.c_str()),
                  prefix);
  open = false;
}

void ProxySession::GetPeerInfo(int socket, std::string& host, std::string& address) {
  sockaddr_in peer;
  FWSocketManager::GetInstance().AddressOfPeer(peer, socket);
  address = FWSocketManager::AddressToString(peer);
  host.clear();
}

void ProxySession::GetSockInfo(int socket, std::string& host, std::string& address) {
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  sockaddr_in local;
  sockets.AddressOfSocket(local, socket);
  address = FWSocketManager::AddressToString(local);
  host = sockets.GetHostByAddress(local);
}

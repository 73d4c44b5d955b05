#include "ProxySession.h"

#include <sys/select.h>

#include <utility>

#include "FWException.h"
#include "FWLogStream.h"
#include "FWMIMEParser.h"
#include "FWSocket.h"
#include "FWStringUtils.h"
#include "ProxyPort.h"

// An fd_set holds descriptors 0 to FD_SETSIZE - 1: with a size of 1024, 1023 fits and 1024 does
// not. FD_SET on a larger number would write outside the set.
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
  client.closed = false;
  client.socket = sockets.Accept(listenSocket);
  try {
    // Checked inside the try, so that the handler below closes a descriptor that is too large
    // before the exception reaches SessionOpen.
    if (!FitsSelectSet(client.socket))
      FW_THROW(SocketError, "accept", SelectCapacityExceeded(client.socket));
    clientSince = FWMIMEParser::MIMETime();
    client.activity = time(nullptr);
    openedAt = std::chrono::steady_clock::now();
    GetPeerInfo(client.socket, client.host, client.address);
    GetSockInfo(client.socket, localHost, localAddress);
  } catch (...) {
    // A failed opening holds no socket, whatever the failure.
    sockets.CloseSocket(client.socket);
    // SessionOpen calls Close after a failure; the 0 keeps it from closing the same descriptor
    // number a second time.
    client.socket = 0;
    throw;
  }
  if (LogStream.GetFlags() & FWLogStream::LogConnections)
    LogStream.Log(
        FWStringUtils::Printf("connection from %s accepted on %s:%s", client.address.c_str(),
                              localAddress.c_str(), port->GetIncomingPort().c_str()),
        prefix);
}

// A socket error does not leave this method: it is logged, and the caller recognises it by
// server.socket being 0.
void ProxySession::OpenOutgoing(const std::string& serverName, const std::string& serverPort) {
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  server.closed = false;
  try {
    sockaddr_in address;
    sockets.AddressCreate(address, serverName, serverPort, "tcp");
    server.socket = sockets.CreateSocket("tcp");
    sockets.SetBlocking(server.socket, true);
    sockets.Connect(server.socket, address);
    GetPeerInfo(server.socket, server.host, server.address);
  } catch (const FWESocketError& e) {
    LogStream.Log(
        FWStringUtils::Printf("Connect to %s:%s failed: ", serverName.c_str(), serverPort.c_str()) +
            e.GetText(),
        prefix);
    // AddressCreate can fail before there is a socket to close.
    if (server.socket != 0) sockets.CloseSocket(server.socket);
    server.socket = 0;
  }
  server.activity = time(nullptr);
}

int ProxySession::ReceiveIncoming() {
  return Receive(client);
}

int ProxySession::ReceiveOutgoing() {
  return Receive(server);
}

int ProxySession::SendIncoming() {
  return Send(client);
}

int ProxySession::SendOutgoing() {
  return Send(server);
}

int ProxySession::Receive(Side& side) {
  if (side.socket == 0) return 0;
  std::string data;
  bool wouldBlock = false;
  int count = 0;
  try {
    count = FWSocketManager::GetInstance().Recv(side.socket, data, wouldBlock);
  } catch (const FWESocketError& e) {
    side.closed = true;
    LogStream.Log(
        std::string("Receive from ") + side.name + ": " + FWStringUtils::Escape(e.GetText()),
        prefix);
    Close();
    return 0;
  }
  // Client bytes are the outgoing direction's, server bytes the incoming's;
  // handed over, not copied.
  if (&side == &client)
    QueueOutgoing(std::move(data));
  else
    QueueIncoming(std::move(data), false);
  if (count > 0) {
    side.activity = time(nullptr);
  } else if (!wouldBlock) {
    side.closed = true;
    if (!(Finished() && side.output.Empty())) {
      LogStream.Log(std::string("connection closed by ") + side.name, prefix);
      Close();
    }
  }
  return count;
}

int ProxySession::Send(Side& side) {
  if (side.socket == 0 || side.output.Empty()) return 0;
  bool wouldBlock = false;
  try {
    const int count = FWSocketManager::GetInstance().Send(side.socket, side.output, wouldBlock);
    side.activity = time(nullptr);
    return count;
  } catch (const FWESocketError& e) {
    side.closed = true;
    LogStream.Log(std::string("Send to ") + side.name + ": " + FWStringUtils::Escape(e.GetText()),
                  prefix);
    Close();
    return 0;
  }
}

// Only queues; the bytes leave with a later SendIncoming, and those still queued at Close are
// dropped.
void ProxySession::QueueClientOutput(std::string bytes) {
  client.output.Push(std::move(bytes));
}

void ProxySession::QueueClientOutput(const FWOutputQueue::Block& block) {
  client.output.Push(block);
}

void ProxySession::QueueServerOutput(std::string bytes) {
  server.output.Push(std::move(bytes));
}

void ProxySession::CheckFinished() {
  // Close clears both queues, so it has to wait until each of them has been sent.
  if (Finished() && client.output.Empty() && server.output.Empty()) Close();
}

void ProxySession::Close() {
  // Makes a repeated Close harmless, for instance when an error has already closed the session,
  // and keeps the closing line from being logged twice.
  if (!open) return;
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  for (Side* side : {&client, &server}) {
    if (side->socket != 0) {
      sockets.CloseSocket(side->socket);
      side->socket = 0;
    }
  }
  client.output.Clear();
  server.output.Clear();
  if (LogStream.GetFlags() & FWLogStream::LogConnections)
    LogStream.Log(FWStringUtils::Printf("connection from %s closed", client.address.c_str()),
                  prefix);
  open = false;
}

void ProxySession::GetPeerInfo(int socket, std::string& host, std::string& address) {
  sockaddr_in peer;
  FWSocketManager::GetInstance().AddressOfPeer(peer, socket);
  address = FWSocketManager::AddressToString(peer);
  // The client's or server's name is not looked up, so host comes back empty; GetSockInfo does ask
  // for the local one.
  host.clear();
}

void ProxySession::GetSockInfo(int socket, std::string& host, std::string& address) {
  FWSocketManager& sockets = FWSocketManager::GetInstance();
  sockaddr_in local;
  sockets.AddressOfSocket(local, socket);
  address = FWSocketManager::AddressToString(local);
  host = sockets.GetHostByAddress(local);
}

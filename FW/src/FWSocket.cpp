#include "FWSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "FWException.h"
#include "FWOutputQueue.h"
#include "FWStringUtils.h"
#include "FWThread.h"

namespace {

// First scratch size for the re-entrant resolver calls; doubled on ERANGE.
constexpr size_t ResolverBufferSize = 1024;
// A host entry larger than this is not a real one; stop growing there.
constexpr size_t MaxResolverBufferSize = 64 * 1024;
// gethostname's buffer; the name is cut to one byte less.
constexpr size_t HostNameBufferSize = 80;
// resolv.conf is a handful of lines; anything larger is not read.
constexpr int MaxResolvConfSize = 10000;

const char* const InvalidArgument = "invalid argument";

// What a send call's result means: the count sent; 0 with wouldBlock set when
// the socket had no room or a signal came first; any other failure throws.
int SendResult(ssize_t result, bool& wouldBlock) {
  if (result >= 0) return static_cast<int>(result);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
    wouldBlock = true;
    return 0;
  }
  FW_THROW(SocketError, "send", GetErrorMessage(errno));
}

// Runs one re-entrant host lookup, growing its scratch buffer while the
// resolver asks for more room. Returns the entry or null with herr set.
template <typename Lookup>
hostent* ResolveHost(Lookup lookup, hostent& entry, std::vector<char>& buffer, int& herr) {
  buffer.assign(ResolverBufferSize, 0);
  for (;;) {
    hostent* result = nullptr;
    herr = 0;
    int rc = lookup(&entry, buffer.data(), buffer.size(), &result, &herr);
    if (rc == ERANGE && buffer.size() < MaxResolverBufferSize) {
      buffer.assign(buffer.size() * 2, 0);
      continue;
    }
    if (rc == 0 && result != nullptr) return result;
    if (herr == 0) herr = NO_RECOVERY;
    return nullptr;
  }
}

hostent* ResolveName(const std::string& name, hostent& entry, std::vector<char>& buffer,
                     int& herr) {
  return ResolveHost([&name](hostent* e, char* b, size_t n, hostent** r,
                             int* h) { return gethostbyname_r(name.c_str(), e, b, n, r, h); },
                     entry, buffer, herr);
}

// The detail of a database lookup that found nothing: the error number the
// call returned or left in errno, or a plain text when it reported none
// (a text of "Success" would hide that the lookup failed).
std::string LookupFailure(int rc, int savedErrno, const char* notFound) {
  if (rc != 0 && rc != ENOENT) return GetErrorMessage(rc);
  if (savedErrno != 0 && savedErrno != ENOENT) return GetErrorMessage(savedErrno);
  return notFound;
}

// Strict dotted quad, as the string forms of the address operations want.
bool ParseDottedQuad(const std::string& text, sockaddr_in& address) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  return !text.empty() && inet_pton(AF_INET, text.c_str(), &address.sin_addr) == 1;
}

// connect, repeated after EINTR; 0 on success (in progress counts for a
// non-blocking socket), else the error number.
int ConnectRepeating(int socket, const sockaddr_in& address) {
  const sockaddr* peer = reinterpret_cast<const sockaddr*>(&address);
  bool interrupted = false;
  for (;;) {
    if (connect(socket, peer, sizeof address) == 0) return 0;
    const int error = errno;
    if (error == EINTR) {
      interrupted = true;
      continue;
    }
    if (error == EINPROGRESS) return 0;
    if (!interrupted) return error;
    // An interrupted connect goes on in the kernel; the repeated call then
    // reports that it is done or still under way.
    if (error == EISCONN) return 0;
    if (error != EALREADY) return error;
    if ((fcntl(socket, F_GETFL) & O_NONBLOCK) != 0) return 0;
    pollfd wait = {socket, POLLOUT, 0};
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) return errno;
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) return errno;
    if (outcome != 0) return outcome;
    // Done: the next call reports EISCONN.
  }
}

}  // namespace

// Callers may bind the limit to a reference, which needs the definition.
const int FWSocketManager::TransferLimit;

FWSocketManager& FWSocketManager::GetInstance() {
  static FWSocketManager instance;
  return instance;
}

std::string FWSocketManager::SocketError() {
  return GetErrorMessage(errno);
}

int FWSocketManager::CreateSocket(const std::string& protocol) {
  protoent entry;
  protoent* found = nullptr;
  std::vector<char> buffer(ResolverBufferSize);
  int rc;
  errno = 0;
  while ((rc = getprotobyname_r(protocol.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < MaxResolverBufferSize)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || found == nullptr)
    FW_THROW(SocketError, protocol, LookupFailure(rc, errno, "unknown protocol"));

  const int type = protocol == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  int socket = ::socket(AF_INET, type, found->p_proto);
  if (socket < 0) FW_THROW(SocketError, "socket", SocketError());
  return socket;
}

void FWSocketManager::AddressCreate(sockaddr_in& address, const std::string& server,
                                    const std::string& port, const std::string& protocol) {
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;

  if (server.empty()) {
    address.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    // inet_addr's "none" is also 255.255.255.255, which then goes to the
    // resolver as a name.
    in_addr_t quad = inet_addr(server.c_str());
    if (quad != INADDR_NONE) {
      address.sin_addr.s_addr = quad;
    } else {
      hostent entry;
      std::vector<char> buffer;
      int herr = 0;
      hostent* host = ResolveName(server, entry, buffer, herr);
      if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr)
        FW_THROW(SocketError, server, hstrerror(host == nullptr ? herr : NO_DATA));
      std::memcpy(&address.sin_addr, host->h_addr_list[0], sizeof address.sin_addr);
    }
  }

  const int number = FWStringUtils::GetDefaultInstance().Str2Int(port);
  address.sin_port = htons(static_cast<uint16_t>(number & 0xFFFF));
  if (address.sin_port != 0) return;

  servent entry;
  servent* found = nullptr;
  std::vector<char> buffer(ResolverBufferSize);
  int rc;
  errno = 0;
  while ((rc = getservbyname_r(port.c_str(), protocol.c_str(), &entry, buffer.data(), buffer.size(),
                               &found)) == ERANGE &&
         buffer.size() < MaxResolverBufferSize)
    buffer.resize(buffer.size() * 2);
  if (rc != 0 || found == nullptr)
    FW_THROW(SocketError, port, LookupFailure(rc, errno, "unknown service"));
  address.sin_port = static_cast<in_port_t>(found->s_port);
}

void FWSocketManager::Bind(int socket, const sockaddr_in& address) {
  int reuse = 1;
  // A socket that refuses reuse still binds, only less eagerly.
  (void)setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    FW_THROW(SocketError, "bind", SocketError());
}

void FWSocketManager::Listen(int socket, unsigned backlog) {
  if (listen(socket, static_cast<int>(backlog)) != 0)
    FW_THROW(SocketError, "listen", SocketError());
}

int FWSocketManager::Accept(int listenSocket) {
  int socket;
  {
    FWThread::CancelPoint cancellable;
    socket = accept(listenSocket, nullptr, nullptr);
  }
  if (socket < 0) FW_THROW(SocketError, "accept", SocketError());
  return socket;
}

void FWSocketManager::Connect(int socket, const sockaddr_in& address) {
  int error;
  {
    // Connecting may wait for the system's own timeout; a worker being
    // killed is cancelled here.
    FWThread::CancelPoint cancellable;
    error = ConnectRepeating(socket, address);
  }
  if (error != 0) FW_THROW(SocketError, "connect", GetErrorMessage(error));
}

int FWSocketManager::Recv(int socket, std::string& buffer, bool& wouldBlock) {
  wouldBlock = false;
  char area[TransferLimit];
  ssize_t n;
  {
    FWThread::CancelPoint cancellable;
    n = recv(socket, area, sizeof area, 0);
  }
  if (n >= 0) {
    buffer.append(area, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
    wouldBlock = true;
    return 0;
  }
  FW_THROW(SocketError, "receive", SocketError());
}

int FWSocketManager::Send(int socket, std::string& buffer, bool& wouldBlock) {
  if (buffer.empty()) return 0;
  wouldBlock = false;
  const size_t count =
      buffer.size() < static_cast<size_t>(TransferLimit) ? buffer.size() : TransferLimit;
  // Per call, so a peer that went away gives EPIPE here instead of a signal
  // that would end the process. Never blocking: a writable socket may still
  // have less room than one transfer, and waiting for a slow peer would hold
  // every other connection of the select loop.
  ssize_t n;
  {
    FWThread::CancelPoint cancellable;
    n = send(socket, buffer.data(), count, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const int sent = SendResult(n, wouldBlock);
  buffer.erase(0, static_cast<size_t>(sent));
  return sent;
}

int FWSocketManager::Send(int socket, FWOutputQueue& queue, bool& wouldBlock) {
  if (queue.Empty()) return 0;
  wouldBlock = false;
  iovec vectors[SendVectors];
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = queue.Gather(vectors, SendVectors, TransferLimit);
  // The flags as for a single buffer, for the same reasons.
  ssize_t n;
  {
    FWThread::CancelPoint cancellable;
    n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const int sent = SendResult(n, wouldBlock);
  queue.Advance(static_cast<size_t>(sent));
  return sent;
}

void FWSocketManager::SetBlocking(int socket, bool blocking) {
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  (void)fcntl(socket, F_SETFL, flags);
}

void FWSocketManager::CloseSocket(int socket) {
  (void)close(socket);
}

void FWSocketManager::AddressOfPeer(sockaddr_in& address, int socket) {
  std::memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    FW_THROW(SocketError, "getpeername", SocketError());
}

void FWSocketManager::AddressOfSocket(sockaddr_in& address, int socket) {
  std::memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    FW_THROW(SocketError, "getsockname", SocketError());
}

std::string FWSocketManager::GetHostByAddress(const sockaddr_in& address) {
  const in_addr raw = address.sin_addr;
  hostent entry;
  std::vector<char> buffer;
  int herr = 0;
  hostent* host = ResolveHost(
      [&raw](hostent* e, char* b, size_t n, hostent** r, int* h) {
        return gethostbyaddr_r(&raw, sizeof raw, AF_INET, e, b, n, r, h);
      },
      entry, buffer, herr);
  if (host == nullptr || host->h_name == nullptr)
    FW_THROW(SocketError, AddressToString(address), hstrerror(host == nullptr ? herr : NO_DATA));
  return host->h_name;
}

std::string FWSocketManager::GetHostByAddress(const std::string& address) {
  sockaddr_in parsed;
  if (!ParseDottedQuad(address, parsed)) FW_THROW(SocketError, address, InvalidArgument);
  return GetHostByAddress(parsed);
}

std::string FWSocketManager::GetHostByName(const std::string& name) {
  hostent entry;
  std::vector<char> buffer;
  int herr = 0;
  hostent* host = ResolveName(name, entry, buffer, herr);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr)
    FW_THROW(SocketError, name, hstrerror(host == nullptr ? herr : NO_DATA));
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  std::memcpy(&address.sin_addr, host->h_addr_list[0], sizeof address.sin_addr);
  return AddressToString(address);
}

std::string FWSocketManager::GetHostName() {
  char name[HostNameBufferSize];
  if (gethostname(name, sizeof name) != 0) return "localhost";
  name[sizeof name - 1] = '\0';
  return name;
}

std::string FWSocketManager::GetIPAddresses() {
  hostent entry;
  std::vector<char> buffer;
  int herr = 0;
  hostent* host = ResolveName("localhost", entry, buffer, herr);
  if (host == nullptr || host->h_addrtype != AF_INET) return std::string();
  std::string result;
  for (char** item = host->h_addr_list; *item != nullptr; ++item) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    std::memcpy(&address.sin_addr, *item, sizeof address.sin_addr);
    if (!result.empty()) result += ' ';
    result += AddressToString(address);
  }
  return result;
}

std::string FWSocketManager::GetDNSServers() {
  std::string text;
  try {
    FWStringUtils::LoadFromFile(text, "/etc/resolv.conf", MaxResolvConfSize);
  } catch (const FWException&) {
    return std::string();
  }
  std::vector<std::string> lines;
  FWStringUtils::Str2Lines(text, lines);
  std::string result;
  for (const std::string& line : lines) {
    const std::string lower = FWStringUtils::GetDefaultInstance().Lower(line);
    // %s never writes more than the line holds.
    std::vector<char> server(lower.size() + 1);
    if (FWStringUtils::Scanf(lower, "nameserver %s", server.data()) != 1) continue;
    if (!result.empty()) result += ' ';
    result += server.data();
  }
  return result;
}

bool FWSocketManager::IsAddressInUse(const std::string& server, const std::string& port) {
  int socket = 0;
  bool inUse = false;
  try {
    socket = CreateSocket("tcp");
    SetBlocking(socket, true);
    sockaddr_in address;
    AddressCreate(address, server, port, "tcp");
    Bind(socket, address);
  } catch (const FWException&) {
    inUse = true;
  }
  if (socket > 0) CloseSocket(socket);
  return inUse;
}

bool FWSocketManager::IsAddressLocal(const sockaddr_in& address) {
  const uint32_t host = ntohl(address.sin_addr.s_addr);
  return (host & 0xFF000000u) == 0x0A000000u ||  // 10.0.0.0/8
         (host & 0xFFF00000u) == 0xAC100000u ||  // 172.16.0.0/12
         (host & 0xFFFF0000u) == 0xC0A80000u;    // 192.168.0.0/16
}

bool FWSocketManager::IsAddressLocal(const std::string& address) {
  sockaddr_in parsed;
  if (!ParseDottedQuad(address, parsed)) FW_THROW(SocketError, address, InvalidArgument);
  return IsAddressLocal(parsed);
}

std::string FWSocketManager::AddressToString(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) return std::string();
  return text;
}

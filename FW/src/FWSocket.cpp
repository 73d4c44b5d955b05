#include "FWSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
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

// What a receive or send call's result means: the count moved; 0 with
// wouldBlock set when the socket had nothing or no room, or a signal came
// first; any other failure throws, named by operation.
int TransferResult(ssize_t result, const char* operation, bool& wouldBlock) {
  if (result >= 0) return static_cast<int>(result);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
    wouldBlock = true;
    return 0;
  }
  FW_THROW(SocketError, operation, GetErrorMessage(errno));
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

// The system's resolver: the first IPv4 address of the name.
bool SystemHostResolver(const std::string& name, in_addr& address, std::string& error) {
  hostent entry;
  std::vector<char> buffer;
  int herr = 0;
  hostent* host = ResolveName(name, entry, buffer, herr);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
    error = hstrerror(host == nullptr ? herr : NO_DATA);
    return false;
  }
  std::memcpy(&address, host->h_addr_list[0], sizeof address);
  return true;
}

std::atomic<FWSocketManager::HostResolver> hostResolver{SystemHostResolver};
std::atomic<unsigned long> lookupDeadline{FWSocketManager::LookupDeadlineMilliseconds};

// One name lookup, shared by the thread that asked for it and the helper
// thread that runs it: whichever of the two lets go last frees it, so the
// asking thread may give up (killed, or past the deadline) while the
// resolver is still at work.
class HostLookup {
 public:
  explicit HostLookup(const std::string& name) : name(name) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
    pthread_mutex_init(&mutex, nullptr);
  }
  ~HostLookup() {
    pthread_cond_destroy(&condition);
    pthread_mutex_destroy(&mutex);
  }
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // On the helper thread.
  void Run(FWSocketManager::HostResolver resolver) {
    in_addr found{};
    std::string failure;
    const bool ok = resolver(name, found, failure);
    pthread_mutex_lock(&mutex);
    done = true;
    resolved = ok;
    address = found;
    error = failure;
    pthread_cond_signal(&condition);
    pthread_mutex_unlock(&mutex);
  }

  // Waits until the lookup is done or the deadline has passed, inside a
  // cancellation point, so that a worker being killed ends here. False with
  // error set when the name did not resolve in time.
  bool Wait(unsigned long deadlineMs, in_addr& result, std::string& failure) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(deadlineMs / 1000);
    deadline.tv_nsec += static_cast<long>(deadlineMs % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000;
    }
    // Unlocks also when a cancelled wait unwinds, which returns with the
    // mutex held.
    struct Hold {
      pthread_mutex_t& mutex;
      explicit Hold(pthread_mutex_t& mutex) : mutex(mutex) { pthread_mutex_lock(&mutex); }
      ~Hold() { pthread_mutex_unlock(&mutex); }
    } hold(mutex);
    {
      FWThread::CancelPoint cancellable;
      while (!done && pthread_cond_timedwait(&condition, &mutex, &deadline) != ETIMEDOUT) {
      }
    }
    if (!done) {
      failure = "host name lookup timed out";
      return false;
    }
    result = address;
    failure = error;
    return resolved;
  }

 private:
  const std::string name;
  pthread_cond_t condition;
  pthread_mutex_t mutex;
  // Guarded by mutex.
  bool done = false;
  bool resolved = false;
  in_addr address{};
  std::string error;
};

// Resolves the name on a helper thread and waits for it as HostLookup says.
bool LookUpHost(const std::string& name, in_addr& address, std::string& error) {
  const FWSocketManager::HostResolver resolver = hostResolver.load();
  auto lookup = std::make_shared<HostLookup>(name);
  try {
    std::thread([lookup, resolver] { lookup->Run(resolver); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: resolved here, then, and waited for.
    return resolver(name, address, error);
  }
  return lookup->Wait(lookupDeadline.load(), address, error);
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

void FWSocketManager::SetHostResolver(HostResolver resolver, unsigned long deadlineMs) {
  hostResolver = resolver != nullptr ? resolver : SystemHostResolver;
  lookupDeadline = deadlineMs;
}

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
      std::string error;
      if (!LookUpHost(server, address.sin_addr, error)) FW_THROW(SocketError, server, error);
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
  const int received = TransferResult(n, "receive", wouldBlock);
  buffer.append(area, static_cast<size_t>(received));
  return received;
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
  const int sent = TransferResult(n, "send", wouldBlock);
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
  const int sent = TransferResult(n, "send", wouldBlock);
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

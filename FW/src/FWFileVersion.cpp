#include "FWFileVersion.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

#include "FWException.h"
#include "FWSocket.h"
#include "FWStringUtils.h"
#include "FWThread.h"

namespace {

// A request the socket cannot take at once is offered again after this long.
const unsigned long RequestRetryMilliseconds = 10;

// The running executable, whatever name it was started under.
const char* const ExecutablePath = "/proc/self/exe";

// Installing (copying or unpacking) the executable sets its status-change
// time, while its modification time may be kept from the build.
long ExecutableInstallTime() {
  struct stat info;
  if (stat(ExecutablePath, &info) != 0) return 0;
  return static_cast<long>(info.st_ctime);
}

constexpr long SecondsPerDay = 86400;

// Closes the update connection however the exchange ends, a worker being
// cancelled included.
class UpdateSocket {
 public:
  UpdateSocket() = default;
  ~UpdateSocket() {
    if (fd > 0) FWSocketManager::GetInstance().CloseSocket(fd);
  }
  UpdateSocket(const UpdateSocket&) = delete;
  UpdateSocket& operator=(const UpdateSocket&) = delete;

  int fd = 0;
};

}  // namespace

FWFileVersion::FWFileVersion() {
  try {
    FWStringUtils::LoadFromFile(OSVersion, "/proc/version", MaxOSVersionSize);
  } catch (const FWException&) {
    OSVersion.clear();
  }

  std::string meminfo;
  try {
    FWStringUtils::LoadFromFile(meminfo, "/proc/meminfo", MaxMeminfoSize);
  } catch (const FWException&) {
    meminfo.clear();
  }
  PhysicalMemory = PhysicalMemoryFromMeminfo(meminfo);

  InstallTime = ExecutableInstallTime();
  StartTime = static_cast<long>(time(nullptr));
}

int32_t FWFileVersion::PhysicalMemoryFromMeminfo(const std::string& meminfo) {
  std::vector<std::string> lines;
  FWStringUtils::Str2Lines(meminfo, lines);
  for (const std::string& line : lines) {
    // Wide enough for any memory size, so the scan cannot overflow.
    long long kB = 0;
    if (FWStringUtils::Scanf(line, "MemTotal: %lld", &kB) != 1 || kB < 0) continue;
    const long long mB = kB / 1024 + 1;
    return mB > INT32_MAX ? INT32_MAX : static_cast<int32_t>(mB);
  }
  return DefaultPhysicalMemory;
}

std::string FWFileVersion::FixText(const std::string& text) const {
  // Order matters: a value holding a later placeholder is expanded by the
  // later step.
  const std::pair<const char*, const std::string*> steps[] = {
      {"[DownloadURL]", &DownloadURL},
      {"[FileName]", &FileName},
      {"[FileVersion]", &FileVersion},
      {"[FullName]", &FullName},
      {"[FullVersion]", &FullVersion},
      {"[HomePageURL]", &HomePageURL},
      {"[LegalCopyright]", &LegalCopyright},
      {"[OrderURL]", &OrderURL},
      {"[Price]", &Price},
      {"[UpdateURL]", &UpdateURL},
      {"[ProductName]", &ProductName},
      {"[ProductVersion]", &ProductVersion},
      {"[SupportURL]", &SupportURL},
      {"[HomepageURL]", &HomePageURL},
      {"[OriginalFileName]", &FileName},
      {"[Product]", &FileName},
      {"[Version]", &FullVersion},
  };
  std::string result = text;
  for (const auto& step : steps) FWStringUtils::ReplaceAll(result, step.first, *step.second);
  return result;
}

bool FWFileVersion::CheckForUpdates(const std::string& query, const std::string& proxy) {
  return CheckForUpdates(query, proxy, UpdateIdleWaits, UpdateIdleWaitMs);
}

bool FWFileVersion::CheckForUpdates(const std::string& query, const std::string& proxy,
                                    int idleWaits, unsigned long idleWaitMs) {
  UpdateResult.clear();

  std::string scheme;
  std::string rest = UpdateURL;
  const size_t separator = UpdateURL.find("://");
  if (separator != std::string::npos) {
    scheme = UpdateURL.substr(0, separator);
    rest = UpdateURL.substr(separator + 3);
  }
  const size_t slash = rest.find('/');
  std::string hostPart = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  if (scheme.empty() || hostPart.empty() || path.empty()) FW_THROW(Internal);

  // Through a proxy the request line carries the absolute URL.
  if (!proxy.empty()) {
    hostPart = proxy;
    path = UpdateURL;
  }
  const size_t colon = hostPart.find(':');
  const std::string host = hostPart.substr(0, colon);
  // Without a port the scheme, as a service name, gives the standard one.
  const std::string service = colon == std::string::npos ? scheme : hostPart.substr(colon + 1);

  const FWStringUtils& utils = FWStringUtils::GetDefaultInstance();
  const long now = static_cast<long>(time(nullptr));
  const long daysInstalled = (now - InstallTime) / SecondsPerDay;
  const long daysRunning =
      FWStringUtils::LocalDayNumber(now) - FWStringUtils::LocalDayNumber(StartTime);
  std::string request = "GET " + path + "?version=" + FileVersion +
                        "&daysinstalled=" + utils.Int642Str(daysInstalled) +
                        "&daysrunning=" + utils.Int642Str(daysRunning) +
                        "&application=" + FWStringUtils::HTTPEscape(FileName, false) +
                        "&os=" + FWStringUtils::HTTPEscape(OSVersion, false) + query +
                        " HTTP/1.0\n\n";

  std::string error;
  bool newer = false;
  UpdateSocket connection;
  try {
    FWSocketManager& sockets = FWSocketManager::GetInstance();
    connection.fd = sockets.CreateSocket("tcp");
    sockets.SetBlocking(connection.fd, true);
    sockaddr_in address;
    sockets.AddressCreate(address, host, service, "tcp");
    sockets.Connect(connection.fd, address);
    bool wouldBlock = false;
    // Until all is sent: an interrupted or full send moves nothing and is
    // repeated after a moment.
    while (!request.empty()) {
      sockets.Send(connection.fd, request, wouldBlock);
      if (wouldBlock) FWThread::Sleep(RequestRetryMilliseconds);
    }

    sockets.SetBlocking(connection.fd, false);
    std::string response;
    bool oversized = false;
    for (int idle = 0; idle < idleWaits;) {
      if (sockets.Recv(connection.fd, response, wouldBlock) > 0) {
        if (response.size() <= MaxUpdateResponseSize) continue;
        oversized = true;
        break;
      }
      if (!wouldBlock) break;  // the service closed the connection
      FWThread::Sleep(idleWaitMs);
      ++idle;
    }

    const size_t blank = oversized ? std::string::npos : response.find("\r\n\r\n");
    const std::string body =
        blank == std::string::npos ? std::string() : response.substr(blank + 4);
    const size_t versionEnd = body.find(':');
    if (blank == std::string::npos || versionEnd == std::string::npos) {
      error = "request failed";
    } else {
      UpdateResult = body.substr(versionEnd + 1);
      newer = body.compare(0, versionEnd, FileVersion) > 0;
    }
  } catch (const FWException& e) {
    error = e.GetText();
  }
  if (!error.empty()) FW_THROW(OperationFailed, "check for updates", error);
  return newer;
}

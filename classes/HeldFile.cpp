#include "HeldFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Lets the process use descriptors from FirstDescriptor up when its soft
// limit stops below them; the hard limit is as far as it may go.
bool RaiseLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t wanted = HeldFiles::WantedDescriptorLimit;
  if (limit.rlim_cur >= wanted) return false;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  return limit.rlim_cur > static_cast<rlim_t>(HeldFiles::FirstDescriptor) &&
         setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace

HeldFile::~HeldFile() {
  close(descriptor);
}

std::shared_ptr<HeldFile> HeldFiles::Hold(int fd, FileId id, int& error) {
  if (std::shared_ptr<HeldFile> held = Find(id)) return held;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, FirstDescriptor);
  if (high < 0 && errno == EINVAL && RaiseLimit())
    high = fcntl(fd, F_DUPFD_CLOEXEC, FirstDescriptor);
  if (high < 0) {
    error = errno;
    return nullptr;
  }
  auto held = std::make_shared<HeldFile>(high, id);
  // Entries of files no longer held go as new ones come.
  for (auto it = files.begin(); it != files.end();)
    it = it->second.expired() ? files.erase(it) : ++it;
  files[id] = held;
  return held;
}

std::shared_ptr<HeldFile> HeldFiles::Find(FileId id) const {
  auto found = files.find(id);
  return found == files.end() ? nullptr : found->second.lock();
}

size_t HeldFiles::Count() const {
  size_t n = 0;
  for (const auto& entry : files) n += entry.second.expired() ? 0 : 1;
  return n;
}

#include "TailPass.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace {

TailPass::FileStatus StatusOf(int result, const struct stat& buffer) {
  TailPass::FileStatus status;
  if (result != 0) {
    status.error = errno;
    return status;
  }
  status.size = static_cast<int64_t>(buffer.st_size);
  status.regular = S_ISREG(buffer.st_mode);
  status.id = FileId{buffer.st_dev, buffer.st_ino};
  return status;
}

}  // namespace

TailPass::FileStatus TailPass::Lookup(const std::string& path) {
  struct stat buffer;
  const int result = stat(path.c_str(), &buffer);
  return StatusOf(result, buffer);
}

TailPass::FileStatus TailPass::Lookup(const HeldFile& file) {
  struct stat buffer;
  const int result = fstat(file.Descriptor(), &buffer);
  return StatusOf(result, buffer);
}

void TailPass::Begin() {
  statuses.clear();
  heldStatuses.clear();
  reads.clear();
  lookups = 0;
  forgottenReads = 0;
  active = true;
}

void TailPass::End() {
  // The counts of the pass stay readable; the frames are let go at once.
  forgottenReads += reads.size();
  statuses.clear();
  heldStatuses.clear();
  reads.clear();
  active = false;
}

const TailPass::FileStatus& TailPass::Status(const std::string& path) {
  auto found = statuses.find(path);
  if (found != statuses.end()) return found->second;
  ++lookups;
  // A failed lookup is kept too. The reference holds until Begin or End, as adding to a map moves
  // no entry.
  return statuses.emplace(path, Lookup(path)).first->second;
}

const TailPass::FileStatus& TailPass::Status(const HeldFile& file) {
  auto found = heldStatuses.find(file.Id());
  if (found != heldStatuses.end()) return found->second;
  return heldStatuses.emplace(file.Id(), Lookup(file)).first->second;
}

const TailPass::Read* TailPass::Find(const std::string& path, const std::string& realPath,
                                     FileId id, const Range& range) const {
  auto found = reads.find(KeyOf(path, realPath, id, range));
  return found == reads.end() ? nullptr : &found->second;
}

void TailPass::Store(const std::string& path, const std::string& realPath, FileId id,
                     const Range& range, Read read) {
  reads[KeyOf(path, realPath, id, range)] = std::move(read);
}

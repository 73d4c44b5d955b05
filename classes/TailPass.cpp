/*
 * Keeps two maps for a pass: Status fills its own on a miss, while a null from Find leaves it to
 * the caller to build the read and Store it under the same path, real path and range.
 */
#include "TailPass.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

TailPass::FileStatus TailPass::Lookup(const std::string& path) {
  FileStatus status;
  struct stat buffer;
  // On failure only error is set: size stays 0 and regular stays true, so error must be looked at
  // first.
  if (stat(path.c_str(), &buffer) != 0) {
    status.error = errno;
    return status;
  }
  status.size = static_cast<int64_t>(buffer.st_size);
  status.regular = S_ISREG(buffer.st_mode);
  return status;
}

void TailPass::Begin() {
  statuses.clear();
  reads.clear();
  lookups = 0;
  forgottenReads = 0;
  active = true;
}

void TailPass::End() {
  // The counts of the pass stay readable; the frames are let go at once.
  forgottenReads += reads.size();
  statuses.clear();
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

const TailPass::Read* TailPass::Find(const std::string& path, const std::string& realPath,
                                     const Range& range) const {
  auto found = reads.find(KeyOf(path, realPath, range));
  return found == reads.end() ? nullptr : &found->second;
}

void TailPass::Store(const std::string& path, const std::string& realPath, const Range& range,
                     Read read) {
  reads[KeyOf(path, realPath, range)] = std::move(read);
}

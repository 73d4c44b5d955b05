// The log files the tail keeps open between checks, so that what a writer
// appends to a file after its name has gone to another file is still read.
// A file is known by its device and inode; the sessions that follow one
// file share one descriptor, which is closed when the last of them lets go.
//
// Held descriptors take numbers from FD_SETSIZE up, never one that select()
// could watch, so however many files are held the sockets keep every number
// below it (the session pool is sized to those alone).
#ifndef CLASSES_HELDFILE_H
#define CLASSES_HELDFILE_H

#include <sys/select.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <tuple>

// A file as the system knows it, whatever its name.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
  bool operator<(const FileId& o) const {
    return std::tie(device, inode) < std::tie(o.device, o.inode);
  }
};

// One open log file; closes its descriptor when destroyed.
class HeldFile {
 public:
  HeldFile(int descriptor, FileId id) : descriptor(descriptor), id(id) {}
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  int Descriptor() const { return descriptor; }
  const FileId& Id() const { return id; }

 private:
  int descriptor;
  FileId id;
};

// The files held for the sessions of one port. Holds them weakly: a file
// lives as long as a session holds it.
class HeldFiles {
 public:
  // The lowest number a held descriptor takes.
  static constexpr int FirstDescriptor = FD_SETSIZE;
  // The descriptor limit the process asks for when its own leaves no room
  // above FirstDescriptor: every session of the pool (at most 510) can hold
  // a file of its own, with room to spare.
  static constexpr int WantedDescriptorLimit = 2 * FD_SETSIZE;

  // The held file of fd's identity: the one already held, or a copy of fd
  // above FirstDescriptor. fd stays the caller's. Null when no descriptor
  // above FirstDescriptor can be had; error then tells why.
  std::shared_ptr<HeldFile> Hold(int fd, FileId id, int& error);
  // The file of that identity if some session holds it, else null.
  std::shared_ptr<HeldFile> Find(FileId id) const;
  // Files held now.
  size_t Count() const;

 private:
  std::map<FileId, std::weak_ptr<HeldFile>> files;
};

#endif  // CLASSES_HELDFILE_H

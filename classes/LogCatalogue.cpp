#include "LogCatalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>

#include "FWException.h"
#include "FWFile.h"
#include "FWLogStream.h"
#include "FWStringUtils.h"
#include "SessionManager.h"

namespace {

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The path with every symbolic link resolved; empty, with errno set, when
// it cannot be resolved.
std::string RealPath(const std::string& path) {
  struct Freer {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Freer> resolved(realpath(path.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

// One walk: what it found so far, the directories it has read, and why it
// stopped if it did.
class LogCatalogue::Walk {
 public:
  Walk(const std::string& root, const std::string& pattern, const std::string& prefix)
      : root(root), shownRoot(FWStringUtils::Escape(root)), pattern(pattern), prefix(prefix) {}

  std::vector<Entry> Run() {
    struct stat status;
    const bool known = stat(root.c_str(), &status) == 0;
    Directory(root, std::string(), std::string(), 0, known ? IdOf(status) : Id(0, 0));
    if (failures > MaxFailureLines)
      Log(FWStringUtils::Printf("catalogue of %s: %zu more entries could not be looked at",
                                shownRoot.c_str(), failures - MaxFailureLines));
    return std::move(found);
  }

 private:
  typedef std::pair<dev_t, ino_t> Id;
  static Id IdOf(const struct stat& status) { return Id(status.st_dev, status.st_ino); }

  // A directory the walk has begun to read; the entries found below it are
  // found[begin, end) once it is done, named from relative on.
  struct Node {
    std::string relative;
    size_t begin = 0;
    size_t end = 0;
    bool done = false;
  };

  struct Subdirectory {
    std::string name;
    Id id;
    bool link;
  };

  void Log(const std::string& text) const { LogStream.Log(text, prefix); }

  void Failure(const std::string& text) {
    if (++failures <= MaxFailureLines) Log(text);
  }

  // Whether the walk has to end before the next entry; logs why, once.
  bool Stopping() {
    if (stopped) return true;
    if (loop_terminated != 0) {
      Log(FWStringUtils::Printf("catalogue of %s interrupted by signal %d", shownRoot.c_str(),
                                static_cast<int>(loop_terminated)));
      stopped = true;
    } else if (examined >= MaxEntries) {
      Log(FWStringUtils::Printf(
          "catalogue of %s stopped after %zu directory entries; listing what was found",
          shownRoot.c_str(), MaxEntries));
      stopped = true;
    }
    return stopped;
  }

  // Lists the directory's files, then walks its subdirectories in byte
  // order, so that the files nearest the root are found first.
  void Directory(const std::string& path, const std::string& relative, std::string real, int depth,
                 Id id) {
    Node& node = nodes[id];
    node.relative = relative;
    node.begin = found.size();
    FWDirectory listing;
    try {
      listing.Open(path);
    } catch (const FWException& e) {
      Failure(FWStringUtils::Printf("can't open directory: %s (%s)",
                                    FWStringUtils::Escape(path).c_str(),
                                    FWStringUtils::Escape(e.GetText()).c_str()));
      Finish(id);
      return;
    }
    // Unresolvable, the path stands for itself: a read then finds the file
    // is not the one listed and refuses it.
    if (real.empty()) real = RealPath(path);
    if (real.empty()) real = path;
    std::vector<Subdirectory> below;
    unsigned char type;
    for (std::string name = listing.NextName(type); !name.empty(); name = listing.NextName(type)) {
      if (name == "." || name == "..") continue;
      if (Stopping()) break;
      ++examined;
      const bool matches = FWStringUtils::Match(pattern, name);
      // What the listing says is a plain file needs no lookup of its own.
      if (type == DT_REG) {
        if (matches) found.push_back({relative + name, Join(real, name)});
        continue;
      }
      if (!matches && type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
      const std::string entry = FWFileName::SlashForce(path) + name;
      struct stat status;
      const bool known =
          fstatat(listing.Descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
      const bool link = known && S_ISLNK(status.st_mode);
      if (!known || (link && fstatat(listing.Descriptor(), name.c_str(), &status, 0) != 0)) {
        Failure(FWStringUtils::Printf("can't stat file: %s (%s)",
                                      FWStringUtils::Escape(entry).c_str(),
                                      GetErrorMessage(errno).c_str()));
        continue;
      }
      if (S_ISDIR(status.st_mode)) {
        below.push_back({name, IdOf(status), link});
        continue;
      }
      if (!matches) continue;
      const std::string resolved = link ? RealPath(entry) : Join(real, name);
      if (resolved.empty()) {
        Failure(FWStringUtils::Printf("can't stat file: %s (%s)",
                                      FWStringUtils::Escape(entry).c_str(),
                                      GetErrorMessage(errno).c_str()));
        continue;
      }
      found.push_back({relative + name, resolved});
    }
    listing.Close();

    std::sort(below.begin(), below.end(),
              [](const Subdirectory& a, const Subdirectory& b) { return a.name < b.name; });
    for (const Subdirectory& sub : below) {
      if (Stopping()) break;
      const std::string subRelative = relative + sub.name + "/";
      auto seen = nodes.find(sub.id);
      if (seen != nodes.end()) {
        // A directory the walk is inside would loop; one it has read already
        // is listed again under this name without being read again.
        if (seen->second.done) Repeat(seen->second, subRelative);
        continue;
      }
      if (depth + 1 > MaxDepth) {
        if (!depthLogged)
          Log(FWStringUtils::Printf("catalogue of %s not walked deeper than %d directory levels",
                                    shownRoot.c_str(), MaxDepth));
        depthLogged = true;
        continue;
      }
      const std::string subPath = FWFileName::SlashForce(path) + sub.name;
      Directory(subPath, subRelative, sub.link ? std::string() : Join(real, sub.name), depth + 1,
                sub.id);
    }
    Finish(id);
  }

  void Finish(Id id) {
    Node& node = nodes[id];
    node.end = found.size();
    node.done = true;
  }

  // The entries found below a directory read before, named as below another
  // of its names; each counts as an entry looked at.
  void Repeat(const Node& node, const std::string& relative) {
    const size_t begin = node.begin, end = node.end, cut = node.relative.size();
    for (size_t i = begin; i < end; ++i) {
      if (Stopping()) return;
      ++examined;
      Entry copy{relative + found[i].name.substr(cut), found[i].realPath};
      found.push_back(std::move(copy));
    }
  }

  const std::string root;
  // Names from the tree reach the log escaped.
  const std::string shownRoot;
  const std::string pattern;
  const std::string prefix;
  std::vector<Entry> found;
  std::map<Id, Node> nodes;
  size_t examined = 0;
  size_t failures = 0;
  bool stopped = false;
  bool depthLogged = false;
};

LogCatalogue LogCatalogue::Collect(const std::string& root, const std::string& pattern,
                                   const std::string& prefix) {
  LogCatalogue catalogue;
  catalogue.entries = Walk(root, pattern, prefix).Run();
  std::sort(catalogue.entries.begin(), catalogue.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return catalogue;
}

const LogCatalogue::Entry* LogCatalogue::Find(const std::string& name) const {
  auto at = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const Entry& e, const std::string& n) { return e.name < n; });
  return at != entries.end() && at->name == name ? &*at : nullptr;
}

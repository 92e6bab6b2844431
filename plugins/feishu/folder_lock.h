#pragma once
// The state folder's lock: the folder itself and its lock file, held so that a second velk-feishu
// does not run on the same state.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace feishu {

// LockLost is the cause of LockWatch::check's error.
const base::Error& LockLost();

// A lock held by the lock file alone keeps a second process out only while that file keeps its
// name: removed or replaced, the next process makes and locks a file of its own. LockWatch tells
// whether the file named `lock` is still the one held.
class LockWatch {
 public:
  LockWatch() = default;  // the folder itself is locked: nothing to watch
  LockWatch(std::string path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {}
  // weak tells whether only the lock file is locked.
  bool weak() const { return !path_.empty(); }
  // check fails, with LockLost() as the cause, once the path names another file or none (or cannot
  // be looked at: then nobody can tell).
  base::Error check() const;

 private:
  std::string path_;
  dev_t dev_{};
  ino_t ino_{};
};

// Unlock releases the folder's locks, once: when called, or else when it goes.
class Unlock {
 public:
  Unlock() = default;
  Unlock(int folder, int file, LockWatch watch = {}) : folder_(folder), file_(file), watch_(std::move(watch)) {}
  Unlock(Unlock&& o) noexcept
      : folder_(std::exchange(o.folder_, -1)), file_(std::exchange(o.file_, -1)), watch_(std::move(o.watch_)) {}
  Unlock& operator=(Unlock&& o) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { (*this)(); }
  void operator()();
  const LockWatch& watch() const { return watch_; }

 private:
  int folder_ = -1, file_ = -1;
  LockWatch watch_;
};

// How the folder itself is locked: flock(2) unless a test plays a file system that refuses it.
using FolderFlock = std::function<int(int fd, int op)>;

// lockFolder takes the lock file of the folder dir, and the folder itself, without waiting, for as
// long as the Unlock lives. It fails while another process, or another lock of this one, holds
// either. The folder's own lock is what keeps a second process out once the lock file has been
// removed: the folder cannot go while it holds the state. Where the folder cannot be locked (network file
// systems lock only what is open for writing), the lock file alone holds, with a Warn, and the
// Unlock's watch tells when that file is no longer the one named `lock`.
base::Result<Unlock> lockFolder(const std::string& dir, const base::Logger& log, const FolderFlock& flock = {});

// lockFile locks the first byte of an open file exclusively, failing at once when it is taken. The
// lock belongs to the open file, not to the process, so a second open of the same file in this
// process conflicts too, and it conflicts with every other byte-range lock of that byte.
base::Error lockFile(int fd);

}  // namespace feishu

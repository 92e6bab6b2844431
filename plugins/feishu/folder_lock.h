#pragma once
// The state folder's lock: the folder itself and its lock file, held so that a second velk-feishu
// does not run on the same state.
#include <string>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace feishu {

// Unlock releases the folder's locks, once: when called, or else when it goes.
class Unlock {
 public:
  Unlock() = default;
  Unlock(int folder, int file) : folder_(folder), file_(file) {}
  Unlock(Unlock&& o) noexcept : folder_(std::exchange(o.folder_, -1)), file_(std::exchange(o.file_, -1)) {}
  Unlock& operator=(Unlock&& o) noexcept;
  Unlock(const Unlock&) = delete;
  Unlock& operator=(const Unlock&) = delete;
  ~Unlock() { (*this)(); }
  void operator()();

 private:
  int folder_ = -1, file_ = -1;
};

// lockFolder takes the lock file of the folder dir, and the folder itself, without waiting, for as
// long as the Unlock lives. It fails while another process, or another lock of this one, holds
// either. The folder's own lock is what keeps a second process out once the lock file has been
// removed: the folder cannot go while it holds the state. Where the folder cannot be locked (network file
// systems lock only what is open for writing), the lock file alone holds, with a Warn.
base::Result<Unlock> lockFolder(const std::string& dir, const base::Logger& log);

// lockFile locks the first byte of an open file exclusively, failing at once when it is taken. The
// lock belongs to the open file, not to the process, so a second open of the same file in this
// process conflicts too, and it conflicts with every other byte-range lock of that byte.
base::Error lockFile(int fd);

}  // namespace feishu

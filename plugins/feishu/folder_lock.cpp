#include "plugins/feishu/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/file.h"
#include "plugins/feishu/errors.h"

namespace feishu {

using base::Error;

const Error& LockLost() {
  static const Error e = Error::New("removed or replaced, and the folder itself is not locked");
  return e;
}

Error LockWatch::check() const {
  if (!weak()) return {};
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) {
    const int e = errno;
    if (e == ENOENT) return Error::Wrapf(LockLost(), "{}: {}", path_, LockLost());
    return Error::Wrapf(LockLost(), "{}: {} ({})", path_, LockLost(), base::SysErrorText(e));
  }
  if (named.st_dev == dev_ && named.st_ino == ino_) return {};
  return Error::Wrapf(LockLost(), "{}: {}", path_, LockLost());
}

Unlock& Unlock::operator=(Unlock&& o) noexcept {
  if (this != &o) {
    (*this)();
    folder_ = std::exchange(o.folder_, -1);
    file_ = std::exchange(o.file_, -1);
    watch_ = std::move(o.watch_);
  }
  return *this;
}

void Unlock::operator()() {
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

namespace {

// A lock that open() gave, or why not: `err` set and `locked` telling whether the lock refused.
struct Opened {
  int fd = -1;
  Error err;
  bool locked = false;
};

// openLocked opens path and locks it with `lock`. A lock taken on a file that was removed or
// replaced between the open and the lock is one nobody else would find: it is taken again on what
// the path names now.
Opened openLocked(const std::string& path, int flags, const std::function<Error(int)>& lock) {
  for (int tries = 1;; ++tries) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return {-1, base::SysError("open", path, errno), false};
    if (auto err = lock(fd)) {
      ::close(fd);
      return {-1, err, true};
    }
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return {fd, {}, false};
    ::close(fd);
    // Someone keeps replacing it: whatever they do, we do not run beside it.
    if (tries == 5) return {-1, Error::Format("{} keeps being replaced", path), true};
  }
}

}  // namespace

base::Result<Unlock> lockFolder(const std::string& dir, const base::Logger& log, const FolderFlock& flock) {
  auto held = [](const Opened& o) {
    return o.locked ? Error::Wrapf(o.err, "another velk-feishu holds this state directory? {}", o.err) : o.err;
  };
  bool fsRefused = false;  // the file system's refusal, not another holder's
  Opened folder = openLocked(dir, O_RDONLY | O_DIRECTORY, [&](int fd) {
    if ((flock ? flock(fd, LOCK_EX | LOCK_NB) : ::flock(fd, LOCK_EX | LOCK_NB)) == 0) return Error();
    fsRefused = errno != EWOULDBLOCK;
    return Error::New(base::SysErrorText(errno));
  });
  if (folder.err) {
    if (!fsRefused) return base::Fail(held(folder));
    log.Warn("the state folder cannot be locked, only its lock file", {{"error", said(folder.err)}});
  }
  const std::string path = dir + "/lock";
  Opened file = openLocked(path, O_RDWR | O_CREAT, lockFile);
  if (file.err) {
    if (folder.fd >= 0) ::close(folder.fd);
    return base::Fail(held(file));
  }
  if (folder.fd >= 0) return Unlock(folder.fd, file.fd);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    Error err = base::SysError("stat", path, errno);
    ::close(file.fd);
    return base::Fail(err);
  }
  return Unlock(-1, file.fd, LockWatch(path, st.st_dev, st.st_ino));
}

Error lockFile(int fd) {
  // An open-file-description lock: a classic record lock would let a second open in this process
  // through, and flock would not see other programs' record locks.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) return Error::New(base::SysErrorText(errno));
  return {};
}

}  // namespace feishu

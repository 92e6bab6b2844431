/*
 * Reads files whole under a size limit, and replaces them through a temporary file that is filled,
 * synced and renamed over the target before the folder is synced. The error of a write tells the
 * caller on which side of the rename it failed. Failed system calls become Error values that name
 * the operation and the path. A missing file is no error when reading: it travels as descriptor -1
 * and comes out as an empty optional.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace base {

namespace {

Error step(const WriteOptions& o, std::string_view name) { return o.step ? o.step(name) : Error(); }

// openAny opens whatever the path names, waiting as a FIFO makes it wait.
Result<int> openAny(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return -1;
  if (fd < 0) return Fail(SysError("open", path, errno));
  return fd;
}

std::string folderOf(const std::string& path) {
  // "state.json" gives ".", "/state.json" gives "/" and "/x/state.json" gives "/x".
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// writeSynced writes a new file and waits until its content is on the disk.
Error writeSynced(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  Error err;
  for (std::size_t done = 0; done < content.size();) {
    // write may take only a part: with 10 bytes to go and 6 taken, the next round starts at byte
    // 6. An interrupted call is repeated from the same place.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = SysError("sync", path, errno);
  // close runs after a failure too, so that the descriptor is freed, but the first error is the
  // one reported.
  if (::close(fd) != 0 && !err) err = SysError("close", path, errno);
  return err;
}

}  // namespace

std::string SysErrorText(int err) {
  char buf[128];
  // This strerror_r returns the text, which may lie outside buf, so its result is used and not
  // buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error::Format("{} {}: {}", op, path, SysErrorText(err));
}

Result<int> OpenRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return Fail(SysError("open", path, errno));
  }
  struct stat st {};
  // The open descriptor is examined and not the path, so the check holds for the very file that
  // will be read. err is 0 for a regular file, -1 for another kind, and otherwise the errno of
  // fstat.
  int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : -1;
  if (err == 0) return fd;
  ::close(fd);
  if (err < 0) return Fail(Error::Format("open {}: not a regular file", path));
  return Fail(SysError("stat", path, err));
}

const Error& TooLarge() {
  static const Error e = Error::New("larger than its limit");
  return e;
}

Result<std::optional<std::string>> ReadFile(const std::string& path, std::size_t limit, bool anyKind) {
  auto opened = anyKind ? openAny(path) : OpenRegular(path);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  if (fd < 0) return std::optional<std::string>();
  std::string out;
  char buf[16384];
  // With a limit of 99 and a file of 100 bytes, the first read can ask for 100, and getting them
  // all puts out over the limit. With a limit of 100 it asks for 101 and gets 100; the next asks
  // for 1, gets 0 and ends the loop.
  for (;;) {
    // One byte past the limit tells a file that is over it from one that ends there.
    std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = SysError("read", path, errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return Fail(Error::Wrapf(TooLarge(), "read {}: {} of {} bytes", path, TooLarge(), limit));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Error SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = SysError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return SysError("mkdir", dir, ENOENT);
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    // Acts only where a name ends, passing over the root and doubled or trailing slashes: "/a//b/"
    // makes "/a" and then "/a//b".
    if ((i < dir.size() && dir[i] != '/') || dir[i - 1] == '/') continue;
    std::string p = dir.substr(0, i);
    if (::mkdir(p.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st;
    // Whatever mkdir said, a folder already there is enough, even one that another process has
    // just made. Otherwise the error is mkdir's own errno, saved before stat can change it, or
    // ENOTDIR when something else holds the name.
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      e = ENOTDIR;
    }
    return SysError("mkdir", p, e);
  }
  return {};
}

const Error& NotSynced() {
  static const Error e = Error::New("the folder was not synced");
  return e;
}

Error WriteFile(const std::string& path, std::string_view content, const WriteOptions& o) {
  // The temporary file must be on the target's file system, since rename cannot cross to another.
  // Removing a leftover matters for permissions too: open applies the mode only to a file it
  // creates.
  const std::string tmp = o.temp.empty() ? path + ".tmp" : o.temp;
  ::unlink(tmp.c_str());  // a leftover of an interrupted write; a failure shows at the write
  Error err = step(o, "write");
  if (!err) err = writeSynced(tmp, content, o.mode);
  if (!err) err = step(o, "rename");
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0)
    err = Error::Format("rename {} {}: {}", tmp, path, SysErrorText(errno));
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  err = step(o, "sync");
  if (!err) err = SyncFolder(folderOf(path));
  // The new content is already in place here, so nothing is rolled back, and NotSynced as the
  // cause lets the caller tell this from a write that did not happen.
  if (err) return Error::Wrapf(NotSynced(), "{}: {}", NotSynced(), err);
  return {};
}

}  // namespace base

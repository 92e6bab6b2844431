#include "plugins/feishu/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/state_codec.h"

namespace feishu {

using base::Error;

Unlock& Unlock::operator=(Unlock&& o) noexcept {
  if (this != &o) {
    (*this)();
    folder_ = std::exchange(o.folder_, -1);
    file_ = std::exchange(o.file_, -1);
  }
  return *this;
}

void Unlock::operator()() {
  if (file_ >= 0) ::close(std::exchange(file_, -1));
  if (folder_ >= 0) ::close(std::exchange(folder_, -1));
}

base::Result<Data> State::read() {
  // Its lists are capped (500 ids, cards pruned after two weeks): beyond this it is no state of ours.
  auto d = [&]() -> base::Result<Data> {
    auto text = base::ReadFile(dir_ + "/state.json", 4u << 20);
    if (!text) return base::Fail(text.error());
    if (!*text) return Data{};
    auto decoded = decodeState(**text);
    if (!decoded) return base::Fail(Error::Wrap("state.json", decoded.error()));
    return decoded;
  }();
  note(readFailure_, d ? Error() : d.error());
  return d;
}

base::Result<Data> State::Read() {
  std::lock_guard lock(mu_);
  return read();
}

void State::onStep(std::function<Error(std::string_view)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::function<Error(std::string_view)> State::stepHook() {
  std::lock_guard lock(mu_);
  return hook_;
}

Error State::Update(const std::function<Error(Data&)>& change) {
  std::lock_guard lock(mu_);
  auto d = read();
  if (!d) return d.error();
  if (auto err = change(*d)) return err;
  return write(*d);
}

Error State::write(const Data& d) {
  const std::string file = dir_ + "/state.json";
  Error err = base::WriteFile(file, encodeState(d), {0600, file + ".new", hook_});
  if (err.Is(base::NotSynced())) {
    // The new state is in place and every later read sees it; only a crash before the disk has
    // caught up could bring the old one back.
    log_.Warn("state.json was replaced but its folder not synced", {{"error", errorClass(err)}});
    err = {};
  }
  written_ = true;
  note(stateFailure_, err);
  return err;
}

void State::note(std::string& slot, const Error& err) {
  // The system's reason comes last in its errors ("write /x/state.json.new: no space left on device").
  std::string now;
  if (err) {
    std::string text = err.Text();
    auto at = text.rfind(": ");
    now = at == std::string::npos ? text : text.substr(at + 2);
    if (now.empty()) now = &slot == &readFailure_ ? "read failed" : "write failed";
  }
  {
    std::lock_guard l(failMu_);
    if (slot == now) return;
    slot = std::move(now);
  }
  failureChanged_.Send();
}

void State::noteJournal(const Error& err) { note(journalFailure_, err); }

std::string State::Unreadable() {
  std::lock_guard l(failMu_);
  return readFailure_.empty() ? "" : "state.json: " + readFailure_;
}

std::string State::Failure() {
  std::lock_guard l(failMu_);
  if (!stateFailure_.empty()) return "state.json: " + stateFailure_;
  if (!journalFailure_.empty()) return "inbox.journal: " + journalFailure_;
  return "";
}

Error State::Writable() {
  std::lock_guard lock(mu_);
  if (written_) {
    // A write per post would cost each post a sync: the last write's outcome stands for the next.
    std::lock_guard l(failMu_);
    if (stateFailure_.empty()) return {};
  }
  auto d = read();
  if (!d) return d.error();
  return write(*d);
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
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return {fd, {}, false};
    ::close(fd);
    // Someone keeps replacing it: whatever they do, we do not run beside it.
    if (tries == 5) return {-1, Error::Format("{} keeps being replaced", path), true};
  }
}

}  // namespace

base::Result<Unlock> State::Lock() {
  auto held = [](const Opened& o) {
    return o.locked ? Error::Wrapf(o.err, "another velk-feishu holds this state directory? {}", o.err) : o.err;
  };
  bool fsRefused = false;  // the file system's refusal, not another holder's
  Opened folder = openLocked(dir_, O_RDONLY | O_DIRECTORY, [&](int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Error();
    fsRefused = errno != EWOULDBLOCK;
    return Error::New(base::SysErrorText(errno));
  });
  if (folder.err) {
    if (!fsRefused) return base::Fail(held(folder));
    log_.Warn("the state folder cannot be locked, only its lock file", {{"error", folder.err.Text()}});
  }
  Opened file = openLocked(dir_ + "/lock", O_RDWR | O_CREAT, lockFile);
  if (file.err) {
    if (folder.fd >= 0) ::close(folder.fd);
    return base::Fail(held(file));
  }
  return Unlock(folder.fd, file.fd);
}

base::Result<std::unique_ptr<State>> OpenState(const std::string& dir, const base::Logger& log) {
  if (auto err = base::MakeDirs(dir, 0700)) return base::Fail(err);
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::SysError("chmod", dir, errno));
  return std::make_unique<State>(dir, log);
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

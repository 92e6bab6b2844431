#include "plugins/feishu/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "plugins/feishu/errors.h"
#include "plugins/feishu/state_codec.h"

namespace feishu {

using base::Error;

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
  health_.note(FolderHealth::Read, d ? Error() : d.error());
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
  // Not the disk's failure, and so not the health's: the pass ends on it.
  if (auto err = Held()) return err;
  const std::string file = dir_ + "/state.json";
  Error err = base::WriteFile(file, encodeState(d), {0600, file + ".new", hook_});
  if (err.Is(base::NotSynced())) {
    // The new state is in place and every later read sees it; only a crash before the disk has
    // caught up could bring the old one back.
    log_.Warn("state.json was replaced but its folder not synced", {{"error", said(err)}});
    err = {};
  }
  written_ = true;
  health_.note(FolderHealth::StateWrite, err);
  return err;
}

Error State::Writable() {
  std::lock_guard lock(mu_);
  if (auto err = Held()) return err;
  // A write per post would cost each post a sync: the last write's outcome stands for the next.
  if (written_ && !health_.writeFailed()) return {};
  auto d = read();
  if (!d) return d.error();
  return write(*d);
}

base::Result<Unlock> State::Lock() {
  FolderFlock folderLock;
  {
    std::lock_guard l(lockMu_);
    folderLock = folderLock_;
  }
  auto held = lockFolder(dir_, log_, folderLock);
  if (held) {
    std::lock_guard l(lockMu_);
    watch_ = held->watch();
    lost_ = {};
  }
  return held;
}

Error State::Held() {
  std::lock_guard l(lockMu_);
  if (!lost_ && watch_.weak() && (lost_ = watch_.check())) lockLost_.Send();
  return lost_;
}

bool State::lockWeak() {
  std::lock_guard l(lockMu_);
  return watch_.weak();
}

std::string State::LockNote() {
  std::lock_guard l(lockMu_);
  if (lost_) return "锁文件已被移除或替换，已停止 (the lock file was removed or replaced: stopped)";
  if (watch_.weak()) return "状态文件夹仅由锁文件锁定 (the state folder is locked by its lock file only)";
  return "";
}

void State::onFolderLock(FolderFlock lock) {
  std::lock_guard l(lockMu_);
  folderLock_ = std::move(lock);
}

base::Result<std::unique_ptr<State>> OpenState(const std::string& dir, const base::Logger& log) {
  if (auto err = base::MakeDirs(dir, 0700)) return base::Fail(err);
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::SysError("chmod", dir, errno));
  return std::make_unique<State>(dir, log);
}

}  // namespace feishu

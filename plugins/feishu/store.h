#pragma once
// The state store over the folder the host names: state.json read and written whole on every
// operation, one caller at a time within the process; beside it the folder's lock
// (folder_lock.h) that keeps a second velk-feishu off it, and the folder's health (health.h).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "plugins/feishu/folder_lock.h"
#include "plugins/feishu/health.h"
#include "plugins/feishu/state.h"

namespace feishu {

// State caches nothing: every call reads the file anew, and every read and read-modify-write in the
// process holds one mutex for its whole duration.
class State {
 public:
  explicit State(std::string dir, const base::Logger& log = base::Logger::Discard())
      : dir_(std::move(dir)), log_(log) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Read gives the state; a missing file is an empty Data.
  base::Result<Data> Read();

  // Update reads the state, lets `change` change it in place and writes it back. When the read or
  // the change fails, or the new file cannot be written, nothing is written and the error is
  // returned. The new content goes to state.json.new, which is synced and renamed over state.json,
  // and the folder is synced, so that a crash at any moment leaves the old state or the new one; a
  // change whose rename succeeded counts as made even when the folder's sync then fails (a Warn says
  // so). `change` runs under the store's mutex and must not call the store again.
  base::Error Update(const std::function<base::Error(Data&)>& change);

  // Update with a change that cannot fail.
  template <class F>
  requires std::invocable<F&, Data&> && std::is_void_v<std::invoke_result_t<F&, Data&>> base::Error Update(F&& change) {
    return Update(std::function<base::Error(Data&)>([&change](Data& d) {
      change(d);
      return base::Error();
    }));
  }

  // Lock takes the folder's lock (lockFolder) for as long as the Unlock lives.
  base::Result<Unlock> Lock();
  // Held fails, with LockLost() as the cause, once the lock this store took may keep nobody out:
  // where the lock file alone holds it, once that file was removed or replaced. Every write of the
  // folder asks first and writes nothing then; once failed, it fails until the next Lock.
  base::Error Held();
  // Sent once Held has failed.
  base::Signal& lockLost() { return lockLost_; }
  // LockNote is the status line's word on a lock that only the lock file holds, or that was lost;
  // empty while the folder itself is locked.
  std::string LockNote();
  // lockWeak tells whether the lock file alone holds the lock.
  bool lockWeak();
  // For tests: locks the folder itself in place of flock(2), so that a file system that refuses it
  // can be played.
  void onFolderLock(FolderFlock lock);

  // For tests: runs before each step of an update that touches the disk (base::WriteOptions::step),
  // and of the inbox journal's writes ("append", and the steps of writing it anew).
  void onStep(std::function<base::Error(std::string_view step)> hook);
  std::function<base::Error(std::string_view step)> stepHook();

  const std::string& dir() const { return dir_; }

  // Failure names why the folder cannot be written, for the status line: the last write of
  // state.json failed, or else the last one of the inbox journal; empty while both work.
  std::string Failure() { return health_.Failure(); }
  // noteJournal keeps the outcome of the inbox journal's last write.
  void noteJournal(const base::Error& err) { health_.note(FolderHealth::Journal, err); }
  // Writable is asked before anything is posted whose record would follow: before this store has
  // written state.json, and while its last write failed, it writes the state again as it is, and
  // gives the error while that fails, so that what could not be recorded goes out neither again on
  // every pass nor once more at the start of each.
  base::Error Writable();
  // Unreadable names why state.json cannot be read, for the status line; empty while it reads.
  std::string Unreadable() { return health_.Unreadable(); }
  // Sent whenever Failure changes.
  base::Signal& failureChanged() { return health_.changed(); }

 private:
  base::Result<Data> read();
  base::Error write(const Data& d);  // under mu_

  std::string dir_;
  const base::Logger& log_;
  std::mutex mu_;
  std::function<base::Error(std::string_view)> hook_;
  FolderHealth health_;  // its lock inside mu_ when both are held
  bool written_ = false;  // under mu_: a write of state.json was tried, so the health tells

  std::mutex lockMu_;  // inside mu_ when both are held
  FolderFlock folderLock_;
  LockWatch watch_;
  base::Error lost_;
  base::Signal lockLost_;
};

// OpenState makes the folder with its parents, permission 0700, sets the folder's permissions to
// 0700 and gives the store over it.
base::Result<std::unique_ptr<State>> OpenState(const std::string& dir,
                                               const base::Logger& log = base::Logger::Discard());

}  // namespace feishu

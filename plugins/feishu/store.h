#pragma once
// The state store over the folder the host names: state.json read and written whole on every
// operation, one caller at a time within the process, and the folder's lock file that keeps a second
// velk-feishu off it.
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
#include "plugins/feishu/state.h"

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

  // Lock takes the folder's lock file, and the folder itself, without waiting, for as long as the
  // Unlock lives. It fails while another process, or another Lock of this one, holds either. The
  // folder's own lock is what keeps a second process out once the lock file has been removed: the
  // folder cannot go while it holds the state. Where the folder cannot be locked (network file
  // systems lock only what is open for writing), the lock file alone holds, with a Warn.
  base::Result<Unlock> Lock();

  // For tests: runs before each step of an update that touches the disk (base::WriteOptions::step),
  // and of the inbox journal's writes ("append", and the steps of writing it anew).
  void onStep(std::function<base::Error(std::string_view step)> hook);
  std::function<base::Error(std::string_view step)> stepHook();

  const std::string& dir() const { return dir_; }

  // Failure names why the folder cannot be written, for the status line: the last write of
  // state.json failed, or else the last one of the inbox journal; empty while both work.
  std::string Failure();
  // noteJournal keeps the outcome of the inbox journal's last write.
  void noteJournal(const base::Error& err);
  // Writable is asked before anything is posted whose record would follow: before this store has
  // written state.json, and while its last write failed, it writes the state again as it is, and
  // gives the error while that fails, so that what could not be recorded goes out neither again on
  // every pass nor once more at the start of each.
  base::Error Writable();
  // Unreadable names why state.json cannot be read, for the status line; empty while it reads.
  std::string Unreadable();
  // Sent whenever Failure changes.
  base::Signal& failureChanged() { return failureChanged_; }

 private:
  base::Result<Data> read();
  base::Error write(const Data& d);  // under mu_
  void note(std::string& slot, const base::Error& err);

  std::string dir_;
  const base::Logger& log_;
  std::mutex mu_;
  std::function<base::Error(std::string_view)> hook_;
  std::mutex failMu_;  // inside mu_ when both are held
  std::string stateFailure_, journalFailure_, readFailure_;
  bool written_ = false;  // under mu_: a write of state.json was tried, so stateFailure_ tells
  base::Signal failureChanged_;
};

// OpenState makes the folder with its parents, permission 0700, sets the folder's permissions to
// 0700 and gives the store over it.
base::Result<std::unique_ptr<State>> OpenState(const std::string& dir,
                                               const base::Logger& log = base::Logger::Discard());

// lockFile locks the first byte of an open file exclusively, failing at once when it is taken. The
// lock belongs to the open file, not to the process, so a second open of the same file in this
// process conflicts too, and it conflicts with every other byte-range lock of that byte.
base::Error lockFile(int fd);

}  // namespace feishu

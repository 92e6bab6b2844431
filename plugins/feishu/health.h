#pragma once
// The state folder's health as the status line tells it: why the last write of state.json or of
// the inbox journal failed, and why state.json cannot be read.
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/signal.h"

namespace feishu {

class FolderHealth {
 public:
  // What an outcome is of: the last write of state.json, the last write of the inbox journal, the
  // last read of state.json.
  enum Slot { StateWrite, Journal, Read };

  // note keeps the outcome of the slot's last operation: the system's reason of a failure, none
  // for a success; a change is signalled.
  void note(Slot slot, const base::Error& err);
  // Failure names the failed write, state.json's first; empty while both work.
  std::string Failure();
  // Unreadable names why state.json cannot be read; empty while it reads.
  std::string Unreadable();
  // writeFailed tells whether the last write of state.json failed.
  bool writeFailed();
  // Sent whenever a slot changes.
  base::Signal& changed() { return changed_; }

 private:
  std::mutex mu_;
  std::string slots_[3];
  base::Signal changed_;
};

}  // namespace feishu

/*
 * Keeps one reason string per slot under a mutex, empty meaning the last operation succeeded; note
 * fills them, and the readers turn them into status text or a flag.
 */
#include "plugins/feishu/health.h"

#include <utility>

namespace feishu {

using base::Error;

void FolderHealth::note(Slot which, const Error& err) {
  std::string& slot = slots_[which];
  // The system's reason comes last in its errors ("write /x/state.json.new: no space left on device").
  std::string now;
  if (err) {
    std::string text = err.Text();
    auto at = text.rfind(": ");
    now = at == std::string::npos ? text : text.substr(at + 2);
    // A text ending in ": " leaves nothing after the cut, and an empty slot would read as success.
    if (now.empty()) now = which == Read ? "read failed" : "write failed";
  }
  {
    std::lock_guard l(mu_);
    // A repeated outcome, such as a second success, sends no signal.
    if (slot == now) return;
    slot = std::move(now);
  }
  changed_.Send();
}

std::string FolderHealth::Unreadable() {
  std::lock_guard l(mu_);
  return slots_[Read].empty() ? "" : "state.json: " + slots_[Read];
}

std::string FolderHealth::Failure() {
  std::lock_guard l(mu_);
  if (!slots_[StateWrite].empty()) return "state.json: " + slots_[StateWrite];
  if (!slots_[Journal].empty()) return "inbox.journal: " + slots_[Journal];
  return "";
}

bool FolderHealth::writeFailed() {
  std::lock_guard l(mu_);
  return !slots_[StateWrite].empty();
}

}  // namespace feishu

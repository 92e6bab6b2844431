#include "plugins/feishu/status.h"

#include "base/strings.h"
#include "plugins/feishu/card_layout.h"
#include "plugins/feishu/errors.h"

namespace feishu {

StatusLine::StatusLine(const Velk& velk, State& state, std::function<std::string()> prompt, const base::Logger& log,
                       std::function<std::string()> voice)
    : velk_(velk), state_(state), prompt_(std::move(prompt)), log_(log), voice_(std::move(voice)) {
  reportFree_.Send();
}

bool StatusLine::setup(std::string text) {
  std::lock_guard l(mu_);
  if (text == setup_) return false;
  setup_ = std::move(text);
  return true;
}

void StatusLine::held(std::string why) {
  std::lock_guard l(mu_);
  held_ = std::move(why);
}

std::string unreadableLine(State& state) {
  return "状态无法读取 (state cannot be read): " + cut(state.Unreadable(), 100);
}

void StatusLine::report(const base::Context& ctx) {
  if (!reportFree_.TryReceive() && base::Select(ctx, {&reportFree_}, kReportFor) != 0) return;
  struct Free {
    base::Signal& s;
    ~Free() { s.Send(); }
  } done{reportFree_};
  auto d = state_.Read();
  std::string setupText, heldText;
  {
    std::lock_guard l(mu_);
    setupText = setup_;
    heldText = held_;
  }
  std::string line;
  if (!setupText.empty()) {
    line = setupText;
  } else if (!d) {
    // Messages wait in the inbox journal meanwhile, and nothing is posted.
    line = unreadableLine(state_);
  } else if (std::string failure = state_.Failure(); !failure.empty()) {
    // Meanwhile replies and cards are held back, or messages left for Feishu to deliver again: the
    // person must learn why the secretary seems silent.
    line = "状态无法保存 (state cannot be saved): " + cut(failure, 100);
  } else if (d->Binding && !d->Stopped.empty()) {
    line = "转发已停止 (forwarding stopped): " + cut(d->Stopped, 80);
  } else if (d->Binding && !heldText.empty()) {
    line = "回复暂未转发 (replies held up): " + cut(heldText, 80);
  } else if (d->Binding) {
    line = "已绑定飞书用户 (bound to Feishu user) " + cut(d->Binding->OpenID, 40);
    if (std::string v = voice_ ? voice_() : std::string(); !v.empty()) line += " · " + v;
  } else {
    line = prompt_();
  }
  // A lock weaker than the folder's own, or lost, is said after the rest; a setup problem is the
  // whole line.
  if (std::string note = state_.LockNote(); !note.empty() && setupText.empty()) line += " · " + note;
  // The host refuses a longer line outright, which would leave an older status showing; a voice part
  // with an absurd cap ("1e300") is the one way to get there.
  if (base::RuneCount(line) > kMaxStatus) line = cut(line, kMaxStatus - 1);  // with its "…"
  {
    std::lock_guard l(mu_);
    if (line == status_ && taken_) return;
    status_ = line;
    taken_ = false;
  }
  auto [rc, cancel] = base::WithTimeout(ctx, kReportFor);
  if (auto err = velk_.Report(rc, line)) {
    // Not taken: the next report sends it again, or the pairing code might never reach the host.
    log_.Warn("the status line was not reported", {{"error", said(err)}});
    return;
  }
  std::lock_guard l(mu_);
  taken_ = line == status_;
}

}  // namespace feishu

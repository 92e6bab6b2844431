#include "plugins/feishu/control/control.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "plugins/feishu/control/voice_state.h"
#include "plugins/feishu/voice/derive.h"

namespace control {
namespace {

using base::Error;
using base::WallTime;
using namespace std::chrono_literals;

// Spending is kept at or below the largest double, so that every sum stays finite.
constexpr double kMaxSpent = std::numeric_limits<double>::max();

// ---- local time: g++ 12 has no time zones in <chrono>, so the C library gives the calendar.

struct Local {
  std::tm tm{};
};

Local local(WallTime t) {
  Local l;
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  localtime_r(&tt, &l.tm);
  return l;
}

std::string monthOf(WallTime t) {
  std::tm tm = local(t).tm;
  return fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

// money writes yuan with a fixed number of decimals; an infinite cap reads "+Inf".
std::string money(double v, int decimals) {
  if (!std::isfinite(v)) return base::FormatGoFloat(v, 'g');
  return fmt::format("{:.{}f}", v, decimals);
}

// elapsed tells whether at least d passed from since to now, without overflowing on times that
// lie centuries apart.
bool elapsed(const Stamp& since, WallTime now, base::Duration d) {
  if (!since) return true;  // the zero time lies before every time this program sees
  auto from = since->time_since_epoch().count(), to = now.time_since_epoch().count();
  if (to < from) return false;
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from) >= static_cast<std::uint64_t>(d.count());
}

// ---- texts

std::string label(std::string_view reason) {
  if (reason == "cap") return "到上限自动关";
  if (reason == "idle") return "无新回复自动关";
  if (reason == "unread") return "未读自动关";
  return "";
}

std::string capAtApply(double spent, double cap) {
  return fmt::format("本月语音已花 {} 元，到了 {} 元上限附近，语音开不了，已关闭。下个月 1 日起可以再开。",
                     money(spent, 1), money(cap, 0));
}

std::string capAtReply(double spent, double cap) {
  return fmt::format("本月语音已花 {} 元，快到 {} 元上限，这条没念，语音已自动关闭。下个月 1 日起可以再开。",
                     money(spent, 1), money(cap, 0));
}

std::string idleText(base::Duration idle) {
  return hours(idle) + "没有新回复，语音已自动关闭。在 velk 的秘书设置里可以重新打开。";
}

std::string unreadText(std::int64_t n) {
  return fmt::format("连续 {} 条语音没有读，语音已自动关闭。在 velk 的秘书设置里可以重新打开。", n);
}

}  // namespace

std::string hours(base::Duration d) {
  if (d >= 1h && d % 1h == 0ns) return fmt::format("{} 小时", d / 1h);
  return fmt::format("{} 分钟", std::chrono::duration_cast<std::chrono::minutes>(d).count());
}

Error Control::Load() {
  // The month's spending takes a few hundred bytes; a file beyond this is no state of ours.
  auto content = base::ReadFile(Path, 4u << 20);
  if (!content) return content.error();
  if (!*content) return {};
  State s;
  if (auto err = decodeVoiceState(**content, s)) return err;
  std::lock_guard l(mu_);
  st_ = std::move(s);
  return {};
}

State Control::state() const {
  std::lock_guard l(mu_);
  return st_;
}

void Control::spend(double yuan) {
  // A cost that is no amount is a fault of its maker; it must not make the month's sum one.
  if (!(yuan >= 0)) {
    log().Warn("a cost that is no amount was not counted", {{"yuan", base::FormatGoFloat(yuan, 'g')}});
    return;
  }
  st_.Spent = yuan >= kMaxSpent - st_.Spent ? kMaxSpent : st_.Spent + yuan;
}

void Control::month(WallTime now) {
  std::string m = monthOf(now);
  if (m == st_.Month) return;
  st_.Month = std::move(m);
  st_.Spent = 0;
}

void Control::save() {
  auto content = encodeVoiceState(st_);
  base::WriteOptions o;
  o.mode = 0600;
  o.temp = Path + ".tmp";
  Error err = content ? base::WriteFile(Path, *content, o) : content.error();
  if (err) log().Error("voice state not saved", {{"error", base::said(err)}});
}

void Control::Apply(const base::Context& ctx, const Settings& s) {
  WallTime now;
  bool capped;
  double spent;
  {
    std::lock_guard l(mu_);
    now = Clock->Now();
    month(now);
    if (s.On && !st_.WasOn) {  // being switched on
      st_.Since = now;
      st_.Unread = 0;
      st_.Off.clear();
    }
    set_ = s;
    st_.WasOn = s.On;
    capped = s.On && !(st_.Spent < s.Cap - s.Reserve);
    spent = st_.Spent;
    save();
  }
  if (capped) off(ctx, "cap", capAtApply(spent, s.Cap), now);
}

VoiceMode Control::Mode() const {
  std::lock_guard l(mu_);
  if (!set_.On) return VoiceMode::Off;
  return set_.VoiceOnly ? VoiceMode::VoiceOnly : VoiceMode::BesideText;
}

void Control::off(const base::Context& ctx, const std::string& reason, const std::string& text, WallTime at) {
  {
    std::lock_guard l(mu_);
    set_.On = false;
    st_.WasOn = false;
    st_.Off = reason;
    st_.OffAt = at;
    save();
  }
  if (SwitchOff)
    if (Error err = SwitchOff(ctx))
      log().Warn("the voice setting was not switched off", {{"why", reason}, {"error", base::said(err)}});
  if (Notice)
    if (Error err = Notice(ctx, text, voice::Derive({"notice", reason, base::FormatRFC3339(at, base::Zone::Local, base::Fraction::None)})))
      log().Warn("notice not sent", {{"error", base::said(err)}});
}

void Control::Tick(const base::Context& ctx) {
  WallTime now;
  base::Duration idle;
  {
    std::lock_guard l(mu_);
    now = Clock->Now();
    idle = set_.Idle;
    if (!set_.On || idle <= 0ns || !elapsed(st_.Since, now, idle)) return;
  }
  off(ctx, "idle", idleText(idle), now);
}

void Control::Read() {
  std::lock_guard l(mu_);
  if (st_.Unread == 0) return;
  st_.Unread = 0;
  save();
}

bool Control::Reply(const base::Context& ctx, const std::string& openID, const std::string& messageID,
                    const std::function<voice::Script(const base::Context&)>& script) {
  WallTime now;
  std::string mainVoice;
  {
    std::lock_guard l(mu_);
    now = Clock->Now();
    month(now);
    if (!set_.On) return false;
    mainVoice = set_.Voice;
    st_.Since = now;
    save();
  }
  auto start = Clock->Monotonic();
  voice::Script sc = script(ctx);
  for (auto& u : sc.Segments)
    if (u.Voice.empty()) u.Voice = mainVoice;
  double estimate = Speaker->Cost(sc);
  double spent, cap, reserve;
  {
    std::lock_guard l(mu_);
    spend(sc.Cost);  // the rewrite is paid already
    spent = st_.Spent;
    cap = set_.Cap;
    reserve = set_.Reserve;
    save();
  }
  // Written so that a sum that is not a number counts as over the cap.
  if (!(estimate + spent <= cap - reserve)) {
    off(ctx, "cap", capAtReply(spent, cap), now);
    return false;
  }
  if (sc.Segments.empty()) return false;
  for (std::size_t i = 0; i < sc.Segments.size(); ++i) {
    if (Mode() == VoiceMode::Off) return false;  // switched off meanwhile
    double cost = 0;
    Error err = Speaker->Segment(ctx, openID, messageID, static_cast<int>(i), sc.Segments[i], cost);
    std::int64_t n, limit;
    {
      std::lock_guard l(mu_);
      spend(cost);
      if (!err && st_.Unread < std::numeric_limits<std::int64_t>::max()) ++st_.Unread;
      n = st_.Unread;
      limit = set_.Unread;
      save();
    }
    if (err) {
      log().Error("segment not sent", {{"segment", i}, {"error", base::said(err)}});
      return false;
    }
    if (limit > 0 && n >= limit) {
      off(ctx, "unread", unreadText(n), Clock->Now());
      return i + 1 == sc.Segments.size();
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock->Monotonic() - start).count();
  log().Info("reply read", {{"segments", sc.Segments.size()}, {"rewritten", sc.Rewritten}, {"ms", ms}});
  return true;
}

std::string Control::Status() {
  std::lock_guard l(mu_);
  month(Clock->Now());
  std::string out = set_.On ? "语音开" : "语音关";
  out += fmt::format(" · 本月 {} 元 / 上限 {} 元", money(st_.Spent, 2), money(set_.Cap, 0));
  if (!set_.On && !st_.Off.empty()) {
    std::tm tm{};
    tm.tm_mday = 1;  // 01-01 00:00, the zero time, should a stored record lack its time
    if (st_.OffAt) tm = local(*st_.OffAt).tm;
    out += fmt::format(" · {} {:02}-{:02} {:02}:{:02}", label(st_.Off), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
  }
  return out;
}

}  // namespace control

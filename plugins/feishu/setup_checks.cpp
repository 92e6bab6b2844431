#include "plugins/feishu/setup_checks.h"

#include "plugins/feishu/errors.h"
#include "plugins/feishu/feishu.h"
#include "plugins/feishu/openplatform/codes.h"

namespace feishu {

using namespace std::chrono_literals;

namespace {

const char* kFeishuUnreachable =
    "暂时连不上飞书开放平台,稍后自动重试。(Feishu cannot be reached now; trying again shortly.)";
const char* kBadCredentials =
    "飞书不认这组 App ID 和 App Secret:请在开放平台「凭证与基础信息」核对后重填。(Feishu refused the app ID and "
    "secret: check them under Credentials & Basic Info.)";
const char* kConnecting = "正在连接飞书长连接…(Opening the long connection to Feishu…)";
const char* kNoBot =
    "长连接已连上,可以保存事件订阅;还要开启机器人能力,然后发布版本。(Connected: save the event subscription; turn "
    "on the bot, then publish a version.)";

// Placeholder ids, not of a real user or message: only the answer's code tells anything.
const char* kProbeUser = "ou_velk_setup_check";
const char* kProbeMessage = "om_velk_setup_check";

// No answer, a server failure, or a page that is not Feishu's own (no JSON): nothing is known yet.
bool unreachable(int status, bool json) { return status == 0 || status >= 500 || !json; }

}  // namespace

std::string Feishu::Setup(const base::Context& ctx) {
  if (!cli_) return kFeishuUnreachable;
  auto token = cli_->TenantToken(ctx);
  if (!token || unreachable(token->status, token->json)) return kFeishuUnreachable;
  if (token->code != 0) return kBadCredentials;
  if (!Up()) return kConnecting;

  using Probe = std::function<base::Result<openplatform::Answer>()>;
  const std::pair<const char*, Probe> probes[] = {
      {"im:message:send_as_bot",
       [&]() -> base::Result<openplatform::Answer> {
         auto a = cli_->CreateMessage(ctx, {"open_id", kProbeUser, "text", R"({"text":"."})", ""});
         if (!a) return base::Fail(a.error());
         return static_cast<openplatform::Answer>(*a);
       }},
      {"im:message:update",
       [&] { return cli_->UpdateMessage(ctx, kProbeMessage, R"({"schema":"2.0","body":{"elements":[]}})"); }},
  };
  std::string missing;
  for (const auto& [scope, probe] : probes) {
    auto a = probe();
    if (!a || unreachable(a->status, a->json)) return kFeishuUnreachable;
    if (a->code == openplatform::kBotOff) return kNoBot;
    if (a->code == openplatform::kScopeMissing) missing += (missing.empty() ? "" : "、") + std::string(scope);
  }
  if (missing.empty()) return "";
  return fmt::format(
      "长连接已连上,可以保存事件订阅;还缺权限 {},开通后发布版本。(Connected: save the event subscription; grant the "
      "scopes named, then publish a version.)",
      missing);
}

SetupChecks::SetupChecks(Check setup, StatusLine& status, base::Signal& relinked, base::Duration tick,
                         const base::Logger& log)
    : setup_(std::move(setup)), status_(status), relinked_(relinked), tick_(tick), log_(log) {}

void SetupChecks::checks(const base::Context& ctx) {
  if (!setup_) return;
  while (!ctx.Done()) {
    base::Select(ctx, {&relinked_}, problem_ ? tick_ : 10 * tick_);
    if (ctx.Done()) return;
    check(ctx, true);
  }
}

std::string SetupChecks::check(const base::Context& ctx, bool reportChange) {
  std::string text;
  if (setup_) {
    auto [c, cancel] = base::WithTimeout(ctx, 30s);
    text = setup_(c);
  }
  problem_ = !text.empty();
  if (!status_.setup(text)) return text;
  log_.Info("the setup checks", {{"pass", text.empty()}});
  if (reportChange) status_.report(ctx);
  return text;
}

void SetupChecks::relink() { relinked_.Send(); }

bool bindAgain(const base::Context& ctx, State& state, const Velk& velk, const base::Logger& log) {
  auto err = state.Update([](Data& d) {
    if (!d.Binding) return;
    d.forget();
    d.Stopped.clear();
    d.Replies = Replies{};
  });
  if (err) {
    log.Error("the binding was not forgotten", {{"error", errorClass(err)}});
    return false;
  }
  log.Info("the binding was forgotten, for a new code");
  if (auto e = velk.SetSelf(ctx, "bind_again", "false")) {
    log.Warn("bind_again was not set back", {{"error", errorClass(e)}});
    return false;
  }
  return true;
}

}  // namespace feishu

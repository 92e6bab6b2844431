// The channel's setup check: the first thing the Feishu app still lacks on the open platform.
#include <functional>
#include <utility>

#include "plugins/feishu/feishu.h"
#include "plugins/feishu/openplatform/codes.h"

namespace feishu {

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

}  // namespace feishu

#pragma once
// The answers inbound sends when a message cannot be carried; a pairing try may get them too.
#include <string>
#include <string_view>

#include "base/error.h"

namespace feishu {

// refusal gives the text a person gets when the host did not take their message or their code.
std::string refusal(const base::Error& err);
// The answers that both a message and a pairing try may get.
inline constexpr std::string_view kOnlyBound =
    "此机器人只服务已绑定的人。(This bot serves only the person bound to it.)";
inline constexpr std::string_view kUnreachable = "velk 暂不可达,未送达。(velk cannot be reached now: not delivered.)";
inline constexpr std::string_view kOffline =
    "秘书所在设备不在线,未送达。(Your secretary's device is offline: not delivered.)";

}  // namespace feishu

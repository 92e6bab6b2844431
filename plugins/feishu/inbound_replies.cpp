/*
 * Picks the bilingual answer for a failed host call by the contract code that codeOf finds in the
 * error.
 */
#include "plugins/feishu/inbound_replies.h"

#include <fmt/format.h>

#include "plugins/feishu/velk.h"

namespace feishu {

std::string refusal(const base::Error& err) {
  switch (codeOf(err)) {
    // An error that carries no contract code ends up here, so it reads as unreachable.
    case api::Code::UNSPECIFIED:
    case api::Code::UNAVAILABLE: return std::string(kUnreachable);
    case api::Code::UNAUTHENTICATED:
    case api::Code::PERMISSION_DENIED: return "velk 未登录,未送达。(velk is signed out: not delivered.)";
    case api::Code::FAILED_PRECONDITION: return std::string(kOffline);
    default: {
      auto name = api::String(codeOf(err));
      return fmt::format("velk 未收下这条消息({})。(velk refused this message: {}.)", name, name);
    }
  }
}

}  // namespace feishu

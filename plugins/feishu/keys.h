#pragma once
// The idempotency keys of what the bridge sends to Feishu and writes to the host: the same texts
// always give the same key, so that a send or a write made again is the same one to its peer.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/key.h"

namespace feishu {

// derive is an idempotency key: the first 16 bytes of the SHA-256 of the texts, each followed by a
// zero byte, as 32 lowercase hexadecimal digits; the voice side's keys are made the same way.
inline std::string derive(std::initializer_list<std::string_view> parts) { return base::DeriveKey(parts); }

}  // namespace feishu

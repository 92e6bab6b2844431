#pragma once
// Idempotency keys of what the voice side sends: the same texts always give the same key, so a
// repeated send is the same message to Feishu.
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/key.h"

namespace voice {

// Derive is base::DeriveKey, the key the whole bridge makes.
inline std::string Derive(std::initializer_list<std::string_view> texts) { return base::DeriveKey(texts); }

}  // namespace voice

#pragma once
// Idempotency keys of what the voice side sends: the same texts always give the same key, so a
// repeated send is the same message to Feishu.
#include <initializer_list>
#include <string>
#include <string_view>

namespace voice {

// Derive is the first 32 lowercase hexadecimal digits of one SHA-256 digest over the texts in
// order, each followed by one zero byte.
std::string Derive(std::initializer_list<std::string_view> texts);

}  // namespace voice

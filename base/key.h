#pragma once
// Idempotency keys: the same texts always give the same key, so that a repeated request is the
// same request to the host and to Feishu.
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// DeriveKey is the first 32 lowercase hexadecimal digits of one SHA-256 digest over the texts in
// order, each followed by one zero byte.
std::string DeriveKey(std::initializer_list<std::string_view> texts);

}  // namespace base

#pragma once
// How the bridge names an error in its log records and in the status line.
#include <string>
#include <string_view>

#include "base/error.h"

namespace feishu {

// headline is the short form of an error text: cut before the first of ":", "{", "[", "=", at most
// 80 bytes and never inside a character, trimmed.
std::string headline(std::string_view text);
// errorClass is an error's class: its contract code's name, or its headline.
std::string errorClass(const base::Error& err);

}  // namespace feishu

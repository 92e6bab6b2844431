#pragma once
// How the bridge names an error in its log records and in the status line.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace feishu {

// headline is the short form of an error text: cut before the first of ":", "{", "[", "=", at most
// 80 bytes and never inside a character, trimmed.
std::string headline(std::string_view text);
// errorClass is an error's class: its contract code's name, or its headline.
std::string errorClass(const base::Error& err);
// said, an error's text for a log record, lives in base, where the voice packages below the bridge
// use it too.
using base::kSaidInLog;
using base::said;

}  // namespace feishu

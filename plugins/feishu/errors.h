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
// How much of an error the log gives: the class alone is often just "client".
inline constexpr std::size_t kSaidInLog = 300;
// said is an error's whole text on one line, cut to n characters: what a log record gives as why.
std::string said(const base::Error& err, std::size_t n = kSaidInLog);

}  // namespace feishu

#pragma once
// Feishu's rich-text message ("post") as plain text.
#include <map>
#include <string>
#include <string_view>

namespace openplatform {

// postText flattens a rich-text message's content to lines: the title, then one line for each
// paragraph that is not blank; mentions maps mention keys to names. Content of the per-language
// form is read from "zh_cn", "en_us" or "ja_jp", the first there, else (or when that one is empty)
// from its first entry.
// Content that does not read gives the empty text.
std::string postText(std::string_view content, const std::map<std::string, std::string>& mentions);

}  // namespace openplatform

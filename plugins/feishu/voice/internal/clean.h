#pragma once
// The steps of cleaning a reply for speech, for Clean, Prepare and their tests.
#include <string>
#include <string_view>
#include <vector>

#include "plugins/feishu/voice/clean.h"

namespace voice {

// clean is Clean with keepRows false, Prepare with it true.
std::string clean(std::string_view text, bool keepRows);
// inline_ cleans one line or table cell.
std::string inline_(std::string_view line);
std::vector<std::string> cells(std::string_view line);
// table reads rows, the first being the header, as one sentence or one sentence per row.
std::string table(const std::vector<std::vector<std::string>>& rows);
std::string list(const std::vector<std::string>& items);
std::string ordinal(int n);
// code is what an inline code span is read as.
std::string code(std::string_view s);
// fileName is the spoken name of a path: report.pdf is read report点 pdf.
std::string fileName(std::string_view path);
// spell reads digits one by one: 42 is 四二.
std::string spell(std::string_view digits);
// sentence ends a line with "。" unless it ends in a sentence or clause mark already.
std::string sentence(std::string s);

}  // namespace voice

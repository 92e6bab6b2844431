#pragma once
// Cleaning a Markdown reply for speech: code, links, ids and paths become short Chinese
// placeholders, tables and lists are read as sentences, dates and issue numbers are spelled out,
// and Markdown marks and emoji go.
#include <string>
#include <string_view>

namespace voice {

// Clean is the text to speak, tables read as sentences.
std::string Clean(std::string_view text);
// Prepare is the text for the rewriter: cleaned as for Clean, but tables kept as rows.
std::string Prepare(std::string_view text);

}  // namespace voice

#pragma once
// The single steps of saysOf, for its own unit and tests.
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "plugins/feishu/spoken_block.h"
#include "plugins/feishu/voice/tts.h"
#include "plugins/feishu/voicesteps/spoken.h"

namespace feishu {

// short_ tells whether a reply is short and plain enough to be read verbatim.
bool short_(std::string_view text);

// spokenOf is the block as SSML capped with the tail, or an empty Utterance when it says nothing.
voice::Utterance spokenOf(std::string_view block, std::string_view tail);
// ssml writes the tokens as a speak document, their words escaped as XML character data.
std::string ssml(const std::vector<Token>& tokens);
// plainOf is the text as plain speech, cut to whole sentences and the tail when it is too long.
voice::Utterance plainOf(std::string_view text, std::string_view tail);

// lasts estimates how long the tokens take to say.
base::Duration lasts(const std::vector<Token>& tokens);
// within cuts the tokens to the longest reading, closing with the tail as a sentence group.
std::vector<Token> within(const std::vector<Token>& tokens, std::string_view tail);
// ends tells whether the trimmed text ends with a sentence-end mark.
bool ends(std::string_view text);
// sentences splits the text after every sentence-end mark; the pieces keep their blanks.
std::vector<std::string> sentences(std::string_view text);
// said counts the characters that are not white space.
int said(std::string_view text);

}  // namespace feishu

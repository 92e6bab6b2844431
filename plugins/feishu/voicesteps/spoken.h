#pragma once
// The spoken markup: a reply may end with "<spoken>" … "</spoken>", a small markup of sentences
// (s), paragraphs (p) and pauses (break) that says what to read aloud. These functions find that
// block, turn it into SSML capped at the longest reading, and fall back on reading a short reply
// verbatim or a fixed notice. They hold no state; the speech strategies call them.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "plugins/feishu/voice/tts.h"

namespace feishu {

// Every estimate reads 4.166666666666667 characters that are not white space a second.
inline constexpr double kSpeakingRate = 4.166666666666667;
inline constexpr base::Duration kLongestReading = std::chrono::seconds(120);
// A paragraph start, and a break without a usable time.
inline constexpr base::Duration kDefaultPause = std::chrono::milliseconds(300);
inline constexpr base::Duration kShortestBreak = std::chrono::milliseconds(100);
inline constexpr base::Duration kLongestBreak = std::chrono::seconds(2);
inline constexpr int kShortReply = 80;  // characters

// The sentence that closes a cut reading, and the notice read when there is nothing to say; the
// voice-only forms tell the person how to get the text.
inline constexpr std::string_view kTail = "其余细节在文字里。";
inline constexpr std::string_view kTailVoiceOnly = "其余细节,回一句文字。";
inline constexpr std::string_view kNotice = "有新回复,详见文字。";
inline constexpr std::string_view kNoticeVoiceOnly = "有新回复,要看文字,回一句文字。";

// Token is one item of a parsed spoken block.
struct Token {
  enum class Kind : std::uint8_t { Start, End, Pause, Words };  // start and end bound a sentence group
  Kind kind = Kind::Words;
  std::string words;       // words only
  base::Duration pause{};  // pause only

  friend bool operator==(const Token&, const Token&) = default;
};

// An element's Attributes as written: name (with any prefix) and decoded value.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// saysOf is what to say for a reply: its spoken block as SSML, else the reply read verbatim when it
// is short, else the notice.
voice::Utterance saysOf(std::string_view text, bool voiceOnly);

// splitSpoken finds the reply's last spoken block: the card text before it (trailing blanks, tabs
// and line feeds dropped) and the block. Without a block the card text is the whole reply.
struct Split {
  std::string Card;
  std::string Block;
  bool Found = false;
};
Split splitSpoken(std::string_view text);

// cardOf is the text to show for a reply: the card text of splitSpoken, or, when that is blank, the
// block's own text without its markup, so a reply that is only a spoken block still shows.
std::string cardOf(std::string_view text);

// short_ tells whether a reply is short and plain enough to be read verbatim.
bool short_(std::string_view text);

// spokenOf is the block as SSML capped with the tail, or an empty Utterance when it says nothing.
voice::Utterance spokenOf(std::string_view block, std::string_view tail);
// ssml writes the tokens as a speak document, their words escaped as XML character data.
std::string ssml(const std::vector<Token>& tokens);
// plainOf is the text as plain speech, cut to whole sentences and the tail when it is too long.
voice::Utterance plainOf(std::string_view text, std::string_view tail);

// parseSpoken reads the block as well-formed XML; an error means it is to be read as plain text.
base::Result<std::vector<Token>> parseSpoken(std::string_view block);
// pauseOf is the length of a break: its first readable time, clamped, else the default pause.
base::Duration pauseOf(const Attributes& attrs);
// untagged reduces markup that did not parse to its text.
std::string untagged(std::string_view block);
// spaced collapses white space: no blank where a wide character meets its neighbour, one elsewhere.
std::string spaced(std::string_view text);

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
// wide tells a character above U+00FF that is not white space: one that needs no blank beside it.
bool wide(char32_t r);

// asksForText tells whether a message asks for the text of a reply that was only read aloud.
bool asksForText(std::string_view text);

}  // namespace feishu

#pragma once
// The spoken block a reply may end with: "<spoken>" … "</spoken>", a small markup of sentences (s),
// paragraphs (p) and pauses (break). The reply cards cut it off and show the rest; the voice steps
// read it aloud. Here it is found and read; nothing here holds state.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/strings.h"

namespace feishu {

// A paragraph start, and a break without a usable time.
inline constexpr base::Duration kDefaultPause = std::chrono::milliseconds(300);
inline constexpr base::Duration kShortestBreak = std::chrono::milliseconds(100);
inline constexpr base::Duration kLongestBreak = std::chrono::seconds(2);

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

// splitSpoken finds the reply's last spoken block: the card text before it (trailing blanks, tabs
// and line feeds dropped) and the block. Without a block the card text is the whole reply.
struct Split {
  std::string Card;
  std::string Block;
  bool Found = false;
};
Split splitSpoken(std::string_view text);

// parseSpoken reads the block as well-formed XML; an error means it is to be read as plain text.
base::Result<std::vector<Token>> parseSpoken(std::string_view block);
// untagged reduces markup that did not parse to its text.
std::string untagged(std::string_view block);
// spaced collapses white space: no blank where a wide character meets its neighbour, one elsewhere.
std::string spaced(std::string_view text);

// eachRune calls f(rune, offset, width) for each character of s; an invalid byte is one U+FFFD.
template <class F>
void eachRune(std::string_view s, F&& f) {
  for (std::size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = base::DecodeRune(s, i, &w);
    f(r, i, w);
  }
}

}  // namespace feishu

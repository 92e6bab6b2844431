#pragma once
// Text helpers every package shares: splitting, UTF-8, Unicode white space, ASCII case, Base64 and percent
// coding.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Split cuts s at every sep: n separators give n + 1 pieces, an empty s one empty piece. The pieces
// point into s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// IsSpace tells Unicode white space; TrimSpace removes it at both ends of s.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);

// ValidUTF8 tells whether s is well-formed UTF-8; FixUTF8 replaces each invalid byte by U+FFFD.
bool ValidUTF8(std::string_view s);
std::string FixUTF8(std::string_view s);
// Cut trims white space at both ends and keeps at most n characters (code points), marking a cut by
// "…"; a text short enough comes back as it was, byte for byte.
std::string Cut(std::string_view text, std::size_t n);
// DecodeRune reads one UTF-8 character at s[i]; invalid input gives U+FFFD with width 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* width);
void AppendRune(std::string& out, char32_t r);
// RuneCount counts characters; each invalid UTF-8 byte is one.
std::size_t RuneCount(std::string_view s);
// CutShort keeps s up to the first byte that is one of stops, and of that at most max bytes, never
// ending inside a character: the short forms of error texts.
std::string_view CutShort(std::string_view s, std::string_view stops, std::size_t max);

// AsciiLower lowers A to Z and leaves every other byte; EqualFoldAscii compares that way.
char AsciiLower(char c);
std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// EqualFoldName tells whether a member name read from JSON matches an ASCII field name without
// regard to case, as Unicode simple folding does: besides the ASCII letters, the Kelvin sign
// (U+212A) matches "k" and the long s (U+017F) matches "s".
bool EqualFoldName(std::string_view key, std::string_view name);

// Base64 is the standard alphabet with padding.
std::string Base64(std::string_view bytes);

// PercentEncode keeps ASCII letters, digits and the bytes of `keep`, writes a blank as "+" when
// spaceAsPlus, and every other byte as "%" and two upper-case hexadecimal digits.
void PercentEncode(std::string& out, std::string_view s, std::string_view keep, bool spaceAsPlus = false);
// The sets of the host API and the open platform: a path segment, and a form-encoded query value.
inline constexpr std::string_view kPathSegmentKeep = "-_.~$&+:=@";
inline constexpr std::string_view kQueryKeep = "-_.~";
// PercentDecode reads %XX escapes (and "+" as a blank when plusAsSpace); a malformed escape is
// kept as it stands.
std::string PercentDecode(std::string_view s, bool plusAsSpace = false);

}  // namespace base

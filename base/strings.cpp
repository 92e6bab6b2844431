/*
 * Works on text as raw bytes, with one strict UTF-8 decoder at the centre: trimming, cutting,
 * checking, repairing and counting all step through a string by the width it reports. Bad input
 * moves them on by one byte, so those loops always end. Case folding, Base64 and percent coding go
 * byte by byte and need no decoder. Functions that return a view point into the caller's text,
 * which must outlive the result.
 */
#include "base/strings.h"

namespace base {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    // Pushed before the end test, so the text after the last separator is kept even when it is
    // empty.
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t* width) {
  // No bounds check here: i must lie inside s, and each branch below tests n before it reads
  // further bytes.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *width = 1;
  if (c < 0x80) return c;
  std::size_t n = s.size() - i;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; they fall
  // through to the error return.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0xFFFD;
    *width = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0xFFFD;
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    // The second byte has a narrower range after two lead bytes: E0 needs at least A0, which bars
    // overlong forms, and ED at most 9F, which bars the surrogates from U+D800.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80) return 0xFFFD;
    *width = 3;
    // E4 B8 AD gives 4000 + E00 + 2D, which is U+4E2D.
    return ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0xFFFD;
    unsigned char c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    // F0 needs at least 90 to bar overlong forms, and F4 at most 8F to stay within U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0xFFFD;
    *width = 4;
    return ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((c2 & 0x3F) << 6) | (c3 & 0x3F);
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0, e = 0, w;
  while (b < s.size() && IsSpace(DecodeRune(s, b, &w))) b += w;
  // e ends up just past the last character that is not white space, so blanks inside the text
  // survive. If there is none, e stays 0 and the result is empty.
  for (std::size_t i = b; i < s.size(); i += w)
    if (!IsSpace(DecodeRune(s, i, &w))) e = i + w;
  return b < e ? s.substr(b, e - b) : std::string_view();
}

std::string Cut(std::string_view text, std::size_t n) {
  std::string_view t = TrimSpace(text);
  std::string out;
  std::size_t count = 0, w;
  for (std::size_t i = 0; i < t.size(); i += w) {
    char32_t r = DecodeRune(t, i, &w);
    // Tested only once a further character has been found, so a text of exactly n characters gets
    // no ellipsis. In a cut text, invalid bytes come out as U+FFFD.
    if (count == n) return out + "…";
    AppendRune(out, r);
    ++count;
  }
  return std::string(t);
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t w;
    // The width tells an error from a real U+FFFD in the text, which decodes to the same value but
    // is three bytes wide.
    if (DecodeRune(s, i, &w) == 0xFFFD && w == 1) return false;
    i += w;
  }
  return true;
}

std::string FixUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w;
    char32_t r = DecodeRune(s, i, &w);
    if (r == 0xFFFD && w == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, w));
    i += w;
  }
  return out;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, w = 0; i < s.size(); i += w, ++n) DecodeRune(s, i, &w);
  return n;
}

std::string_view CutShort(std::string_view s, std::string_view stops, std::size_t max) {
  s = s.substr(0, s.find_first_of(stops));
  if (s.size() <= max) return s;
  // s[cut] is the first byte dropped; while it is a continuation byte the cut would split a
  // character. With "中文" and max 4, cut moves back to 3 and "中" remains.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool EqualFoldName(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    // Each byte of name must match one character of key, which may be two or three bytes long, so
    // the two indexes advance separately.
    char want = AsciiLower(name[j++]);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (AsciiLower(key[i]) != want) return false;
      ++i;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size() && j == name.size();
}

std::string Base64(std::string_view in) {
  static constexpr char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  auto byte = [&](std::size_t k) -> unsigned { return k < in.size() ? static_cast<unsigned char>(in[k]) : 0; };
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // Bytes past the end count as zero, and the tests below write "=" in their place. "f" gives
    // 660000 in hex, whose top two groups are 25 and 32: "Zg==".
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += i + 1 < in.size() ? tbl[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? tbl[v & 63] : '=';
  }
  return out;
}

void PercentEncode(std::string& out, std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 7F; a negative value would index
  // outside hex.
  for (unsigned char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (spaceAsPlus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within s, so a final "%2" is copied as it is. Decoded bytes are not
    // read again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else if (plusAsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace base

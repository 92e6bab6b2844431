/*
 * Pins down the edge cases of the text helpers with literal inputs and results: empty pieces,
 * broken UTF-8, white space beyond ASCII, folding of names, padding and malformed escapes. Many
 * inputs are written as hex bytes so that the exact encoding is visible.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Every caller counts on the empty pieces: a reply's blank lines, a path's empty segments.
TEST(Strings, SplitKeepsEveryEmptyPiece) {
  using V = std::vector<std::string_view>;
  const struct {
    std::string_view in;
    V want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a", ""}},
      {"\n\na", {"", "", "a"}},
      {"\r\n", {"\r", ""}},  // a CR stays the caller's
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.in, '\n'), c.want) << c.in;
  EXPECT_EQ(Split("/a//b", '/'), (V{"", "a", "", "b"}));
}

TEST(Strings, FixUTF8ReplacesEachBadByte) {
  // The literals are split before "b" because it is a hex digit and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(FixUTF8("a\xff\xfe" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // The lead byte fails for want of a third byte and is passed alone; the continuation byte left
  // over then fails too, hence two replacements.
  EXPECT_EQ(FixUTF8("\xe4\xb8"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "a cut sequence";
  EXPECT_TRUE(ValidUTF8("中文"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80")) << "surrogates are not UTF-8";
}

TEST(Strings, TrimSpaceIsUnicode) {
  EXPECT_EQ(TrimSpace("\u3000 a b\t\n"), "a b");
  // C2 A0 is the no-break space.
  EXPECT_EQ(TrimSpace(" \xC2\xA0 "), "");
}

TEST(Strings, FoldingOfNames) {
  struct Case {
    std::string_view key, name;
    bool equal;
  } cases[] = {
      {"kind", "Kind", true},     {"KIND", "kind", true},         {"\xE2\x84\xAA" "ind", "Kind", true},
      {"\xC5\xBF" "ent", "Sent", true}, {"\xE2\x84\xAA" "ind", "xind", false}, {"kin", "Kind", false},
      {"kindx", "Kind", false},   {"\xC3\xA9", "e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldName(c.key, c.name), c.equal) << c.key << " " << c.name;
  EXPECT_TRUE(EqualFoldAscii("Content-Type", "content-type"));
  // The ASCII comparison knows no Kelvin sign: three bytes against one already differ in length.
  EXPECT_FALSE(EqualFoldAscii("\xE2\x84\xAA", "k"));
}

TEST(Strings, Base64) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("user:p@ss"), "dXNlcjpwQHNz");
}

TEST(Strings, PercentCoding) {
  std::string out;
  PercentEncode(out, "a b/c?d=é", kPathSegmentKeep);
  // "=" is in the path set and stays, while "/" and "?" are not and are escaped; "é" is escaped as
  // its two bytes.
  EXPECT_EQ(out, "a%20b%2Fc%3Fd=%C3%A9");
  out.clear();
  PercentEncode(out, "a b&c", kQueryKeep, true);
  EXPECT_EQ(out, "a+b%26c");
  // The unfinished "%2" at the end stays as it is.
  EXPECT_EQ(PercentDecode("a+b%26c%2", true), "a b&c%2");
  EXPECT_EQ(PercentDecode("a+b%zz"), "a+b%zz");
  EXPECT_EQ(PercentDecode("p%40ss%3A"), "p@ss:");
}

}  // namespace
}  // namespace base

#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace base {
namespace {

TEST(Json, StringEscapes) {
  struct {
    std::string in, want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"中文", "\"中文\""},
  };
  for (auto& c : cases) EXPECT_EQ(JsonString(c.in), c.want);
}

TEST(Json, IndentedLikeStateFiles) {
  JsonWriter w(true);
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().String("x").Int(2).EndArray();
  w.Key("c").BeginObject().EndObject().Key("d").BeginArray().EndArray().Key("e").Null().EndObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    2\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": null\n}");
  JsonWriter c;
  c.BeginObject().Key("a").BeginArray().Int(1).Bool(true).EndArray().EndObject();
  EXPECT_EQ(c.str(), R"({"a":[1,true]})");
}

TEST(Json, FloatsLikeGoAndNaNRefused) {
  EXPECT_EQ(FormatGoFloat(0.1, 'j'), "0.1");
  EXPECT_EQ(FormatGoFloat(1e21, 'j'), "1e+21");
  EXPECT_EQ(FormatGoFloat(1e20, 'j'), "100000000000000000000");
  EXPECT_EQ(FormatGoFloat(1e-7, 'j'), "1e-7");
  EXPECT_EQ(FormatGoFloat(3.0, 'j'), "3");
  EXPECT_EQ(FormatGoFloat(1e6, 'g'), "1e+06");
  EXPECT_EQ(FormatGoFloat(12.5, 'g'), "12.5");
  JsonWriter w;
  w.BeginArray().Double(NAN).EndArray();
  EXPECT_TRUE(w.error());
  JsonWriter inf;
  inf.Double(INFINITY);
  EXPECT_TRUE(inf.error());
}

TEST(Json, ParseFixesUTF8AndLimitsDepth) {
  auto d = JsonDoc::Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(MemberString(d->root(), "a"), "x\xEF\xBF\xBDy");

  std::string deep(kJsonMaxDepth + 5, '[');
  deep += std::string(kJsonMaxDepth + 5, ']');
  auto bad = JsonDoc::Parse(deep);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("nesting deeper"), std::string::npos);

  std::string hostile(300000, '[');
  EXPECT_FALSE(JsonDoc::Parse(hostile));
  EXPECT_FALSE(JsonDoc::Parse("{"));
}

TEST(Json, MemberIntRefusesNumbersBeyondItsRange) {
  auto d = JsonDoc::Parse(R"({"a":7,"b":-2.9,"c":1e300,"d":-1e19,"e":"7","f":9.2e18})");
  ASSERT_TRUE(d);
  EXPECT_EQ(MemberInt(d->root(), "a"), 7);
  EXPECT_EQ(MemberInt(d->root(), "b"), -2);
  EXPECT_EQ(MemberInt(d->root(), "c"), 0);  // as for a member of another type
  EXPECT_EQ(MemberInt(d->root(), "d"), 0);
  EXPECT_EQ(MemberInt(d->root(), "e"), 0);
  EXPECT_EQ(MemberInt(d->root(), "f"), 9200000000000000000);
}

}  // namespace
}  // namespace base

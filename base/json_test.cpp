/*
 * Pins both directions of the JSON code. The writing tests compare exact bytes from JsonString,
 * AppendJsonString, JsonWriter and FormatGoFloat; the reading tests parse small documents with
 * JsonDoc::Parse and look at what Member, MemberString, MemberInt and the leaf readers make of
 * them. Each reading test keeps its JsonDoc in a local for as long as it uses elements, because
 * these are valid only while the document lives.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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
  // The same in long text, at every place in a sixteen-byte step, after ASCII and after Chinese.
  const std::string more[][2] = {
      {"\xe2\x80\xa9x", R"(\u2029x)"},  {"\xe2\x82\xac", "\xe2\x82\xac"},  {"\xe2\x80", R"(\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
  };
  std::vector<std::pair<std::string, std::string>> all;
  for (auto& c : cases) all.emplace_back(c.in, c.want.substr(1, c.want.size() - 2));
  for (auto& m : more) all.emplace_back(m[0], m[1]);
  // The Chinese lead is nine bytes long, so the special bytes start at offsets 0 to 19 without it
  // and 9 to 28 with it. Either run of twenty covers every remainder modulo 16.
  for (const std::string lead : {"", "中文，"})
    for (std::size_t pad = 0; pad < 20; ++pad)
      for (auto& [in, want] : all) {
        std::string before = lead + std::string(pad, 'p'), after(23, 's');
        EXPECT_EQ(JsonString(before + in + after), "\"" + before + want + after + "\"") << pad << " " << want;
      }
  // Text made of escapes, written after what the string held.
  std::string many(5000, '<'), out = "x";
  // Each "<" grows from one byte to six, so 5000 of them need 30000 bytes, far more than the input
  // length suggests. The leading "x" must survive that growth.
  AppendJsonString(out, many);
  std::string want = "x\"";
  for (int i = 0; i < 5000; ++i) want += R"(\u003c)";
  EXPECT_EQ(out, want + "\"");
}

TEST(Json, IndentedLikeStateFiles) {
  JsonWriter w(true);
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().String("x").Int(2).EndArray();
  // The chain goes on with the same writer, so the comma before "c" depends on the state left by
  // EndArray. Empty containers stay on one line, without a line break between their brackets.
  w.Key("c").BeginObject().EndObject().Key("d").BeginArray().EndArray().Key("e").Null().EndObject();
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    2\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": null\n}");
  JsonWriter c;
  c.BeginObject().Key("a").BeginArray().Int(1).Bool(true).EndArray().EndObject();
  EXPECT_EQ(c.str(), R"({"a":[1,true]})");
}

TEST(Json, FloatsLikeGoAndNaNRefused) {
  EXPECT_EQ(FormatGoFloat(0.1, 'j'), "0.1");
  // The plain form ends just below 1e21: 1e20 is written out as 21 digits, while 1e21 takes an
  // exponent. At the small end 1e-7 lies under the 1e-6 limit, and its exponent has no padding
  // zero, unlike the two-digit exponent of style 'g' below.
  EXPECT_EQ(FormatGoFloat(1e21, 'j'), "1e+21");
  EXPECT_EQ(FormatGoFloat(1e20, 'j'), "100000000000000000000");
  EXPECT_EQ(FormatGoFloat(1e-7, 'j'), "1e-7");
  EXPECT_EQ(FormatGoFloat(3.0, 'j'), "3");
  EXPECT_EQ(FormatGoFloat(-0.0, 'j'), "-0.0");
  EXPECT_EQ(FormatGoFloat(0.0, 'j'), "0");
  EXPECT_EQ(FormatGoFloat(1e6, 'g'), "1e+06");
  EXPECT_EQ(FormatGoFloat(12.5, 'g'), "12.5");
  JsonWriter w;
  // The chained calls return the writer and not a result, so a refused number shows only in
  // error(), which has to be asked after writing.
  w.BeginArray().Double(NAN).EndArray();
  EXPECT_TRUE(w.error());
  JsonWriter inf;
  inf.Double(INFINITY);
  EXPECT_TRUE(inf.error());
}

TEST(Json, ParseFixesUTF8AndLimitsDepth) {
  auto d = JsonDoc::Parse("{\"a\":\"x\xffy\"}");
  ASSERT_TRUE(d) << d.error().Text();
  // The single bad byte becomes the three bytes of U+FFFD, and its neighbours stay as they were.
  EXPECT_EQ(MemberString(d->root(), "a"), "x\xEF\xBF\xBDy");

  // 1005 brackets are opened and all are closed, so depth is the sole reason to refuse this text,
  // and the message can be checked. The unclosed run of 300000 below has more than one fault, so
  // only its failure is asserted.
  std::string deep(kJsonMaxDepth + 5, '[');
  deep += std::string(kJsonMaxDepth + 5, ']');
  auto bad = JsonDoc::Parse(deep);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("nesting deeper"), std::string::npos);

  std::string hostile(300000, '[');
  EXPECT_FALSE(JsonDoc::Parse(hostile));
  EXPECT_FALSE(JsonDoc::Parse("{"));
}

TEST(Json, LoneSurrogatesReadAsReplacement) {
  struct {
    std::string json, want;
  } cases[] = {
      {R"("x\ud800y")", "x\uFFFDy"},
      {R"("\udc00")", "\uFFFD"},
      {R"("\uD800\u0041")", "\uFFFDA"},
      {R"("\ud800\ud800\udc00")", "\uFFFD\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
  };
  for (auto& c : cases) {
    // The raw ff byte in a second member makes one document need both repairs, so neither may undo
    // or shift the other.
    auto d = JsonDoc::Parse("{\"a\":" + c.json + ",\"bad\":\"\xff\"}");
    ASSERT_TRUE(d) << c.json << ": " << d.error().Text();
    EXPECT_EQ(MemberString(d->root(), "a"), c.want) << c.json;
    EXPECT_EQ(MemberString(d->root(), "bad"), "\uFFFD");
  }
  EXPECT_FALSE(JsonDoc::Parse(R"({"a":"\x"})")) << "other bad escapes still fail";
}

TEST(Json, NumbersTheParserRefusesReadAsDoubles) {
  // The long digits also stand inside a string, which must come back untouched, and ordinary
  // numbers follow the oversized ones, so that handling those cannot disturb what comes later. The
  // last, 2^64-1, still fits uint64 and has to stay an integer.
  auto d = JsonDoc::Parse(
      R"({"s":"123456789012345678901234567890","big":123456789012345678901234567890,"i":5,)"
      R"("neg":-9223372036854775809,"e20":100000000000000000000,"huge":1e400,"low":-1.8e308,"tiny":1e-400,)"
      R"("after":[7,18446744073709551615]})");
  ASSERT_TRUE(d) << d.error().Text();
  // The optional is dereferenced unchecked, so `key` must be present in the document above.
  auto num = [&](const char* key) { return Member(d->root(), key)->get_double().value(); };
  EXPECT_EQ(num("big"), 123456789012345678901234567890.0);
  EXPECT_TRUE(Member(d->root(), "i")->is_int64());
  // -2^63-1 is one below the int64 range, and the nearest double is -2^63.
  EXPECT_EQ(num("neg"), -9223372036854775808.0);
  EXPECT_EQ(num("e20"), 1e20);
  EXPECT_EQ(num("huge"), INFINITY);
  EXPECT_EQ(num("low"), -INFINITY);
  EXPECT_EQ(num("tiny"), 0.0);
  simdjson::dom::array after = Member(d->root(), "after")->get_array().value();
  EXPECT_EQ(after.at(0).get_int64().value(), 7);
  EXPECT_EQ(after.at(1).get_uint64().value(), 18446744073709551615u);
  EXPECT_EQ(MemberString(d->root(), "s"), "123456789012345678901234567890");
  // The closing brace is missing: accepting the oversized number must not hide that.
  EXPECT_FALSE(JsonDoc::Parse(R"({"a":1e400)")) << "a broken document still fails";
  EXPECT_FALSE(JsonDoc::Parse(R"({"a":01})"));
}

TEST(Json, ReadersNameWhereAMismatchStood) {
  auto d = JsonDoc::Parse(R"({"s":"x","n":7,"f":1.5,"e":1e3,"big":9223372036854775808,"inf":1e400,"b":true,)"
                          R"("a":[],"o":{},"z":null,"t":"1970-01-01T00:00:01Z"})");
  ASSERT_TRUE(d);
  auto at = [&](const char* key) { return *Member(d->root(), key); };
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  Stamp t;
  // The readers run in the order listed while this table is built, and they share s, b, i, f and
  // t. A bare leaf mismatch has no text and would look like a successful read here, hence
  // NameMismatch around each leaf reader.
  struct {
    Error err;
    const char* want;  // empty: read
  } cases[] = {
      {NameMismatch(ReadJsonString(at("s"), s), "Card.Text", "string"), ""},
      {NameMismatch(ReadJsonString(at("n"), s), "Card.Text", "string"),
       "json: cannot unmarshal number into Card.Text of type string"},
      {NameMismatch(ReadJsonString(at("a"), s), "Card.Text", "string"),
       "json: cannot unmarshal array into Card.Text of type string"},
      {NameMismatch(ReadJsonBool(at("o"), b), "State.was_on", "bool"),
       "json: cannot unmarshal object into State.was_on of type bool"},
      {NameMismatch(ReadJsonBool(at("z"), b), "State.was_on", "bool"),
       "json: cannot unmarshal null into State.was_on of type bool"},
      {NameMismatch(ReadJsonInt(at("n"), i), "Data.Epoch", "int64"), ""},
      // A fraction, an exponent or a value past int64 is no integer.
      {NameMismatch(ReadJsonInt(at("f"), i), "Data.Epoch", "int64"),
       "json: cannot unmarshal number into Data.Epoch of type int64"},
      {NameMismatch(ReadJsonInt(at("e"), i), "Data.Epoch", "int64"),
       "json: cannot unmarshal number into Data.Epoch of type int64"},
      {NameMismatch(ReadJsonInt(at("big"), i), "Data.Epoch", "int64"),
       "json: cannot unmarshal number into Data.Epoch of type int64"},
      {NameMismatch(ReadJsonNumber(at("inf"), f), "State.spent", "float64"), ""},
      {NameMismatch(ReadJsonNumber(at("b"), f), "State.spent", "float64"),
       "json: cannot unmarshal bool into State.spent of type float64"},
      {NameMismatch(Error::New("boom"), "Data.Epoch", "int64"), "boom"},
      {JsonMismatch(at("a"), "Data"), "json: cannot unmarshal array into Data"},
      {ReadJsonStamp(at("n"), "Card.ClosedAt", t), "json: cannot unmarshal number into Card.ClosedAt of type time"},
      {ReadJsonStamp(at("s"), "Card.ClosedAt", t), R"(json: Card.ClosedAt: "x" is no RFC 3339 time)"},
      {ReadJsonStamp(at("t"), "Card.ClosedAt", t), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
  // Failed reads came after the good ones for s and i, so these values also show that a mismatch
  // leaves the field as it was.
  EXPECT_EQ(s, "x");
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(std::isinf(f) && f > 0) << "the caller refuses an infinity";
  EXPECT_EQ(t, WallTime{} + std::chrono::seconds(1));
}

TEST(Json, MemberIntRefusesWhatInt64CannotHold) {
  // A result of 0 does not tell a refused value from an absent one. 9.3e18 lies just above 2^63,
  // about 9.22e18, and converting such a double to int64 is undefined in C++, so the range has to
  // be settled before the cast.
  struct {
    const char* json;
    std::int64_t want;
  } cases[] = {
      {R"({"code":42})", 42},         {R"({"code":-7})", -7},     {R"({"code":2.5})", 2},
      {R"({"code":1e300})", 0},       {R"({"code":-1e300})", 0},  {R"({"code":9.3e18})", 0},
      {R"({"code":18446744073709551615})", 0}, {R"({"code":1e400})", 0}, {R"({"code":"5"})", 0},
      {R"({"other":5})", 0},
  };
  for (auto& c : cases) {
    auto d = JsonDoc::Parse(c.json);
    ASSERT_TRUE(d) << c.json;
    EXPECT_EQ(MemberInt(d->root(), "code"), c.want) << c.json;
  }
}

}  // namespace
}  // namespace base

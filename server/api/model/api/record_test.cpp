// The wire rules on the contract records and a few of the records the plugin exchanges.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <cmath>

#include "api/records.h"
#include "base/json.h"
#include "server/api/model/api/records_test.h"
#include "server/api/fail/fail.h"

namespace {

using rectest::enc;

// Absence shows in two ways: an optional field disappears, while a required one is written as its
// empty value or as null.
TEST(Records, RequiredAndOptionalWriting) {
  api::Receipt r;  // required texts and enumerations are always written
  EXPECT_EQ(enc(r), R"({"command_id":"","outcome":0,"recorded_at":""})");
  // Set last, yet written between outcome and recorded_at, because the field table decides the
  // order.
  r.version = "";  // a present optional text is written even when empty
  EXPECT_EQ(enc(r), R"({"command_id":"","outcome":0,"version":"","recorded_at":""})");

  api::ErrorResponse e;  // an absent required record is null
  EXPECT_EQ(enc(e), R"({"error":null})");

  api::ListSessionCopyMessagesResult page;  // an absent required list is null, an empty one []
  EXPECT_EQ(enc(page), R"({"items":null,"more":false})");
  // Makes the list present without giving it entries, which turns null into [].
  page.items.emplace();
  EXPECT_EQ(enc(page), R"({"items":[],"more":false})");
}

// Marked means the field's writeEmpty flag is set. Both lists are optional and present but empty,
// so the flag alone makes the difference.
TEST(Records, MarkedAndUnmarkedLists) {
  api::SendSessionOpRequest req;
  req.write_meta = api::WriteMeta{};
  req.write_meta->command_id = "feishu-k";
  req.kind = api::SessionOpKind::ANSWER;
  req.session_refs.emplace();  // unmarked: left out when empty
  EXPECT_EQ(enc(req), R"({"write_meta":{"command_id":"feishu-k"},"kind":4})");
  req.answers.emplace();  // marked: an empty one is written
  EXPECT_EQ(enc(req), R"({"write_meta":{"command_id":"feishu-k"},"kind":4,"answers":[]})");
}

TEST(Records, MapsInKeyOrderBytesAsBase64EscapesAndBadUTF8) {
  api::Error e;
  e.code = api::Code::NOT_FOUND;
  e.message = "a<b>&c\xe2\x80\xa8\xff";
  // Inserted out of order on purpose. Keys are expected in byte order, which puts the capital of
  // "Alpha" before "alpha".
  e.details.emplace();
  (*e.details)["zeta"] = "1";
  (*e.details)["Alpha"] = "2";
  (*e.details)["alpha"] = "3";
  EXPECT_EQ(enc(e),
            R"({"code":2,"message":"a\u003cb\u003e\u0026c\u2028\ufffd","details":{"Alpha":"2","alpha":"3","zeta":"1"}})");

  // Any record with a required bytes field will do, so the tables are searched rather than one
  // record named.
  const rec::RecordDesc* withBytes = nullptr;
  for (auto* d : rec::AllRecords())
    for (std::size_t i = 0; i < d->count && !withBytes; ++i)
      if (d->fields[i].type->kind == rec::Kind::Bytes && !d->fields[i].optional) withBytes = d;
  ASSERT_NE(withBytes, nullptr);
  // The loop has no break, so the last bytes field of the record is the one used.
  std::string field;
  for (std::size_t i = 0; i < withBytes->count; ++i)
    if (withBytes->fields[i].type->kind == rec::Kind::Bytes) field = withBytes->fields[i].wire;
  auto r = withBytes->make();
  // "aGk=" is base64 for "hi". An error converts to true, so ASSERT_FALSE demands success here and
  // below.
  ASSERT_FALSE(rec::Decode("{\"" + field + "\":\"aGk=\"}", *r));
  EXPECT_NE(enc(*r).find("\"" + field + "\":\"aGk=\""), std::string::npos);
  EXPECT_TRUE(rec::Decode("{\"" + field + "\":\"aGk\"}", *r)) << "padding is required";
}

TEST(Records, ReadingIgnoresCaseAndUnknownMembers) {
  api::Error e;
  // The folded spellings reach their fields, and the nested value of the unknown `extra` is
  // skipped whole.
  ASSERT_FALSE(rec::Decode(R"({"Code":5,"MESSAGE":"m","extra":{"x":[1,2]},"fIeLd":"f"})", e));
  EXPECT_EQ(e.code, api::Code::COMMAND_REUSED);
  EXPECT_EQ(e.message, "m");
  EXPECT_EQ(e.GetField(), "f");
  // Exact names win over folded ones, and the Kelvin sign folds onto k.
  api::WriteMeta w;
  // Exactness decides which field a key picks, not which of two members counts: both keys pick
  // command_id here, and the second overwrites the first.
  ASSERT_FALSE(rec::Decode("{\"command_id\":\"a\",\"COMMAND_ID\":\"b\"}", w));
  EXPECT_EQ(w.command_id, "b") << "the later member wins, as in Go";
  api::Reason reason;
  // The literal is split after \xAA because the following e would otherwise be read as another hex
  // digit.
  ASSERT_FALSE(rec::Decode("{\"\xE2\x84\xAA" "ey\":\"kelvin\"}", reason));
  EXPECT_EQ(reason.key, "kelvin");
}

// Null is no mismatch for any kind: required fields fall back to their empty value, and optional
// ones become absent.
TEST(Records, NullMembers) {
  api::Error e;
  ASSERT_FALSE(rec::Decode(R"({"code":null,"message":null,"field":null,"details":null,"reason":null})", e));
  EXPECT_EQ(e.code, api::Code::UNSPECIFIED);
  EXPECT_FALSE(e.IsSetField());
  EXPECT_FALSE(e.IsSetDetails());
  EXPECT_FALSE(e.IsSetReason());
  // The getter of an absent record gives a null pointer, not an empty record.
  EXPECT_EQ(e.GetReason(), nullptr);
}

TEST(Records, TypeMismatchesFailTheWholeDecoding) {
  // The two long integers sit at the edge of int64: 9223372036854775808 is one above the largest
  // value, and its negative is the smallest.
  struct {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"code":"NOT_FOUND"})", false},       // enumerations are numbers
      {R"({"message":5})", false},              // a number for a text
      {R"({"details":[]})", false},             // an array for a map
      {R"({"reason":"r"})", false},             // a text for a record
      {R"({"retry_after_ms":1.0})", false},     // integers take integer literals only
      {R"({"retry_after_ms":1e2})", false},
      {R"({"retry_after_ms":1e400})", false},
      {R"({"retry_after_ms":9223372036854775808})", false},
      {R"({"retry_after_ms":-9223372036854775808})", true},
      {R"({"code":12})", true},  // values outside the list travel unchanged
      {R"({"reason":{"key":"k","parts":{"p":{"key":"q"}}}})", true},
  };
  for (auto& c : cases) {
    // A fresh record for each case, so nothing carries over from the one before.
    api::Error e;
    auto err = rec::Decode(c.json, e);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.Text();
  }
  api::Error e;
  // The leaf knows only that it met a string; the field and its schema type are added one level
  // up, in readRecord.
  EXPECT_EQ(rec::Decode(R"({"code":"NOT_FOUND"})", e).Text(),
            "json: cannot unmarshal string into field Error.code of type Code");
}

// Broken text and huge numbers in members nobody reads must not cost the person a whole page of
// messages.
TEST(Records, OddMembersDoNotFailAPage) {
  // Shared by the three messages. It lacks seq, which each message adds at its end, so a right seq
  // shows that reading went on past the odd parts.
  std::string msg =
      R"("author":2,"revision":0,"final":true,"runtime_id":"r","created_at":"c","updated_at":"u")";
  std::string page = R"({"items":[)"
                     R"({"id":"m1","text":"a\ud800b\udc00",)" + msg + R"(,"seq":1},)"
                     R"({"id":"m2","text":"t","odd":{"n":[123456789012345678901234567890,1e400,-1e999],"s":"\udc00"},)" +
                     msg + R"(,"seq":2,"more_odd":-99999999999999999999},)"
                     R"({"id":"m3","text":"\ud83d\ude00",)" + msg + R"(,"seq":3}],"more":true})";
  api::ListSessionCopyMessagesResult r;
  ASSERT_FALSE(rec::Decode(page, r)) << rec::Decode(page, r).Text();
  ASSERT_EQ(r.GetItems().size(), 3u);
  // Each lone surrogate half becomes one U+FFFD, and the letters around them stay.
  EXPECT_EQ(r.GetItems()[0].text, "a\uFFFDb\uFFFD");
  EXPECT_EQ(r.GetItems()[1].seq, 2);
  EXPECT_EQ(r.GetItems()[2].text, "\U0001F600");
  EXPECT_EQ(r.GetItems()[2].seq, 3);
  EXPECT_TRUE(r.more);

  // In a known integer field such numbers are out of range, as any other.
  for (const char* seq : {"123456789012345678901234567890", "1e400", "-1e400"}) {
    // The same numbers now meet a known int64 field, where they fail with the ordinary mismatch
    // text.
    api::Message m;
    EXPECT_EQ(rec::Decode(std::string(R"({"seq":)") + seq + "}", m).Text(),
              "json: cannot unmarshal number into field Message.seq of type int64")
        << seq;
  }
}

TEST(Records, Float64FieldsTakeAnyNumberInRange) {
  // Too small is not an error: 1e-400 rounds to 0. Too large is: -1.8e308 lies just beyond the
  // double range, which ends near 1.797e308.
  struct {
    const char* json;
    double want;
    bool ok;
  } cases[] = {
      {"100000000000000000000", 1e20, true},
      {"-100000000000000000000", -1e20, true},
      {"123456789012345678901234567890", 1.2345678901234568e29, true},
      {"18446744073709551615", 18446744073709551615.0, true},
      {"2.5", 2.5, true},
      {"1e-400", 0, true},
      {"1e400", 0, false},
      {"-1.8e308", 0, false},
  };
  for (auto& c : cases) {
    api::TranscribeResult r;
    auto err = rec::Decode(std::string(R"({"seconds":)") + c.json + "}", r);
    EXPECT_EQ(!err, c.ok) << c.json << ": " << err.Text();
    if (c.ok) {
      // Compared exactly, without tolerance: the parser must give the nearest double.
      EXPECT_EQ(r.seconds, c.want) << c.json;
    }
  }
  // The writer gives plain digits up to 1e21; they read back to the same double.
  for (double v : {1e20, -1e20, 2.5e20, 18446744073709551616.0, 9.999999999999999e20, 123456789.25, -0.0}) {
    // Several of these values, such as 2.5e20, are written as plain digits that fit no 64-bit
    // integer, so the reader has to take them as doubles.
    api::TranscribeResult r, back;
    r.seconds = v;
    std::string json = enc(r);
    ASSERT_FALSE(rec::Decode(json, back)) << json;
    EXPECT_EQ(back.seconds, v) << json;
    // -0.0 == 0.0 holds, so the comparison above would miss a lost minus sign.
    EXPECT_EQ(std::signbit(back.seconds), std::signbit(v)) << json;
  }
}

// 2147483647 is the largest int32. One more fails for limit but passes for context_tokens, so the
// range follows the field's kind, not the JSON number.
TEST(Records, NumberRangesPerField) {
  api::ListSessionCopyMessagesRequest r;  // limit is an int32
  EXPECT_FALSE(rec::Decode(R"({"limit":2147483647})", r));
  EXPECT_TRUE(rec::Decode(R"({"limit":2147483648})", r));
  api::Turn t;  // context_tokens is an int64
  EXPECT_FALSE(rec::Decode(R"({"context_tokens":2147483648})", t));
}

// Following this many levels by recursion could exhaust the stack, so the input must be refused
// with an error instead of crashing the process.
TEST(Records, DeepNestingIsRefusedNotFollowed) {
  std::string json;
  const int levels = 200000;
  // Each level opens two objects, the reason and its `parts` map, so two braces close it.
  for (int i = 0; i < levels; ++i) json += R"({"key":"k","parts":{"p":)";
  json += "null";
  for (int i = 0; i < levels; ++i) json += "}}";
  api::Reason r;
  auto err = rec::Decode(json, r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nesting deeper"), std::string::npos) << err.Text();
}

TEST(Records, FloatsThatJSONCannotCarry) {
  // The field must be required: its slot is then a bare double, which the raw write further down
  // relies on. An optional one also holds a flag.
  const rec::RecordDesc* withFloat = nullptr;
  for (auto* d : rec::AllRecords())
    for (std::size_t i = 0; i < d->count && !withFloat; ++i)
      if (d->fields[i].type->kind == rec::Kind::Float64 && !d->fields[i].optional) withFloat = d;
  ASSERT_NE(withFloat, nullptr);
  auto r = withFloat->make();
  std::string name;
  // With several such fields the last one wins, and the later steps find it again by name.
  for (std::size_t i = 0; i < withFloat->count; ++i)
    if (withFloat->fields[i].type->kind == rec::Kind::Float64 && !withFloat->fields[i].optional)
      name = withFloat->fields[i].wire;
  // 0.25 is exact in binary, so it comes back with the same digits.
  ASSERT_FALSE(rec::Decode("{\"" + name + "\":0.25}", *r));
  EXPECT_NE(enc(*r).find("\"" + name + "\":0.25"), std::string::npos);
  // A value JSON cannot hold cannot be read, so set it through the slot.
  for (std::size_t i = 0; i < withFloat->count; ++i)
    if (withFloat->fields[i].wire == name)
      *reinterpret_cast<double*>(reinterpret_cast<char*>(r.get()) + withFloat->fields[i].offset) = 1.0 / 0.0;
  // The failure shows only in the result: the writer puts null in the text and notes the error,
  // and Encode then drops the text.
  auto bad = rec::Encode(*r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: +Inf");
}

TEST(Records, DisplayForms) {
  EXPECT_EQ(api::String(api::Code::UNAVAILABLE), "UNAVAILABLE");
  // 12 has no name in the table. Such values still decode and encode unchanged; only their display
  // falls back to <UNSET>.
  EXPECT_EQ(api::String(static_cast<api::Code>(12)), "<UNSET>");
  EXPECT_EQ(api::String(static_cast<api::WriteOutcome>(3)), "<UNSET>");
  EXPECT_EQ(api::String(static_cast<api::SessionState>(2)), "<UNSET>");
  EXPECT_EQ(api::String(static_cast<api::SessionStatus>(1)), "<UNSET>");

  api::WriteMeta w;
  w.command_id = "abc";
  // Display uses the field's `camel` name, CommandID, not the JSON name command_id.
  EXPECT_EQ(rec::Display(w), "WriteMeta({CommandID:abc})");
  api::Receipt r;
  r.command_id = "c1";
  r.outcome = api::WriteOutcome::APPLIED;
  r.recorded_at = "t";
  // Absent optional fields are shown as <nil>, though the JSON form leaves them out.
  EXPECT_EQ(rec::Display(r), "Receipt({CommandID:c1 Outcome:APPLIED Version:<nil> RecordedAt:t})");
  EXPECT_EQ(rec::Display(api::PageInfo{}), "PageInfo({NextCursor:<nil>})");
  EXPECT_EQ(rec::Display(nullptr), "<nil>");

  api::Error e;
  e.code = static_cast<api::Code>(12);
  e.details.emplace();
  (*e.details)["b"] = "2";
  (*e.details)["a"] = "1";
  e.reason = api::Reason{};
  e.reason->key = "k";
  // A required empty text leaves nothing after its colon, absent maps show as map[] rather than
  // <nil>, and map entries are sorted by key.
  EXPECT_EQ(rec::Display(e),
            "Error({Code:<UNSET> Message: Field:<nil> Details:map[a:1 b:2] "
            "Reason:Reason({Key:k Args:map[] Parts:map[]}) RetryAfterMs:<nil>})");
}

// Getters need no presence check first: absent records give a null pointer, and absent texts and
// lists give an empty value.
TEST(Records, GettersYieldEmptyValues) {
  api::SessionOpResult res;
  EXPECT_EQ(res.GetReceipt(), nullptr);
  EXPECT_FALSE(res.IsSetReceipt());
  api::WriteMeta w;
  EXPECT_EQ(w.GetCommandID(), "");
  api::HeldRequest h;
  EXPECT_EQ(h.GetDetail(), nullptr);
  EXPECT_EQ(h.GetAnswerChoice(), "");
  EXPECT_TRUE(h.GetQuestions().empty());
  api::Message m;
  EXPECT_EQ(m.GetTurnID(), "");
  EXPECT_EQ(m.GetHostKind(), "");
}

TEST(Records, CopiesAreDeep) {
  api::ErrorResponse a;
  a.error = api::Error{};
  a.error->message = "one";
  // The copy must own a separate Error; if the two shared one, the change through b would show in
  // a as well.
  api::ErrorResponse b = a;
  b.error->message = "two";
  EXPECT_EQ(a.error->message, "one");
}

TEST(Records, RequiredMemberCheckWalksNestedRecordsAndLists) {
  // Runs the check on the raw JSON without decoding, and turns the result into a short text such
  // as "missing more".
  auto check = [](const rec::RecordDesc& d, const std::string& json) {
    // Has to outlive the check, because the root element refers to its data.
    auto doc = base::JsonDoc::Parse(json);
    EXPECT_TRUE(doc);
    auto m = rec::CheckRequired(d, doc->root());
    // Indexed by Missing::What, so the order must stay None, Required, NotObject, NotArray.
    static const char* what[] = {"ok", "missing", "not object", "not array"};
    return std::string(what[m.what]) + (m.path.empty() ? "" : " " + m.path);
  };
  const auto& page = api::ListSessionCopyMessagesResult::Descriptor();
  std::string msg =
      R"({"id":"m","author":2,"text":"t","revision":0,"final":true,"runtime_id":"r","created_at":"c","updated_at":"u","seq":1})";
  // The same message without text, the one required member the list case below should report.
  std::string noText =
      R"({"id":"m","author":2,"revision":0,"final":true,"runtime_id":"r","created_at":"c","updated_at":"u","seq":1})";
  EXPECT_EQ(check(page, R"({"items":[],"more":false})"), "ok");
  EXPECT_EQ(check(page, R"({"items":[]})"), "missing more");
  EXPECT_EQ(check(page, R"({"Items":[],"more":true})"), "missing items") << "capitals count here";
  EXPECT_EQ(check(page, R"({"items":null,"more":true})"), "missing items");
  // Three good messages come first, so the index 3, counted from zero, shows that the walk passes
  // them and names the right entry.
  EXPECT_EQ(check(page, "{\"items\":[" + msg + "," + msg + "," + msg + "," + noText + "],\"more\":true}"),
            "missing items[3].text");
  // A wrong container is reported at the list itself, a wrong element with its index.
  EXPECT_EQ(check(page, R"({"items":{},"more":true})"), "not array items");
  EXPECT_EQ(check(page, R"({"items":[1],"more":true})"), "not object items[0]");
  const auto& copy = api::GetSessionCopyResult::Descriptor();
  std::string session =
      R"({"id":"s","project_id":"p","title":"t","harness":"h","state":1,"device_id":"d","version":"v","created_at":"c","updated_at":"u"})";
  // A status that is present must be complete although the field is optional; the next case leaves
  // it out and passes.
  EXPECT_EQ(check(copy, "{\"session\":" + session + R"(,"device":"d","level":1,"status":{"status":1,"needs_you":false}})"),
            "missing status.session");
  EXPECT_EQ(check(copy, "{\"session\":" + session + R"(,"device":"d","level":1})"), "ok");
  EXPECT_EQ(check(copy, R"({"session":"x","device":"d","level":1})"), "not object session");
}

TEST(Fail, PlaceholderPattern) {
  // Placeholder() would compile the pattern by itself; calling this first is harmless, as a second
  // call does nothing.
  fail::InitPatterns();
  // The braces belong to the match, and a digit may follow the first letter but not replace it.
  EXPECT_TRUE(RE2::FullMatch("{name_1}", fail::Placeholder()));
  EXPECT_FALSE(RE2::FullMatch("{Name}", fail::Placeholder()));
  EXPECT_FALSE(RE2::FullMatch("{1a}", fail::Placeholder()));
}

}  // namespace

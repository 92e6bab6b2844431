// Every record of the schema: the figures of the manifest, a generic round trip of each record
// filled in every field, and hand-written golden JSON for the records the plugin exchanges.
#include <gtest/gtest.h>

#include <simdjson.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "api/records.h"
#include "base/json.h"
#include "server/api/model/api/records_test.h"

namespace {

using rectest::enc;

// The expected figures are literals checked against both the manifest and the compiled tables, so
// a change in the number of records, enumerations or marked fields must be made here as well.
TEST(Schema, ManifestFigures) {
  std::ifstream in(VELK_RECORDS_MANIFEST);
  ASSERT_TRUE(in) << VELK_RECORDS_MANIFEST;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::JsonDoc::Parse(text.str());
  ASSERT_TRUE(doc);
  simdjson::dom::array records = doc->root()["records"].get_array().value();
  simdjson::dom::array enums = doc->root()["enums"].get_array().value();
  EXPECT_EQ(records.size(), 1085u);
  EXPECT_EQ(enums.size(), 82u);
  // Only fields marked "written when empty" are counted, sorted by the prefix of their type text.
  // The prefixes end in a space, and whatever is neither a list nor a map falls into recs.
  int lists = 0, maps = 0, recs = 0;
  std::map<std::string, std::string> areas;
  for (auto r : records) {
    areas[std::string(r["name"].get_string().value())] = std::string(r["area"].get_string().value());
    for (auto f : simdjson::dom::array(r["fields"].get_array().value())) {
      bool marked = false;
      for (auto m : simdjson::dom::array(f["marks"].get_array().value()))
        marked |= m.get_string().value() == "written when empty";
      if (!marked) continue;
      std::string_view type = f["type"].get_string().value();
      if (type.starts_with("list ")) ++lists;
      else if (type.starts_with("map ")) ++maps;
      else ++recs;
    }
  }
  EXPECT_EQ(lists, 27);
  EXPECT_EQ(maps, 5);
  EXPECT_EQ(recs, 2);
  // operator[] adds an empty string for a name the manifest lacks, so a record that is gone fails
  // the comparison here instead of throwing.
  EXPECT_EQ(areas["Error"], "common/errors");
  EXPECT_EQ(areas["Reason"], "common/errors");
  EXPECT_EQ(areas["WriteMeta"], "common/types");
  EXPECT_EQ(areas["Receipt"], "common/types");
  EXPECT_EQ(areas["PageInfo"], "common/types");
  EXPECT_EQ(areas["ErrorResponse"], "http/apierror/error");
  EXPECT_EQ(areas["QuestionAnswer"], "data/question");
  EXPECT_EQ(rec::AllRecords().size(), 1085u);
  EXPECT_EQ(rec::AllEnums().size(), 82u);
}

// fill writes a JSON object with a value in every field of the record, nested records filled too
// (down to a fixed depth, for records that hold themselves).
void fill(std::string& out, const rec::RecordDesc& d, int depth, int& counter);
bool truncated = false;  // a record nested past the depth was written as {}

// Appends one JSON value that fits t, calling itself for elements and fill for records. The shared
// counter makes most texts and numbers in a document differ, so swapped fields show up in the
// comparison.
void fillValue(std::string& out, const rec::Type& t, int depth, int& counter) {
  ++counter;
  switch (t.kind) {
    case rec::Kind::Text: out += "\"t" + std::to_string(counter) + "<\\u00e9>\""; break;
    case rec::Kind::Bytes: out += "\"aGVsbG8=\""; break;
    case rec::Kind::Bool: out += counter % 2 ? "true" : "false"; break;
    // The remainder keeps the number between 0 and 99, inside the int8 range: counter 250 gives
    // 50, where 250 itself would not fit.
    case rec::Kind::Int8: out += std::to_string(counter % 100); break;
    case rec::Kind::Int32:
    case rec::Kind::Int64: out += std::to_string(counter); break;
    case rec::Kind::Float64: out += "0.5"; break;
    case rec::Kind::Enum: {
      const auto* e = t.enumeration();
      // The last listed value is taken, or 1 for an enumeration that lists none.
      out += std::to_string(e->count ? e->values[e->count - 1].value : 1);
      break;
    }
    case rec::Kind::Record:
      // Without this limit a record that holds itself would recurse forever. With direct nesting
      // from depth 0, four nested levels are filled and the fifth becomes {}. Lists and maps use
      // up a level too.
      if (depth > 3) {
        out += "{}";
        truncated = true;
      }
      else
        fill(out, *t.record(), depth + 1, counter);
      break;
    case rec::Kind::List:
      // Two elements rather than one, so that the separator and the order of elements are
      // exercised.
      out += '[';
      fillValue(out, *t.elem, depth + 1, counter);
      out += ',';
      fillValue(out, *t.elem, depth + 1, counter);
      out += ']';
      break;
    case rec::Kind::Map:
      // The keys are given in descending order on purpose of the check: the encoder writes "a"
      // before "b", so the first encoding already differs from this input.
      out += "{\"b\":";
      fillValue(out, *t.elem, depth + 1, counter);
      out += ",\"a\":";
      fillValue(out, *t.elem, depth + 1, counter);
      out += '}';
      break;
  }
}

void fill(std::string& out, const rec::RecordDesc& d, int depth, int& counter) {
  out += '{';
  for (std::size_t i = 0; i < d.count; ++i) {
    if (i) out += ',';
    out += '"';
    // The wire name goes in unescaped, so it must not hold a quote or a backslash.
    out += d.fields[i].wire;
    out += "\":";
    // Depth is passed on unchanged. It grows in fillValue, on entering a record, list or map.
    fillValue(out, *d.fields[i].type, depth, counter);
  }
  out += '}';
}

// The generated JSON is decoded, encoded, decoded and encoded again, and the two encodings are
// compared. The generated text itself is no yardstick, because its escapes and map order differ
// from what the encoder writes.
TEST(Schema, EveryRecordRoundTrips) {
  for (const auto* d : rec::AllRecords()) {
    std::string json;
    int counter = 0;
    // The flag is shared by the whole run, so it is cleared before each record is filled.
    truncated = false;
    fill(json, *d, 0, counter);
    auto r = d->make();
    // Addresses are compared, not contents: a record made from a descriptor must report that same
    // descriptor object.
    ASSERT_EQ(&r->Desc(), d);
    // Decode returns an error that tests true on failure. The second Decode runs only when the
    // assertion fails, to get the message text.
    ASSERT_FALSE(rec::Decode(json, *r)) << d->name << ": " << rec::Decode(json, *r).Text();
    std::string once = enc(*r);
    auto again = d->make();
    ASSERT_FALSE(rec::Decode(once, *again)) << d->name;
    EXPECT_EQ(enc(*again), once) << d->name;
    EXPECT_EQ(rec::Display(*again), rec::Display(*r)) << d->name;
    // Every member was present, so the required-member check passes.
    auto doc = base::JsonDoc::Parse(once);
    ASSERT_TRUE(doc);
    // A record cut off as {} lacks its required members, so the check would rightly report them
    // missing.
    if (!truncated) {
      EXPECT_EQ(rec::CheckRequired(*d, doc->root()).what, rec::Missing::None) << d->name;
    }
  }
}

// Each listed value must give back its own name, so two names for one value would fail here.
TEST(Schema, EveryEnumerationDisplays) {
  for (const auto* e : rec::AllEnums()) {
    ASSERT_GT(e->count, 0u) << e->name;
    // Starting from 0, this ends at or above the highest listed value, so max + 1 is sure to be
    // unlisted: values 1 to 4 give 5. The check of -1 holds only while no enumeration lists -1.
    std::int64_t max = 0;
    for (std::size_t i = 0; i < e->count; ++i) {
      EXPECT_EQ(rec::EnumName(*e, e->values[i].value), e->values[i].name);
      max = std::max(max, e->values[i].value);
    }
    EXPECT_EQ(rec::EnumName(*e, max + 1), "<UNSET>") << e->name;
    EXPECT_EQ(rec::EnumName(*e, -1), "<UNSET>") << e->name;
  }
}

TEST(Schema, RequiredCheckOfAnEmptyObjectNamesTheFirstRequiredField) {
  for (const auto* d : rec::AllRecords()) {
    // The search follows the order of the field table and stops at the first field that is not
    // optional. It stays null when all are optional, and then even {} must pass.
    const rec::Field* first = nullptr;
    for (std::size_t i = 0; i < d->count && !first; ++i)
      if (!d->fields[i].optional) first = &d->fields[i];
    auto doc = base::JsonDoc::Parse("{}");
    auto m = rec::CheckRequired(*d, doc->root());
    if (first) {
      EXPECT_EQ(m.what, rec::Missing::Required) << d->name;
      // The path is the bare wire name, since the gap is at the top level.
      EXPECT_EQ(m.path, first->wire) << d->name;
    } else {
      EXPECT_EQ(m.what, rec::Missing::None) << d->name;
    }
  }
}

// Golden JSON, written by hand from the records' definitions.

template <class T>
void golden(const std::string& json) {
  T r;
  // A failed assertion leaves only this helper, and the calling test goes on.
  ASSERT_FALSE(rec::Decode(json, r)) << rec::Decode(json, r).Text();
  EXPECT_EQ(enc(r), json);
}

TEST(Golden, SendSessionOpInput) {
  api::SendSessionOpRequest in;
  in.write_meta = api::WriteMeta{};
  in.write_meta->command_id = "feishu-0123456789abcdef0123456789abcdef";
  in.id = "op_0123456789abcdef0123456789abcdef";
  in.kind = api::SessionOpKind::INPUT;
  in.session_id = "sess-1";
  in.text = "帮我看一下 <PR> & 回复";
  const std::string want =
      R"({"write_meta":{"command_id":"feishu-0123456789abcdef0123456789abcdef"},"id":"op_0123456789abcdef0123456789abcdef","kind":2,"session_id":"sess-1","text":"帮我看一下 \u003cPR\u003e \u0026 回复"})";
  // The kind goes out as its number, 2. The Chinese text stays as UTF-8 while the markup
  // characters are escaped, and members that were not set leave no key behind.
  EXPECT_EQ(enc(in), want);
  golden<api::SendSessionOpRequest>(want);
}

TEST(Golden, SendSessionOpAnswers) {
  api::SendSessionOpRequest a;
  a.write_meta = api::WriteMeta{};
  a.write_meta->command_id = "feishu-k";
  a.id = "op_k";
  a.kind = api::SessionOpKind::ANSWER;
  a.session_id = "s";
  a.request_id = "r";
  a.choice = "allow";
  EXPECT_EQ(enc(a),
            R"({"write_meta":{"command_id":"feishu-k"},"id":"op_k","kind":4,"session_id":"s","request_id":"r","choice":"allow"})");
  // Resetting the choice removes its key altogether, so the next encoding shows answers directly
  // after request_id.
  a.choice.reset();
  api::QuestionAnswer qa;
  qa.question_id = "q1";
  qa.selections = std::vector<std::string>{"Option A"};
  a.answers = std::vector<api::QuestionAnswer>{qa};
  const std::string want =
      R"({"write_meta":{"command_id":"feishu-k"},"id":"op_k","kind":4,"session_id":"s","request_id":"r","answers":[{"question_id":"q1","selections":["Option A"]}]})";
  EXPECT_EQ(enc(a), want);
  golden<api::SendSessionOpRequest>(want);
}

TEST(Golden, Message) {
  // The \n in the raw string is a JSON escape, not a line break. The empty "recalled" list must
  // survive as [].
  golden<api::Message>(
      R"({"id":"m1","author":2,"text":"好的，已完成。\n- item","revision":3,"final":true,"turn_id":"t1","runtime_id":"rt1","created_at":"2026-12-16T09:50:18.123Z","updated_at":"2026-12-16T09:51:00Z","seq":42,"host_kind":"note","host_ref":"ref","author_account_id":"acc","memory":{"chosen":["a"],"recalled":[],"injection_id":"inj"},"actions":[{"kind":"open","value":"v"}],"host_args":{"a":"1","b":"2"},"from_session":"s0","from_agent":"ag","from_title":"T","via_run":"run","via_title":"VT","quote":{"id":"m0","excerpt":"x"},"session_refs":[{"id":"s2","title":"two"}],"people":[{"username":"li","account_id":"a2"}]})");
  // Marked members: an empty list and map are still written.
  golden<api::Message>(
      R"({"id":"m","author":2,"text":"","revision":0,"final":false,"runtime_id":"","created_at":"","updated_at":"","seq":0,"actions":[],"host_args":{}})");
}

TEST(Golden, HeldRequest) {
  golden<api::HeldRequest>(
      R"({"id":"r1","kind":"question","text":"Which one?","choices":["A","B"],"state":1,"answer_choice":"A","answer_text":"because","turn_id":"t","runtime_id":"rt","created_at":"c","resolved_at":"d","seq":7,"questions":[{"id":"q1","text":"Pick","header":"H","options":[{"label":"A","description":"first"},{"label":"B"}],"multi_select":false,"allow_other":true}],"answers":[{"question_id":"q1","selections":["A"],"text":"mine"}],"closed_reason":"done","detail":{"tool":"Bash","command":"rm -rf build","dir":"/w","paths":["a"],"review":true,"agents":[]}})");
  api::HeldRequest h;
  // A null list decodes to an absent one, not to an empty one, and a detail that is missing reads
  // as a null pointer.
  ASSERT_FALSE(rec::Decode(R"({"id":"r","kind":"permission","text":"","choices":null,"state":1,"runtime_id":"","created_at":"","seq":1})", h));
  EXPECT_EQ(h.GetDetail(), nullptr);
  EXPECT_FALSE(h.choices.has_value());
}

TEST(Golden, PluginSelfResult) {
  const std::string want =
      R"({"self":{"name":"feishu","account_id":"acc-1","settings":{"app_id":"cli_a","app_secret":"s3cr3t","bind_again":"false","workbench_url":"https://w.example/"},"state_dir":"/home/u/.velk/plugins/feishu"}})";
  golden<api::PluginSelfResult>(want);
  api::PluginSelfResult r;
  ASSERT_FALSE(rec::Decode(want, r));
  // Reading one setting back shows that the map was really filled, which equal text alone would
  // not tell.
  EXPECT_EQ(r.GetSelf()->GetSettings().at("app_id"), "cli_a");
}

TEST(Golden, HostEvent) {
  const std::string want =
      R"({"sessions":{"items":[{"id":"s1","project_id":"p","status":5,"unread":true}],"next":9},"account":{"live":true,"marks":{"settings":4},"moved":{"settings":{"keys":["voice.feishu"],"whole":false}}},"plugins":3})";
  golden<api::HostEvent>(want);
  api::HostEvent e;
  ASSERT_FALSE(rec::Decode(want, e));
  // Status 5 in the JSON must arrive as this enumerator, which ties the number on the wire to the
  // name in the code.
  EXPECT_EQ(e.GetSessions()->GetItems()[0].status, api::SessionStatus::NEEDS_YOU);
  EXPECT_TRUE(e.IsSetPlugins());
  // An event with no members at all is valid and is written back as {}.
  golden<api::HostEvent>("{}");
}

}  // namespace

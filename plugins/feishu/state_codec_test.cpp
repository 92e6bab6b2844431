// state.json's format, written and read through the store on a real folder: every member, empty
// records, other capitals, and members the format does not know.
#include "plugins/feishu/state_codec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/format.h"
#include "plugins/feishu/store.h"
#include "testing/support/support.h"
#include "testing/support/tempdir.h"

namespace feishu {
namespace {

// Unwraps the parse result without looking at it, so it is meant for well-formed literals only.
base::WallTime at(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

class StateCodecTest : public ::testing::Test {
 protected:
  // Must match the path State builds from its folder, as the tests write and compare this file
  // behind the store's back.
  std::string file() const { return dir + "/state.json"; }

  testsupport::TempDir tempDir{"state_codec_test"};
  // Initialized from tempDir, so it has to stay declared after it.
  std::string dir = tempDir.Path();
};

// A Data with every member present, and its file.
Data full() {
  Data d;
  // The fraction .1234 is 123400000 ns; the file must show it with the trailing zeros dropped.
  d.Binding = Binding{"cli_a1", "tk1", "ou_1", "oc_1", "om_pair", at("2026-01-02T03:04:05.1234Z")};
  d.Epoch = 3;
  d.Replies.Device = "dev-1";
  d.Replies.Session = "sess-1";
  d.Replies.Messages = 42;
  d.Replies.Sent = {"m1", "m2"};
  d.Stopped = "PERMISSION_DENIED <x> & y";
  Card open;
  open.Session = "sess-1";
  open.Message = "om_c1";
  open.Kind = "permission";
  open.Title = "Fix <b>";
  open.Tool = "Bash";
  open.Text = "rm -rf a && b\nnext";
  open.Choices = std::vector<std::string>{"allow", "deny"};
  // r1 goes in before r0, and a/r9 last, while kFull lists a/r9, r0, r1: the file's order comes
  // from the keys.
  d.Cards["sess-1/r1"] = open;
  Card closed;
  closed.Session = "sess-1";
  closed.Message = "om_c0";
  closed.Kind = "question";
  closed.Title = "t";
  closed.Text = "q?";
  closed.Question = "q1";
  // Present but empty, to be written as []; the bare card below leaves Choices unset and gets
  // null.
  closed.Choices = std::vector<std::string>{};
  closed.Op = "op_1";
  closed.Final = "已过期。(Expired.)";
  closed.Patched = true;
  // 120 ns, or 000000120 in nine digits, so zeros at the front must stay while the last one goes.
  closed.ClosedAt = at("2026-01-03T04:05:06.00000012Z");
  d.Cards["sess-1/r0"] = closed;
  Card bare;
  bare.Session = "a";
  bare.Kind = "other";
  d.Cards["a/r9"] = bare;
  d.Turns.Session = "sess-1";
  d.Turns.Seq = 7;
  // Put in before turn-1 to check the sorting of this table too. The pair also covers Texted both
  // ways: written when true, left out when false.
  d.Turns.Held["turn-2"] = Held{"m5", "hi", "2026-01-02T03:00:01Z", "2026-01-02T03:00:01.5Z", true};
  d.Turns.Held["turn-1"] = Held{"m4", "", "2026-01-02T03:00:00Z", "2026-01-02T03:00:00Z", false};
  d.Withheld = Withheld{"m3", "spoken <text>"};
  return d;
}

constexpr std::string_view kFull = R"J({
  "Binding": {
    "AppID": "cli_a1",
    "TenantKey": "tk1",
    "OpenID": "ou_1",
    "ChatID": "oc_1",
    "MessageID": "om_pair",
    "BoundAt": "2026-01-02T03:04:05.1234Z"
  },
  "Epoch": 3,
  "Replies": {
    "Device": "dev-1",
    "Session": "sess-1",
    "Messages": 42,
    "Sent": [
      "m1",
      "m2"
    ]
  },
  "Stopped": "PERMISSION_DENIED \u003cx\u003e \u0026 y",
  "Cards": {
    "a/r9": {
      "Session": "a",
      "Message": "",
      "Kind": "other",
      "Title": "",
      "Tool": "",
      "Text": "",
      "Question": "",
      "Choices": null,
      "ClosedAt": "0001-01-01T00:00:00Z"
    },
    "sess-1/r0": {
      "Session": "sess-1",
      "Message": "om_c0",
      "Kind": "question",
      "Title": "t",
      "Tool": "",
      "Text": "q?",
      "Question": "q1",
      "Choices": [],
      "Op": "op_1",
      "Final": "已过期。(Expired.)",
      "Patched": true,
      "ClosedAt": "2026-01-03T04:05:06.00000012Z"
    },
    "sess-1/r1": {
      "Session": "sess-1",
      "Message": "om_c1",
      "Kind": "permission",
      "Title": "Fix \u003cb\u003e",
      "Tool": "Bash",
      "Text": "rm -rf a \u0026\u0026 b\nnext",
      "Question": "",
      "Choices": [
        "allow",
        "deny"
      ],
      "ClosedAt": "0001-01-01T00:00:00Z"
    }
  },
  "Turns": {
    "Session": "sess-1",
    "Seq": 7,
    "Held": {
      "turn-1": {
        "ID": "m4",
        "Text": "",
        "Created": "2026-01-02T03:00:00Z",
        "Updated": "2026-01-02T03:00:00Z"
      },
      "turn-2": {
        "ID": "m5",
        "Text": "hi",
        "Created": "2026-01-02T03:00:01Z",
        "Updated": "2026-01-02T03:00:01.5Z",
        "Texted": true
      }
    }
  },
  "Withheld": {
    "MessageID": "m3",
    "Text": "spoken \u003ctext\u003e"
  }
})J";

// Records that are present but empty are written; empty lists, tables and flags are not.
Data sparse() {
  Data d;
  d.Binding = Binding{};
  // A Seq other than 0 is all that makes Turns appear here; without it the record would be left
  // out, as in kEmpty.
  d.Turns.Seq = 1;
  d.Withheld = Withheld{};
  return d;
}

constexpr std::string_view kSparse = R"J({
  "Binding": {
    "AppID": "",
    "TenantKey": "",
    "OpenID": "",
    "ChatID": "",
    "BoundAt": "0001-01-01T00:00:00Z"
  },
  "Epoch": 0,
  "Replies": {
    "Device": "",
    "Session": "",
    "Messages": 0
  },
  "Turns": {
    "Session": "",
    "Seq": 1
  },
  "Withheld": {
    "MessageID": "",
    "Text": ""
  }
})J";

// What remains of a zero Data: Epoch and Replies are the two top-level members written without a
// condition.
constexpr std::string_view kEmpty = R"J({
  "Epoch": 0,
  "Replies": {
    "Device": "",
    "Session": "",
    "Messages": 0
  }
})J";

TEST_F(StateCodecTest, WritesTheFileFormatAndReadsItBack) {
  struct {
    const char* name;
    Data data;
    std::string_view file;
  } cases[] = {
      {"full", full(), kFull},
      {"sparse", sparse(), kSparse},
      {"empty", Data{}, kEmpty},
  };
  // The cases share one folder, so each write replaces the file of the case before. The change
  // assigns the whole Data, and anything left over would show in the comparison with the expected
  // text.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    State st(dir);
    ASSERT_OK(st.Update([&](Data& d) { d = c.data; }));
    // The text is compared as well as the value read back: a name misspelt alike in writer and
    // reader would survive the round trip and fail only here.
    EXPECT_EQ(testsupport::FileText(file()), c.file);
    auto back = st.Read();
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.data);
  }
}

TEST_F(StateCodecTest, ReadsOtherCapitalsAndDropsUnknownMembers) {
  std::ofstream(file(), std::ios::binary) << R"J({
    "binding": {"APPID": "cli_x", "openid": "ou_9", "boundAt": "2026-01-02T11:04:05.5+08:00", "Extra": 1},
    "EPOCH": 5,
    "replies": {"device": "d", "SESSION": "s", "messages": 9, "sent": ["a", null], "Cursor": {"Device": "no"}},
    "cards": {
      "k/1": {"\u212aind": "question", "choices": ["x"], "closedat": "0001-01-01T00:00:00Z", "PATCHED": false},
      "k/2": null
    },
    "turns": {"held": {"t": {"id": "m", "TEXTED": true, "seq": 4}}},
    "Withheld": null,
    "unknown": {"deep": [1, {"x": null}]},
    "Stopped": null,
    "Epoch": 6
  })J";
  Data want;
  want.Binding.emplace();
  want.Binding->AppID = "cli_x";
  want.Binding->OpenID = "ou_9";
  // 11:04:05.5 at +08:00 is 03:04:05.5 in UTC.
  want.Binding->BoundAt = at("2026-01-02T03:04:05.5Z");
  want.Epoch = 6;  // the later of two members wins
  // The "no" inside the unknown Cursor must not get here: an unknown member is skipped whole, even
  // when names inside it look familiar.
  want.Replies.Device = "d";
  want.Replies.Session = "s";
  want.Replies.Messages = 9;
  want.Replies.Sent = {"a", ""};
  want.Cards["k/1"].Kind = "question";
  want.Cards["k/1"].Choices = std::vector<std::string>{"x"};
  // A null entry keeps its key, with an empty card.
  want.Cards["k/2"] = Card{};
  // Turns.Seq stays 0, since the "seq" in the file sits inside the held record, where it is
  // unknown.
  want.Turns.Held["t"].ID = "m";
  want.Turns.Held["t"].Texted = true;

  State st(dir);
  auto got = st.Read();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);

  // The next write uses the names of the file format and forgets what it did not know.
  ASSERT_OK(st.Update([](Data&) {}));
  // A second store writes the expected Data into a fresh folder as a reference. Equal files show
  // that the unchanged update rewrote the first one in full, with no old spelling or unknown
  // member left.
  std::string other = dir + "/other";
  // State is constructed directly here, without OpenState, which would have made the folder.
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  State ref(other);
  ASSERT_OK(ref.Update([&](Data& d) { d = want; }));
  EXPECT_EQ(testsupport::FileText(file()), testsupport::FileText(other + "/state.json"));
}

}  // namespace
}  // namespace feishu

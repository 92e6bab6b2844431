/*
 * Runs Velk against a fake host over a socket and checks both sides: the bodies and targets the
 * host received, and the results or errors the caller got. The host answers by itself unless a
 * test sets a reply for an operation with On. Expected ids are worked out with derive from their
 * parts, so changing what goes into a key, or its order, fails here. Time comes from a fake clock
 * that moves only when a test advances it. Calls that block, such as a stalled send or an open
 * event stream, run on a second thread while the test steers the host.
 */
#include "plugins/feishu/velk.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "plugins/feishu/keys.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

using namespace std::chrono_literals;
using HostReply = fakehost::Reply;

namespace feishu {
namespace {

// The code is found beneath two layers of wrapping. An error of the client without a contract
// code, and an empty error, both give UNSPECIFIED.
TEST(CodeOf, FindsTheContractCodeThroughWrapping) {
  client::Error e;
  e.Code = api::Code::FAILED_PRECONDITION;
  e.Message = "answered already";
  auto wrapped = base::Error::Wrap("card", base::Error::Wrap("answer", e.Err()));
  EXPECT_EQ(codeOf(wrapped), api::Code::FAILED_PRECONDITION);
  EXPECT_EQ(codeOf(base::Error::Wrap("x", client::ErrDeviceUnavailable())), api::Code::UNSPECIFIED);
  EXPECT_EQ(codeOf(base::Error()), api::Code::UNSPECIFIED);
}

// The order of the members matters: they are initialised as declared, so the host and its socket
// exist before the client is made, and the clock before the context that refers to it.
class VelkTest : public ::testing::Test {
 protected:
  // The tables come first, because initVelk copies its rows out of them.
  static void SetUpTestSuite() {
    fakehost::InitTables();
    initVelk();
  }

  fakehost::FakeHost host;
  base::FakeClock clock;
  base::Context ctx = base::Context::Background(clock);
  // The account has to be in place before the first write, since it is part of the ids. The lambda
  // lets the member start out with it set.
  Velk v = [this] {
    Velk v(client::Client::NewSocket(host.SocketPath(), "t"));
    v.takeAccount("acct-1");
    return v;
  }();

  // Gives the newest request the host has received, so a test must have sent one before.
  fakehost::Request last() { return host.Requests().back(); }
};

// The whole body is compared, which also pins that the text keeps its outer spaces. The last call
// has the same text under another message id and must make another operation.
TEST_F(VelkTest, InputMakesOneOperationPerFeishuMessage) {
  std::string key = derive({"acct-1", "input", "om_1"});
  ASSERT_OK(v.Input(ctx, "sec-1", "om_1", " hi "));
  std::string body = last().body;
  EXPECT_EQ(body, R"({"write_meta":{"command_id":"feishu-)" + key + R"("},"id":"op_)" + key +
                      R"(","kind":2,"session_id":"sec-1","text":" hi "})");
  // Feishu delivering it again makes the same operation, which the host answers as replayed.
  ASSERT_OK(v.Input(ctx, "sec-1", "om_1", " hi "));
  EXPECT_EQ(last().body, body);
  EXPECT_TRUE(host.Op("op_" + key));
  ASSERT_OK(v.Input(ctx, "sec-1", "om_2", " hi "));
  EXPECT_NE(last().body, body);
}

// The supervisor offers the plugin record's account at every pass; the first one that is not empty stays.
TEST_F(VelkTest, TheAccountIsTakenOnceAndKeysTheWrites) {
  // The fixture's Velk already holds acct-1, so a new one is needed to see the account while it is
  // still empty.
  Velk fresh(client::Client::NewSocket(host.SocketPath(), "t"));
  fresh.takeAccount("");
  EXPECT_EQ(fresh.account(), "");
  fresh.takeAccount("acct-2");
  fresh.takeAccount("acct-3");
  EXPECT_EQ(fresh.account(), "acct-2");
  ASSERT_OK(fresh.Input(ctx, "sec-1", "om_1", "hi"));
  // Finding the operation under a key made with acct-2 shows that the ids follow the account that
  // was kept, not the one offered last.
  EXPECT_TRUE(host.Op("op_" + derive({"acct-2", "input", "om_1"})));
}

// Each case fails the send in one way and says whether a lookup must follow and whether Input then
// succeeds. In the two cases without a lookup the operation is recorded all the same, so a lookup
// made by mistake would find it and turn the expected failure into a success.
TEST_F(VelkTest, InputLooksTheOperationUpOnlyAfterAnUnclearFailure) {
  struct Case {
    const char* name;
    HostReply reply;    // of SendSessionOp
    bool recorded;  // whether the host holds the operation all the same
    // What ends the send: the host's reply, the clock passing the deadline, or the caller's
    // cancel.
    enum { Answer, Deadline, Cancel } end;
    bool lookUp, ok;
    // Compared only where the call is to fail. The deadline and cancel cases keep UNSPECIFIED, as
    // no contract error came back.
    api::Code code = api::Code::UNSPECIFIED;
  };
  const Case cases[] = {
      {"deadline, recorded", HostReply::Stall(), true, Case::Deadline, true, true},
      {"deadline, not recorded", HostReply::Stall(), false, Case::Deadline, true, false},
      {"unavailable", HostReply::Fail(503, api::Code::UNAVAILABLE, "later"), true, Case::Answer, true, true,
       api::Code::UNAVAILABLE},
      {"no contract error", HostReply::Raw(502, "text/html", "<html>bad gateway</html>"), true, Case::Answer, true, true},
      {"failed precondition", HostReply::Fail(409, api::Code::FAILED_PRECONDITION, "device offline"), true, Case::Answer,
       false, false, api::Code::FAILED_PRECONDITION},
      {"cancelled", HostReply::Stall(), true, Case::Cancel, false, false},
  };
  std::string key = derive({"acct-1", "input", "om_9"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A host for each case keeps the count of lookups and the recorded operations apart from those
    // of the other cases.
    fakehost::FakeHost h;
    Velk velk(client::Client::NewSocket(h.SocketPath(), "t"));
    velk.takeAccount("acct-1");
    // Recording the operation beforehand stands for a write that the host carried out although its
    // answer did not say so.
    if (tc.recorded) {
      api::SessionOp op;
      op.id = "op_" + key;
      op.session_id = "sec-1";
      h.AddOp(op);
    }
    h.On("sessions", "SendSessionOp", tc.reply);
    base::FakeClock clk;
    auto [call, cancel] = base::WithTimeout(base::Context::Background(clk), 3s);
    base::Error err;
    // A stalled send blocks its caller, so Input runs on its own thread while this one moves the
    // clock or cancels.
    std::thread t([&, call = call] { err = velk.Input(call, "sec-1", "om_9", "hi"); });
    if (tc.end != Case::Answer) {
      // The request must have reached the host before the context ends; otherwise the case might
      // test a send that did not go out. The clock then moves by the full 3 seconds of the
      // timeout.
      ASSERT_TRUE(h.WaitHeld(1));
      if (tc.end == Case::Deadline)
        clk.Advance(3s);
      else
        cancel();
    }
    // The thread writes err, so it may be read only after the join.
    t.join();
    EXPECT_EQ(!err, tc.ok) << err.Text();
    if (!tc.ok) {
      EXPECT_EQ(codeOf(err), tc.code);
    }
    auto looks = h.Requests("sessions", "GetSessionOp");
    ASSERT_EQ(looks.size(), tc.lookUp ? 1u : 0u);
    if (tc.lookUp) {
      // The lookup must ask for the same id that the send carried.
      EXPECT_EQ(looks[0].target, "/sessions/v1/ops/op_" + key);
    }
    // Lets go of a reply still held back before the host is destroyed at the end of the round.
    h.ReleaseStalls();
  }
}

// Without a question the body holds choice; with one it holds answers with the question's id and
// the selection. The key is the same for both, built from account, session, request and choice.
TEST_F(VelkTest, AnswerSendsTheChoiceOrTheQuestionsAnswer) {
  std::string key = derive({"acct-1", "answer", "s", "r1", "allow"});
  auto id = v.Answer(ctx, "s", "r1", "", "allow");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "op_" + key);
  EXPECT_EQ(last().body, R"({"write_meta":{"command_id":"feishu-)" + key + R"("},"id":"op_)" + key +
                             R"(","kind":4,"session_id":"s","request_id":"r1","choice":"allow"})");

  // The question id is not part of the key: the same press is the same operation.
  auto again = v.Answer(ctx, "s", "r1", "q1", "allow");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(last().body, R"({"write_meta":{"command_id":"feishu-)" + key + R"("},"id":"op_)" + key +
                             R"(","kind":4,"session_id":"s","request_id":"r1",)" +
                             R"("answers":[{"question_id":"q1","selections":["allow"]}]})");

  // From here the host refuses. The contract code and the text must reach the caller as they are,
  // since Answer neither retries nor looks the operation up.
  host.On("sessions", "SendSessionOp", HostReply::Fail(409, api::Code::FAILED_PRECONDITION, "answered already"));
  auto refused = v.Answer(ctx, "s", "r1", "", "deny");
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), api::Code::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().Text(), "FAILED_PRECONDITION: answered already");
}

TEST_F(VelkTest, TheAccountsOwnRecordAndStatus) {
  host.SetSetting("app_id", "cli_1");
  auto self = v.Self(ctx);
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(self->account_id, "acct-1");
  EXPECT_EQ(self->GetSettings().at("app_id"), "cli_1");

  ASSERT_OK(v.Report(ctx, "配对码 123456"));
  EXPECT_EQ(last().body, R"({"text":"配对码 123456"})");
  EXPECT_EQ(host.Statuses().back(), "配对码 123456");
  // The host refuses a text of 201 characters, and its code comes through; Report itself does not
  // check or shorten the text.
  auto tooLong = v.Report(ctx, std::string(201, 'x'));
  EXPECT_EQ(codeOf(tooLong), api::Code::INVALID_ARGUMENT);

  // The space and the slash must be escaped in the path, as %20 and %2F, or the slash would start
  // another path segment. The body keeps the name as it is.
  ASSERT_OK(v.SetSelf(ctx, "bind again/x", "false"));
  EXPECT_EQ(last().method, "PUT");
  EXPECT_EQ(last().target, "/plugin/v1/self/settings/bind%20again%2Fx");
  EXPECT_EQ(last().body, R"({"setting":"bind again/x","value":"false"})");
  EXPECT_EQ(host.Self().GetSettings().at("bind again/x"), "false");

  // The client refuses an answer without self while decoding it, so the error is the client's and
  // not the one Self would make.
  host.On("plugin", "GetPluginSelf", HostReply::Json("{}"));
  auto none = v.Self(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "client: device unavailable: malformed success response: missing required field self");
}

// One case has everything; the others each lack the conversation, the device or the online state.
// The parts that are known are still handed over when Ready is false.
TEST_F(VelkTest, SecretaryIsReadyOnlyOnlineWithDeviceAndConversation) {
  struct Case {
    std::string json;
    Whereabouts want;
  };
  const Case cases[] = {
      {R"({"host":"dev-1","online":true,"session":"sec-1"})", {"dev-1", "sec-1", true}},
      {R"({"host":"dev-1","online":true})", {"dev-1", "", false}},
      {R"({"online":true,"session":"sec-1"})", {"", "sec-1", false}},
      {R"({"host":"dev-1","online":false,"session":"sec-1"})", {"dev-1", "sec-1", false}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    host.On("devices", "GetAccountSecretary", HostReply::Json(tc.json));
    auto w = v.Secretary(ctx);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(w->Device, tc.want.Device);
    EXPECT_EQ(w->Conversation, tc.want.Conversation);
    EXPECT_EQ(w->Ready, tc.want.Ready);
  }
}

TEST_F(VelkTest, NeedsYouWalksEveryDeviceInOrder) {
  // The device record is the same in all three entries, because only the statuses beside it matter
  // to NeedsYou.
  std::string device =
      R"("device":{"id":"d","name":"n","state":1,"registered_at":"r","last_seen_at":"l","online":true,"control":1},"sessions":[])";
  auto status = [](std::string s, bool needs) {
    return R"({"session":")" + s + R"(","status":5,"needs_you":)" + (needs ? "true" : "false") + "}";
  };
  // The first device has a, b and c, of which b needs nobody; the second has no statuses at all
  // and is passed over; the third has d. That leaves a, c, d.
  host.On("devices", "ListTree",
          HostReply::Json(R"({"devices":[{)" + device + R"(,"statuses":[)" + status("a", true) + "," + status("b", false) +
                      "," + status("c", true) + R"(]},{)" + device + R"(},{)" + device + R"(,"statuses":[)" +
                      status("d", true) + "]}]}"));
  auto ids = v.NeedsYou(ctx);
  ASSERT_TRUE(ids) << ids.error().Text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(last().target, "/devices/v1/tree");
}

TEST_F(VelkTest, PagesOfRequestsAndTurns) {
  host.On("sessions", "ListSessionCopyRequests", HostReply::Json(R"({"items":[],"more":true})"));
  // No limit is given, so the target also shows the default page size, 200. The slash and the
  // space in the session id are escaped.
  auto reqs = v.Requests(ctx, "S/1 x", 0);
  ASSERT_TRUE(reqs) << reqs.error().Text();
  EXPECT_TRUE(reqs->more);
  EXPECT_EQ(last().target, "/sessions/v1/copies/S%2F1%20x/requests?after=0&limit=200");

  auto turns = v.Turns(ctx, "s", 7);
  ASSERT_TRUE(turns) << turns.error().Text();
  EXPECT_EQ(last().target, "/sessions/v1/copies/s/turns?after=7&limit=200");

  // A Session id that would name another path: dots stay a value, and an empty id goes nowhere.
  ASSERT_TRUE(v.Turns(ctx, "..", 7));
  EXPECT_EQ(last().target, "/sessions/v1/copies/%2E%2E/turns?after=7&limit=200");
  // Comparing this count after the call shows that the empty id was refused before any request
  // went out.
  const std::size_t sent = host.Requests().size();
  auto none = v.Requests(ctx, "", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "ListSessionCopyRequests needs session");
  EXPECT_EQ(host.Requests().size(), sent);

  // The item lacks a required field, and one such item fails the whole page: the caller gets no
  // partial list.
  host.On("sessions", "ListSessionCopyTurns", HostReply::Json(R"({"items":[{"id":"t"}],"more":false})"));
  auto bad = v.Turns(ctx, "s", 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "client: device unavailable: malformed success response: missing required field items[0].runtime_id");
}

TEST_F(VelkTest, VoiceSettingsLaterItemsWin) {
  auto settings = v.Voice(ctx);
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_TRUE(settings->empty());

  // Spells out a full item, as the client refuses answers with missing required fields; only name
  // and value differ between items.
  auto item = [](std::string name, std::string value) {
    return R"({"name":")" + name + R"(","module":"voice","key":"k","kind":"text","scope":"account","value":")" + value +
           R"(","source":"s","origin":"o","options":[],"label_en":"","label_zh":"","help_en":"","help_zh":"",)" +
           R"("restart":false,"secret":false,"advanced":false,"flag":"","env":"","writable":true})";
  };
  // Three items with two names: voice.on comes first as true and last as false, so the map holds
  // two entries and voice.on is false.
  host.On("voice", "ListAccountSettings",
          HostReply::Json(R"({"items":[)" + item("voice.on", "true") + "," + item("voice.cap", "5") + "," +
                      item("voice.on", "false") + "]}"));
  settings = v.Voice(ctx);
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(*settings, (std::map<std::string, std::string>{{"voice.cap", "5"}, {"voice.on", "false"}}));
  EXPECT_EQ(last().target, "/voice/v1/me/settings");
}

TEST_F(VelkTest, SwitchVoiceOffIsANewCommandEachTime) {
  // The fake clock stands still until it is advanced, so the id can be worked out before the call
  // that makes it.
  std::string first = "feishu-off-" + derive({"acct-1", "voice-off", base::FormatUTCNano(clock.Now())});
  ASSERT_OK(v.SwitchVoiceOff(ctx));
  EXPECT_EQ(last().body, R"({"write_meta":{"command_id":")" + first + R"("}})");
  EXPECT_EQ(last().target, "/voice/v1/me/settings/feishu/off");

  // Its receipt is not checked.
  host.On("voice", "SwitchVoiceOff", [](const fakehost::Request&) {
    return HostReply::Json(
        R"({"setting":{"name":"voice.feishu","module":"voice","key":"feishu","kind":"bool",)"
        R"("scope":"account","value":"false","source":"s","origin":"o","options":[],"label_en":"",)"
        R"("label_zh":"","help_en":"","help_zh":"","restart":false,"secret":false,"advanced":false,)"
        R"("flag":"","env":"","writable":true},"receipt":{"command_id":"other","outcome":0,"recorded_at":""}})");
  });
  // Moving the clock changes the time within the key, so the second command must carry another id.
  clock.Advance(1500ms);
  ASSERT_OK(v.SwitchVoiceOff(ctx));
  EXPECT_NE(last().body, R"({"write_meta":{"command_id":")" + first + R"("}})");
}

// Of the five pushes two reach the callback. The others are not JSON, hold a member of the wrong
// type, or carry an event name other than event.
TEST_F(VelkTest, EventsHandsOverDecodedEventsOnly) {
  std::vector<api::HostEvent> got;
  // Starts as an error, so the check at the end passes only if Events returned and replaced it
  // with no error.
  base::Error err = base::Error::New("not returned");
  std::thread t([&] { err = v.Events(ctx, [&](const api::HostEvent& ev) { got.push_back(ev); }); });
  // Waits for the stream to be open, so that the pushes have a listener.
  ASSERT_TRUE(host.WaitStreams(1));
  host.Heartbeat();
  host.Push("not json");
  host.Push(R"({"plugins":"a text"})");  // a member of the wrong type: not a HostEvent
  // Member names are matched without regard to case, so this decodes as plugins with the value 0
  // and is handed over.
  host.Push(R"({"PLUGINS":0})");
  host.Push("{}", "other");
  host.Push(R"({"sessions":{"items":[{"id":"s1","status":5}],"next":2}})");
  // Ending the stream makes Events return. The callback fills got on the other thread, so got is
  // read only after the join.
  host.EndStreams();
  t.join();
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].IsSetPlugins());
  EXPECT_EQ(got[0].GetPlugins(), 0);
  ASSERT_TRUE(got[1].GetSessions());
  EXPECT_EQ(got[1].GetSessions()->GetItems().at(0).id, "s1");
  EXPECT_EQ(last().target, "/host/v1/events");
}

}  // namespace
}  // namespace feishu

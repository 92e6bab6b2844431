/*
 * Tests the channel from its pure helpers up to a running long connection. The first tests call
 * the text, error, event and log helpers directly. ChannelTest then sends texts, cards, patches
 * and audio to a fake Feishu over HTTP and checks both the requests it recorded and the SendError
 * that each scripted refusal becomes. ListenTest builds on that fixture: it runs Listen on a task,
 * pushes events through the fake, and must cancel and join the task before the log lines are
 * checked. One mutex guards the log lines and link states that other threads write.
 */
#include "plugins/feishu/feishu.h"

#include <gtest/gtest.h>


#include "base/json.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "plugins/feishu/velk.h"
#include "plugins/feishu/voicesteps/setup.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/support/support.h"

namespace feishu {
namespace {

using fakefeishu::FakeFeishu;
using fakefeishu::PushOptions;
using fakefeishu::Reply;
using namespace std::chrono_literals;

// The text ends at the first colon, brace, bracket or equals sign, or after 80 bytes, and is then
// trimmed. With 79 spaces before "ab" the cut keeps the spaces and the "a", so "a" is left;
// trimming first would give "ab". After 79 letters the three-byte "中" would cross the limit, so it
// is dropped whole.
TEST(Headline, Cuts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"feishu: long connection: %s", "feishu"},
      {"  send not reached  ", "send not reached"},
      {"bad {\"a\":1}", "bad"},
      {"list [1] x", "list"},
      {"key=value", "key"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, ' ') + "ab", "a"},  // the cut comes before the trim
      {std::string(79, 'a') + "中文", std::string(79, 'a')},  // not cut inside a character
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(headline(c.in), c.want) << c.in;
}

// An error that carries a host code is classed by the code's name, any other by the headline of
// its text: "feishu: x" gives "feishu". Code 12 shows what a code without a name yields.
TEST(ErrorClass, CodeNameOrHeadline) {
  // The client error sits under a "deliver" wrapper, so the code has to be found down the chain,
  // not at its top.
  auto host = [](std::int64_t code) {
    client::Error e;
    e.Code = static_cast<api::Code>(code);
    e.Message = "gone";
    return base::Error::Wrap("deliver", e.Err());
  };
  EXPECT_EQ(errorClass(host(2)), "NOT_FOUND");
  EXPECT_EQ(errorClass(host(11)), "RESOURCE_EXHAUSTED");
  EXPECT_EQ(errorClass(host(12)), "<UNSET>");
  EXPECT_EQ(errorClass(base::Error::Wrap("feishu", base::Error::New("x"))), "feishu");
}

// The wait comes from the reset header when it holds a whole number, held between 1s and 60s: "3"
// gives 3s, "0" and "-30" give 1s, and the huge value gives 60s. "2.5" is not a whole number and
// falls back to 1s, as does an absent header on a rate limit. A 503 without the header waits 5s.
// Refusals such as 404 or code 230001 are permanent and carry no wait.
TEST(Classify, Advice) {
  struct Case {
    int status;
    std::int64_t code;
    const char* reset;  // x-ogw-ratelimit-reset, nullptr: absent
    bool ok;
    base::Duration wait;
    bool permanent;
    const char* what;
  } cases[] = {
      {200, 0, nullptr, true, {}, false, ""},
      {200, 230001, nullptr, false, {}, true, "send refused, HTTP 200, code 230001"},
      {400, 99991400, "3", false, 3s, false, "send refused, HTTP 400, code 99991400"},
      {400, 99991400, "0", false, 1s, false, "send refused, HTTP 400, code 99991400"},
      {400, 99991400, nullptr, false, 1s, false, "send refused, HTTP 400, code 99991400"},
      {429, 0, "2.5", false, 1s, false, "send refused, HTTP 429, code 0"},
      {429, 0, "12", false, 12s, false, "send refused, HTTP 429, code 0"},
      {200, 230020, nullptr, false, 1s, false, "send refused, HTTP 200, code 230020"},
      {503, 0, nullptr, false, 5s, false, "send refused, HTTP 503, code 0"},
      {404, 0, nullptr, false, {}, true, "send refused, HTTP 404, code 0"},
      // Waits the peer names stay within a minute; a wrapped or negative one is none.
      {429, 0, "9223372036854775807", false, 60s, false, "send refused, HTTP 429, code 0"},
      {429, 0, "-30", false, 1s, false, "send refused, HTTP 429, code 0"},
  };
  for (const auto& c : cases) {
    openplatform::Headers h;
    // Mixed case here, lower case in the replies scripted further down: the advice must come out
    // either way.
    if (c.reset) h.emplace_back("X-Ogw-Ratelimit-Reset", c.reset);
    auto e = classify("send", c.status, h, c.code);
    // An empty result means success, so the fields may be read only past this check and the next
    // line.
    ASSERT_EQ(!e, c.ok) << c.status << " " << c.code;
    if (!e) continue;
    EXPECT_EQ(e->Wait, c.wait) << c.what;
    EXPECT_EQ(e->Permanent, c.permanent) << c.what;
    EXPECT_EQ(e->What, c.what);
  }
}

TEST(Message, FromEvent) {
  openplatform::MessageReceiveEvent ev;
  ev.header.tenantKey = "tk";
  ev.sender.senderID.openID = "ou_1";
  ev.sender.senderType = "user";
  // The fields are filled by position, so a member added to or moved within the event's message
  // type shifts these values.
  ev.message = {"om_1", "", "", "", "", "oc_1", "", "p2p", "text", R"({"text":"hi @_user_1"})", {}};
  EXPECT_EQ(message(ev), (Msg{"tk", "om_1", "oc_1", "p2p", "text", "user", "ou_1", "hi @_user_1"}));

  // Content that does not parse gives an empty text, not a failure; the rest of the message still
  // stands.
  ev.message.content = "not json";
  EXPECT_EQ(message(ev).Text, "");
  ev.message.messageType = "post";
  ev.message.content = R"({"zh_cn":{"content":[[{"tag":"at","user_id":"@_user_1"},{"tag":"text","text":" hi"}]]}})";
  // The post's "at" element names the user by key, and the mention with the same key supplies the
  // name: "@Li" and " hi" join to "@Li hi". In the plain text message above, the key "@_user_1"
  // stays as it came.
  ev.message.mentions = {{"@_user_1", {}, "Li", ""}};
  EXPECT_EQ(message(ev).Text, "@Li hi");
  // The content is still the post from above, so the empty text shows that the message type
  // decides whether content is read.
  ev.message.messageType = "image";
  EXPECT_EQ(message(ev).Text, "");
  EXPECT_EQ(message(openplatform::MessageReceiveEvent{}), Msg{});  // missing parts: empty fields
}

// The arguments are joined into one text, with a space only between neighbours that are both not
// strings: "connect failed", 3, 4 becomes "connect failed3 4". The report is then cut like a
// headline, so "event handler: boom" keeps "event handler" and the error's own text stays out of
// the log.
TEST(sdkLog, WarningsAndErrorsBecomeOneRecord) {
  std::vector<std::string> lines;
  base::Logger log(base::SystemClock(), [&](std::string_view l) { lines.emplace_back(l); });
  sdkLog s(log);
  auto ctx = base::Context::Background();
  s.Debug(ctx, {"dropped"});
  s.Info(ctx, {"dropped"});
  s.Warn(ctx, {"connect failed", 3, 4});
  s.Error(ctx, {"event handler: ", base::Error::New("boom")});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=WARN msg=feishu report=\"connect failed3 4\"\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" level=ERROR msg=feishu report=\"event handler\"\n"), std::string::npos) << lines[1];
}

// The channel against the fake Feishu.
struct ChannelTest : ::testing::Test {
  FakeFeishu fake;
  std::vector<std::string> lines;
  // Guards lines, since Listen logs from its own task; ListenTest uses it for its link states as
  // well.
  std::mutex m;
  base::Logger log{base::SystemClock(), [this](std::string_view l) {
                     std::lock_guard g(m);
                     lines.emplace_back(l);
                   }};
  // Declared last so that it is destroyed first, while the logger, the mutex and the fake it uses
  // still exist.
  std::unique_ptr<Feishu> f;

  void SetUp() override { f = NewFeishu("cli_app", "s3cret-value", log, fake.BaseURL()); }
  // Runs after each test of this fixture: no log line may hold the app secret or the other two
  // strings, whatever the test did. A derived fixture that overrides TearDown has to call this one
  // to keep the check.
  void TearDown() override {
    std::lock_guard g(m);
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
      EXPECT_EQ(l.find("access_key"), std::string::npos) << l;
      EXPECT_EQ(l.find("t-1"), std::string::npos) << l;
    }
  }
  // Gives the inner JSON text with the outer string's escapes removed, or an empty string when the
  // body is not JSON.
  std::string content(const fakefeishu::Call& c) {
    auto doc = base::JsonDoc::Parse(c.body);
    return doc ? base::MemberString(doc->root(), "content") : "";
  }
};

TEST_F(ChannelTest, SendsTextAndCards) {
  auto ctx = base::Context::Background();
  ASSERT_OK(f->Text(ctx, "ou_1", "a<b", "key1"));
  auto id = f->Card(ctx, "ou_1", R"({"schema":"2.0"})", "key2");
  ASSERT_OK(id);
  EXPECT_TRUE(id->starts_with("om_"));
  auto calls = fake.Calls("create");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"receive_id":"ou_1","msg_type":"text","content":"{\"text\":\"a\\u003cb\"}","uuid":"key1"})");
  EXPECT_EQ(calls[1].body,
            R"({"receive_id":"ou_1","msg_type":"interactive","content":"{\"schema\":\"2.0\"}","uuid":"key2"})");
}

TEST_F(ChannelTest, RefusalsAndSilenceAreSendErrors) {
  auto ctx = base::Context::Background();
  fake.Script("create", Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "7"}}));
  base::Error err = f->Text(ctx, "ou_1", "hi", "k");
  // Callers wrap the error on its way up, so Find must reach the SendError through the wrapper.
  base::Error wrapped = base::Error::Wrap("deliver", err);
  const auto* se = wrapped.Find<SendError>();
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Wait, 7s);
  EXPECT_FALSE(se->Permanent);
  EXPECT_EQ(err.Text(), "send refused, HTTP 429, code 99991400");

  // A page that is no JSON tells by its status alone; under 2xx it tells nothing, so it is no success.
  // A refused token request is the send's answer, with its advice.
  struct Case {
    const char* route;
    Reply reply;
    std::string what;
    base::Duration wait;
    bool permanent;
  } cases[] = {
      {"create", Reply::Body(200, "<html>gateway</html>"), "send not reached", 5s, false},
      {"create", Reply::Body(404, "<html>not found</html>"), "send refused, HTTP 404, code 0", {}, true},
      {"create", Reply::Body(413, "<html>too large</html>"), "send refused, HTTP 413, code 0", {}, true},
      {"create", Reply::Body(502, "<html>bad gateway</html>"), "send refused, HTTP 502, code 0", 5s, false},
      {"token", Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "30"}}),
       "send refused, HTTP 429, code 99991400", 30s, false},
      {"token", Reply::Body(404, ""), "send refused, HTTP 404, code 0", {}, true},
      {"token", Reply::Code(404, 0), "send refused, HTTP 404, code 0", {}, true},
      // Feishu's success without the token: as if no answer had come.
      {"token", Reply::Body(200, R"({"code":0,"msg":"ok"})"), "send not reached", 5s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A scripted reply answers one request. Each row must therefore use up its own, or it would
    // answer a request of the next row.
    fake.Script(c.route, c.reply);
    auto fresh = NewFeishu("cli_app", "s3cret-value", log, fake.BaseURL());  // no token kept
    err = fresh->Text(ctx, "ou_1", "hi", "k");
    se = err.Find<SendError>();
    ASSERT_TRUE(se) << err.Text();
    EXPECT_EQ(se->What, c.what);
    EXPECT_EQ(se->Wait, c.wait);
    EXPECT_EQ(se->Permanent, c.permanent);
  }

  // A dropped connection is no refusal: there is no status to report, and the error is a temporary
  // one with a 5s wait.
  fake.Script("update", Reply::Drop());
  err = f->Patch(ctx, "om_1", "{}");
  se = err.Find<SendError>();
  ASSERT_TRUE(se);
  EXPECT_EQ(se->What, "update not reached");
  EXPECT_EQ(se->Wait, 5s);
  EXPECT_FALSE(se->Permanent);
}

TEST_F(ChannelTest, PatchSendsTheNewContent) {
  ASSERT_OK(f->Patch(base::Context::Background(), "om_1", R"({"schema":"2.0","body":{}})"));
  auto calls = fake.Calls("update");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/open-apis/im/v1/messages/om_1");
  EXPECT_EQ(calls[0].body, R"({"content":"{\"schema\":\"2.0\",\"body\":{}}"})");
  // A refusal of an update takes the same path as one of a send: no rate limit and no server
  // failure, so it is permanent, and What names the operation.
  fake.Script("update", Reply::Code(400, 230031, "too old"));
  base::Error err = f->Patch(base::Context::Background(), "om_1", "{}");
  const auto* se = err.Find<SendError>();
  ASSERT_TRUE(se);
  EXPECT_TRUE(se->Permanent);
  EXPECT_EQ(se->What, "update refused, HTTP 400, code 230031");
}

// Audio takes two requests: a form upload that returns a file key, then a message whose content
// holds that key. A failure in the first must end the call before the second.
TEST_F(ChannelTest, AudioUploadsThenSends) {
  auto ctx = base::Context::Background();
  ASSERT_OK(f->Audio(ctx, "ou_1", "OggS-bytes", 4200, "ak"));
  auto up = fake.Calls("upload");
  ASSERT_EQ(up.size(), 1u);
  auto form = up[0].Form();
  EXPECT_EQ(form["file_type"], "opus");
  EXPECT_EQ(form["file_name"], "reply.opus");
  EXPECT_EQ(form["duration"], "4200");
  EXPECT_EQ(form["file"], "OggS-bytes");
  EXPECT_EQ(up[0].Header("Idempotency-Key"), "");  // only the message carries the key
  auto sent = fake.Calls("create");
  ASSERT_EQ(sent.size(), 1u);
  auto doc = base::JsonDoc::Parse(sent[0].body);
  ASSERT_TRUE(doc);
  EXPECT_EQ(base::MemberString(doc->root(), "msg_type"), "audio");
  EXPECT_EQ(base::MemberString(doc->root(), "uuid"), "ak");
  EXPECT_TRUE(content(sent[0]).starts_with(R"({"file_key":"file_)")) << content(sent[0]);

  // An upload answered without a file key sends nothing.
  fake.Script("upload", Reply::Body(200, R"({"code":0,"msg":"ok","data":{}})"));
  // Code 0 without a file key is treated as permanent, unlike a token answer without its token,
  // which counts as not reached.
  base::Error err = f->Audio(ctx, "ou_1", "x", 1, "ak2");
  ASSERT_TRUE(err.Find<SendError>());
  EXPECT_TRUE(err.Find<SendError>()->Permanent);
  EXPECT_EQ(err.Text(), "upload: no file_key");
  // Still the one message from the first Audio call.
  EXPECT_EQ(fake.Count("create"), 1u);

  fake.Script("upload", Reply::Drop());
  err = f->Audio(ctx, "ou_1", "x", 1, "ak3");
  ASSERT_TRUE(err.Find<SendError>());
  EXPECT_EQ(err.Text(), "upload not reached");
}

// The voice side knows its own SendError type, so the speaker converts the channel's error and
// must carry over the wait, the permanence and the text unchanged.
TEST_F(ChannelTest, TheSpeakerHandsTheRefusalToVoiceAsItIs) {
  SpeakerFeishu speaker(*f);
  fake.Script("create", Reply::Code(429, 0, "slow down", {{"x-ogw-ratelimit-reset", "4"}}));
  base::Error err = speaker.Audio(base::Context::Background(), "ou_1", "opus", 1000, "k");
  const auto* v = err.Find<voice::SendError>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Wait, 4s);
  EXPECT_FALSE(v->Permanent);
  EXPECT_EQ(v->What, "send refused, HTTP 429, code 0");
  // The scripted refusal is used up, so the same call with the same key now goes through, as a
  // retry would.
  EXPECT_OK(speaker.Audio(base::Context::Background(), "ou_1", "opus", 1000, "k"));
}

TEST_F(ChannelTest, NothingListensMeansNotReached) {
  auto dead = NewFeishu("cli_app", "s3cret-value", log, "http://127.0.0.1:1");
  auto ctx = base::Context::Background();
  // With no token kept, the token request is what fails first, yet each error has to name the
  // operation the caller asked for.
  for (base::Error err : {dead->Patch(ctx, "om_1", "{}"), dead->Audio(ctx, "ou_1", "x", 1, "k"),
                          dead->Text(ctx, "ou_1", "x", "k")}) {
    ASSERT_TRUE(err.Find<SendError>()) << err.Text();
    EXPECT_EQ(err.Find<SendError>()->Wait, 5s);
    EXPECT_TRUE(err.Cause()) << err.Text() << ": the transport's error stays the cause";
  }
  EXPECT_EQ(dead->Patch(ctx, "om_1", "{}").Text(), "update not reached");
  EXPECT_EQ(dead->Audio(ctx, "ou_1", "x", 1, "k").Text(), "upload not reached");
  EXPECT_EQ(dead->Text(ctx, "ou_1", "x", "k").Text(), "send not reached");
}

// All slashes at the end go, not just one, so paths that begin with a slash can be appended. A
// null pointer gives an empty base.
TEST(OpenBase, TrailingSlashesGo) {
  EXPECT_EQ(openBase("http://127.0.0.1:8080//"), "http://127.0.0.1:8080");
  EXPECT_EQ(openBase("https://open.feishu.cn"), "https://open.feishu.cn");
  EXPECT_EQ(openBase("/"), "");
  EXPECT_EQ(openBase(nullptr), "");
}

// Listen runs on a task; the fixture ends it.
struct ListenTest : ChannelTest {
  base::CancelFunc stop;
  // Written by the task without a lock, so read it only after tasks.Wait().
  base::Error result;
  base::TaskGroup tasks;
  std::vector<bool> links;
  // Sets OnLink before the task starts, so the first link change is not missed. A null handler
  // will do for tests that push no message event.
  void listen(MessageHandler h) {
    // Up() runs while m is held, so it must not log: the log sink locks the same mutex.
    f->OnLink = [this] {
      std::lock_guard g(m);
      links.push_back(f->Up());
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = std::move(cancel);
    // The context and handler are captured by copy because listen returns while the task still
    // runs.
    tasks.Go([this, ctx, h] { result = f->Listen(ctx, h); });
  }
  std::vector<bool> Links() {
    std::lock_guard g(m);
    return links;
  }
  // The order matters: cancel, join, then check the lines, so that nothing is still being logged.
  // A test may already have called stop itself, so a second call has to be harmless.
  void TearDown() override {
    stop();
    tasks.Wait();
    ChannelTest::TearDown();
  }
};

// Doubled braces are fmt's way to write a single one. The body is inserted as raw JSON, and the
// tenant in the header is "tk" for each event.
std::string event(std::string_view type, std::string_view body) {
  return fmt::format(R"({{"schema":"2.0","header":{{"event_type":"{}","tenant_key":"tk"}},"event":{}}})", type, body);
}

TEST_F(ListenTest, MessagesReachTheHandler) {
  base::Signal got;
  Msg msg;
  // msg needs no lock: it is written before Send and read after Wait returns.
  listen([&](const base::Context&, const Msg& m) {
    msg = m;
    got.Send();
    return true;
  });
  ASSERT_TRUE(fake.WaitConnections(1));
  auto seq = fake.PushEvent(event("im.message.receive_v1",
                                  R"({"sender":{"sender_id":{"open_id":"ou_1"},"sender_type":"user"},
      "message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"p2p","message_type":"text","content":"{\"text\":\"你好\"}"}})"));
  ASSERT_TRUE(got.Wait(base::Context::Background()));
  EXPECT_EQ(msg, (Msg{"tk", "om_1", "oc_1", "p2p", "text", "user", "ou_1", "你好"}));
  // The sequence number from the push picks out the matching acknowledgement; the handler's true
  // shows up there as code 200.
  auto ack = fake.WaitAck(seq);
  ASSERT_TRUE(ack);
  EXPECT_NE(ack->payload.find(R"("code":200)"), std::string::npos);
}

TEST_F(ListenTest, ButtonPressesAndReadReceipts) {
  std::mutex cm;
  std::vector<Click> clicks;
  base::Signal read;
  std::string reader;
  // The returned text becomes the toast shown for the press; an empty one answers with an empty
  // object.
  f->OnClick = [&](const base::Context&, const Click& c) {
    std::lock_guard g(cm);
    clicks.push_back(c);
    return c.Choice == "1" ? std::string("已提交") : std::string();
  };
  f->OnRead = [&](const base::Context&, const std::string& id) {
    reader = id;
    read.Send();
  };
  listen(nullptr);
  ASSERT_TRUE(fake.WaitConnections(1));
  // The value goes in as raw JSON, so a press can carry a number where a text is expected. Without
  // a tenant the member is left out altogether.
  auto press = [&](std::string value, std::string tenant = "") {
    return event("card.action.trigger", R"({"operator":{"open_id":"ou_1")" +
                                            (tenant.empty() ? "" : R"(,"tenant_key":")" + tenant + "\"") +
                                            R"(},"action":{"value":)" + value + "}}");
  };
  // One press is pushed with "card" in its options, the other with the defaults, and both must
  // reach OnClick. Waiting for the first answer before pushing the second fixes the order of
  // clicks.
  auto toast =
      fake.WaitAck(fake.PushEvent(press(R"({"k":"r1","c":"1","e":"3"})", "tk_op"), PushOptions{"card", 1, {}}));
  auto none = fake.WaitAck(fake.PushEvent(press(R"({"k":"r1","c":2})")));
  ASSERT_TRUE(toast && none);
  // The answer to a card travels as Base64 text in the frame's "data" member, so the expected JSON
  // is encoded before comparing.
  auto data = [](const fakefeishu::Frame& fr) {
    auto doc = base::JsonDoc::Parse(fr.payload);
    return base::MemberString(doc->root(), "data");
  };
  EXPECT_EQ(data(*toast), openplatform::Base64(R"({"toast":{"type":"info","content":"已提交"}})"));
  EXPECT_EQ(data(*none), openplatform::Base64("{}"));
  {
    std::lock_guard g(cm);
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0], (Click{"ou_1", "r1", "1", "3", "tk_op"}));
    // A member that is not a text is empty; without the operator's tenant, the event's.
    EXPECT_EQ(clicks[1], (Click{"ou_1", "r1", "", "", "tk"}));
  }
  fake.PushEvent(event("im.message.message_read_v1", R"({"reader":{"reader_id":{"open_id":"ou_9"}}})"));
  ASSERT_TRUE(read.Wait(base::Context::Background()));
  EXPECT_EQ(reader, "ou_9");
}

TEST_F(ListenTest, LibraryErrorsReachTheLog) {
  listen(nullptr);
  ASSERT_TRUE(fake.WaitConnections(1));
  // An event that cannot be read is acknowledged all the same; the trouble shows in the log.
  ASSERT_TRUE(fake.WaitAck(fake.PushEvent(R"({"encrypt":"c2VjcmV0"})")));
  auto logged = [&] {
    std::lock_guard g(m);
    for (const auto& l : lines)
      if (l.find(" level=ERROR msg=feishu report=\"encrypted event; the app has an encryption key set, remove it\"") !=
          std::string::npos)
        return true;
    return false;
  };
  // The record may be written after the acknowledgement arrives, so the log is polled rather than
  // read once.
  EXPECT_TRUE(testsupport::Eventually("the error record", logged));
}

TEST_F(ListenTest, DroppedSocketLowersAndRaisesUp) {
  listen(nullptr);
  ASSERT_TRUE(fake.WaitConnections(1));
  // The fake counts a connection on its own side before the channel need have noticed it, so the
  // link state is waited for separately.
  ASSERT_TRUE(testsupport::Eventually("the link up", [&] { return Links().size() >= 1; }));
  EXPECT_TRUE(f->Up());
  fake.Drop();
  // The count covers all connections so far: the second one is the reconnect.
  ASSERT_TRUE(fake.WaitConnections(2));
  ASSERT_TRUE(testsupport::Eventually("the link down and up again", [&] { return Links().size() >= 3; }));
  // ready, disconnected (reconnecting changes nothing more), reconnected
  EXPECT_EQ(Links(), (std::vector<bool>{true, false, true}));
  stop();
  tasks.Wait();
  // Cancelling lowers the link, reports that through OnLink, and ends Listen without an error.
  EXPECT_FALSE(f->Up());
  EXPECT_EQ(Links().back(), false);
  EXPECT_TRUE(result.ok());
}

TEST_F(ListenTest, ClientErrorEndsListen) {
  fake.Script("endpoint", Reply::Code(200, 10003, "app secret invalid: check it"));
  listen(nullptr);
  // No stop() before this: the wait ends only because Listen gives up by itself on this refusal
  // instead of reconnecting.
  tasks.Wait();
  // The endpoint's message is kept up to its colon, so "check it" and the closing parenthesis are
  // not in the text.
  EXPECT_EQ(result.Text(), "feishu: long connection: endpoint refused with code 10003 (app secret invalid");
  EXPECT_FALSE(f->Up());
  // The link never came up, so there was no change for OnLink to report.
  EXPECT_TRUE(Links().empty());
}

}  // namespace
}  // namespace feishu

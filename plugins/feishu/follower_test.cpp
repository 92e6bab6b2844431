// The reply follower with reply display and holding, against the fake host and the fake Feishu,
// with waits on the test clock.
#include "plugins/feishu/follower.h"
#include "plugins/feishu/internal/follower.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/json.h"
#include "plugins/feishu/voice/derive.h"
#include "plugins/feishu/waits.h"
#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;
using fakefeishu::Reply;

const std::string kStopped = "转发已停止 (forwarding stopped): ";

// One posted card, as the fake Feishu received it.
struct Posted {
  std::string to, type, content, uuid;
};

TEST(Final, OnlyFinalAgentRepliesOfATurn) {
  auto msg = [] {
    api::Message m;
    m.id = "m1";
    m.author = api::MessageAuthor::AGENT;
    m.final = true;
    m.turn_id = std::string("t1");
    m.text = "done";
    return m;
  };
  EXPECT_TRUE(FollowerSteps::final(msg()));
  struct Case {
    const char* name;
    std::function<void(api::Message&)> change;
  } cases[] = {
      {"person", [](api::Message& m) { m.author = api::MessageAuthor::PERSON; }},
      {"host", [](api::Message& m) { m.author = api::MessageAuthor::HOST; }},
      {"not final", [](api::Message& m) { m.final = false; }},
      {"host kind", [](api::Message& m) { m.host_kind = std::string("notice"); }},
      {"no turn", [](api::Message& m) { m.turn_id = std::nullopt; }},
      {"empty turn", [](api::Message& m) { m.turn_id = std::string(""); }},
      {"white space", [](api::Message& m) { m.text = " \n\t\u3000"; }},
  };
  for (const auto& c : cases) {
    auto m = msg();
    c.change(m);
    EXPECT_FALSE(FollowerSteps::final(m)) << c.name;
  }
  auto kind = msg();
  kind.host_kind = std::string("");
  EXPECT_TRUE(FollowerSteps::final(kind)) << "an empty host_kind is none";
}

TEST(Times, BeforeAndFresh) {
  EXPECT_TRUE(FollowerSteps::before("2026-01-01T10:00:00Z", "2026-01-01T10:00:00.5Z"));
  EXPECT_TRUE(FollowerSteps::before("2026-01-01T12:00:00+02:00", "2026-01-01T10:30:00Z"));
  EXPECT_FALSE(FollowerSteps::before("2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z"));
  EXPECT_FALSE(FollowerSteps::before("soon", "2026-01-01T10:00:00Z"));
  EXPECT_FALSE(FollowerSteps::before("2026-01-01T10:00:00Z", ""));

  auto now = *base::ParseRFC3339("2026-01-01T10:10:00Z");
  EXPECT_TRUE(FollowerSteps::fresh("2026-01-01T10:00:00Z", now)) << "exactly ten minutes";
  EXPECT_FALSE(FollowerSteps::fresh("2026-01-01T09:59:59.999Z", now));
  EXPECT_TRUE(FollowerSteps::fresh("not a time", now));
  EXPECT_FALSE(FollowerSteps::fresh("1678-01-01T00:00:00Z", now)) << "a time whose distance from now would overflow";
  EXPECT_TRUE(FollowerSteps::fresh("2262-01-01T00:00:00Z", now));
}

class FollowTest : public BridgeFixture {
 protected:
  FollowTest() {
    dir = host.Dir() + "/state";
    follower = newFollower();
    EXPECT_OK(store->Update([&](Data& d) { d.Binding = Binding{"cli_app", "tk", "ou_1", "oc_1", "", clock.Now()}; }));
    // The host's copy of each conversation, paged by `after` and `limit` as the host does, or the
    // latest page, below `before` when given.
    host.On("sessions", "ListSessionCopyMessages", [this](const fakehost::Request& r) {
      std::lock_guard l(hostMu);
      if (intercept)
        if (auto reply = intercept(r)) return *reply;
      auto number = [&](const char* name, std::int64_t none) {
        return r.QueryValue(name).empty() ? none : std::stoll(r.QueryValue(name));
      };
      const std::int64_t after = number("after", 0), before = number("before", INT64_MAX);
      const auto limit = static_cast<std::size_t>(number("limit", 1000));
      const auto& all = convo[r.params.at("session")];
      std::vector<const api::Message*> page;
      bool more = false;
      if (r.QueryValue("latest") == "true") {
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
          if (it->seq >= before) continue;
          if (page.size() == limit) {
            more = true;
            break;
          }
          page.insert(page.begin(), &*it);
        }
      } else {
        for (const auto& msg : all) {
          if (msg.seq <= after) continue;
          if (page.size() == limit) {
            more = true;
            break;
          }
          page.push_back(&msg);
        }
      }
      // Written by hand, so that a message can be one that no record writes (raw).
      std::string body = R"({"items":[)";
      for (std::size_t i = 0; i < page.size(); ++i) {
        auto it = raw.find(page[i]->seq);
        body += (i ? "," : "") + (it != raw.end() ? it->second : *rec::Encode(*page[i]));
      }
      body += std::string(R"(],"more":)") + (more ? "true" : "false") + "}";
      return fakehost::Reply::Json(std::move(body));
    });
    host.On("sessions", "ListSessionCopyTurns", [this](const fakehost::Request& r) {
      std::lock_guard l(hostMu);
      const std::int64_t after = r.QueryValue("after").empty() ? 0 : std::stoll(r.QueryValue("after"));
      const std::size_t limit = r.QueryValue("limit").empty() ? 1000 : std::stoul(r.QueryValue("limit"));
      std::string body = R"({"items":[)";
      std::size_t n = 0;
      bool more = false;
      for (const auto& t : turns) {
        if (t.seq <= after) continue;
        if (n == limit) {
          more = true;
          break;
        }
        auto it = rawTurns.find(t.seq);
        body += (n++ ? "," : "") + (it != rawTurns.end() ? it->second : *rec::Encode(t));
      }
      body += std::string(R"(],"more":)") + (more ? "true" : "false") + "}";
      return fakehost::Reply::Json(std::move(body));
    });
  }

  // A follower as a new pass makes it, over the fixture's voice steps.
  std::unique_ptr<Follower> newFollower() {
    return std::make_unique<Follower>(shared(), wake, voice.get(), [this](std::string why) { status->held(std::move(why)); });
  }
  // voiceMode switches voice on (1 beside the text, 2 in its place) or off (0) for the account.
  void voiceMode(int mode) {
    VoiceSettingsMap m{{"voice.feishu", mode ? "true" : "false"}, {"voice.output", mode == 2 ? "voice_only" : ""}};
    if (!voice->controller())
      withVoice(m);
    else
      voice->applyVoice(ctx, m);
  }

  api::Message agent(std::string id, std::int64_t seq, std::string text, std::string turn = "t1",
                     base::Duration age = 0s) {
    api::Message msg;
    msg.id = std::move(id);
    msg.author = api::MessageAuthor::AGENT;
    msg.final = true;
    msg.text = std::move(text);
    msg.turn_id = std::move(turn);
    msg.seq = seq;
    msg.created_at = base::FormatUTCNano(clock.Now() - age);
    msg.updated_at = msg.created_at;
    return msg;
  }
  void add(const std::string& session, api::Message msg) {
    std::lock_guard l(hostMu);
    convo[session].push_back(std::move(msg));
  }
  void turn(std::string id, std::int64_t seq, bool ended) {
    api::Turn t;
    t.id = std::move(id);
    t.seq = seq;
    t.state = ended ? api::TurnState::ENDED : api::TurnState::RUNNING;
    t.injections = std::vector<api::InjectionRecord>{};
    t.memory_refs = std::vector<std::string>{};
    if (ended) t.ended_at = base::FormatUTCNano(clock.Now());
    std::lock_guard l(hostMu);
    turns.push_back(std::move(t));
  }

  std::vector<Posted> posted() {
    std::vector<Posted> out;
    for (const auto& c : feishu.Calls("create")) {
      auto doc = base::JsonDoc::Parse(c.body);
      if (!doc) continue;
      auto r = doc->root();
      out.push_back({base::MemberString(r, "receive_id"), base::MemberString(r, "msg_type"),
                     base::MemberString(r, "content"), base::MemberString(r, "uuid")});
    }
    return out;
  }
  // The texts shown as cards, in order (one card per reply in these tests).
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (const auto& p : posted()) {
      if (p.type != "interactive") continue;
      auto doc = base::JsonDoc::Parse(p.content);
      auto els = base::Member(*base::Member(doc->root(), "body"), "elements");
      out.push_back(base::MemberString(els->at(0).value(), "content"));
    }
    return out;
  }
  // What the person was shown, in order: each card's first text, or a text message's text.
  std::vector<std::string> timeline() {
    std::vector<std::string> out;
    for (const auto& p : posted()) {
      auto doc = base::JsonDoc::Parse(p.content);
      if (p.type == "text") {
        out.push_back(base::MemberString(doc->root(), "text"));
        continue;
      }
      auto els = base::Member(*base::Member(doc->root(), "body"), "elements");
      out.push_back(base::MemberString(els->at(0).value(), "content"));
    }
    return out;
  }
  // The limits of the message pages asked for after a number, in order (not the latest pages).
  std::vector<std::string> limits() {
    std::vector<std::string> out;
    for (const auto& r : host.Requests("sessions", "ListSessionCopyMessages"))
      if (r.QueryValue("latest").empty()) out.push_back(r.QueryValue("limit"));
    return out;
  }
  Data data() { return *store->Read(); }
  std::size_t count(std::string_view what) { return logged(what).size(); }
  ::testing::AssertionResult waitLogged(std::string_view what) {
    return testsupport::Eventually(what, [&] { return count(what) >= 1; });
  }

  std::string dir;
  base::Signal wake;
  std::unique_ptr<Follower> follower;
  std::mutex hostMu;
  std::map<std::string, std::vector<api::Message>> convo;
  std::map<std::int64_t, std::string> raw;  // the JSON of a message by its seq, in place of the record's
  std::map<std::int64_t, std::string> rawTurns;  // and of a turn
  // When set, answers the message requests it gives an answer for (under hostMu).
  std::function<std::optional<fakehost::Reply>(const fakehost::Request&)> intercept;
  std::vector<api::Turn> turns;
};

TEST_F(FollowTest, PostsEachFinalReplyOnceEvenAcrossARestart) {
  api::Message person = agent("p1", 1, "hello");
  person.author = api::MessageAuthor::PERSON;
  api::Message partial = agent("a3", 3, "thinking");
  partial.final = false;
  api::Message notice = agent("a4", 4, "compacted");
  notice.host_kind = std::string("compact");
  add("sec-1", person);
  add("sec-1", agent("a2", 2, "first <reply>"));
  add("sec-1", partial);
  add("sec-1", notice);
  add("sec-1", agent("a5", 5, "second"));

  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  auto p = posted();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].to, "ou_1");
  EXPECT_EQ(p[0].type, "interactive");
  EXPECT_EQ(p[0].uuid, derive({"piece", "a2", "0"}));
  EXPECT_EQ(p[1].uuid, derive({"piece", "a5", "0"}));
  EXPECT_EQ(shown(), (std::vector<std::string>{"first <reply>", "second"}));
  EXPECT_EQ(static_cast<Cursor>(data().Replies), (Cursor{"dev-1", "sec-1", 5}));
  EXPECT_EQ(data().Replies.Sent, (std::vector<std::string>{"a2", "a5"}));
  EXPECT_EQ(host.Statuses().back(), "已绑定飞书用户 (bound to Feishu user) ou_1");

  // A restart that reads the page again (the cursor write was lost) posts nothing twice.
  follower = newFollower();
  ASSERT_OK(store->Update([](Data& d) { d.Replies.Messages = 0; }));
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_EQ(data().Replies.Messages, 5);
}

TEST_F(FollowTest, ReadsPagesOf200) {
  for (std::int64_t seq = 1; seq <= 450; ++seq) {
    api::Message msg = agent("m" + std::to_string(seq), seq, "r" + std::to_string(seq));
    if (seq != 1 && seq != 200 && seq != 201 && seq != 450) msg.author = api::MessageAuthor::PERSON;
    add("sec-1", msg);
  }
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(shown(), (std::vector<std::string>{"r1", "r200", "r201", "r450"}));
  auto reqs = host.Requests("sessions", "ListSessionCopyMessages");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].query.contains("after")) << reqs[0].query;
  EXPECT_EQ(reqs[1].QueryValue("after"), "200");
  EXPECT_EQ(reqs[2].QueryValue("after"), "400");
  for (const auto& r : reqs) EXPECT_EQ(r.QueryValue("limit"), "200");
  EXPECT_EQ(data().Replies.Messages, 450);

  // The next pass starts after the cursor and finds nothing new.
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(host.Requests("sessions", "ListSessionCopyMessages").back().QueryValue("after"), "450");
  EXPECT_EQ(posted().size(), 4u);
}

TEST_F(FollowTest, ARateLimitIsWaitedOutAndPostedOnce) {
  add("sec-1", agent("a1", 1, "reply"));
  feishu.Script("create", Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "7"}}));
  base::Error err;
  std::thread t([&] { err = FollowerSteps::followOnce(*follower, ctx); });
  ASSERT_TRUE(waitLogged("Feishu did not take a reply yet"));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(6s);
  EXPECT_EQ(feishu.Count("create"), 1u) << "not before the reset";
  clock.Advance(1s);
  t.join();
  EXPECT_OK(err);
  auto p = posted();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].uuid, p[1].uuid);
  EXPECT_EQ(data().Replies.Sent, std::vector<std::string>{"a1"});
  EXPECT_TRUE(data().Stopped.empty());
  EXPECT_EQ(count("error=\"send refused, HTTP 429, code 99991400\""), 1u);
}

TEST_F(FollowTest, APermanentRefusalStopsForwarding) {
  add("sec-1", agent("a1", 1, "one"));
  add("sec-1", agent("a2", 2, "two"));
  feishu.Script("create", Reply::Code(400, 230001, "bad card"));
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread t([&, pass = pass] { follower->follow(pass); });
  ASSERT_TRUE(waitLogged("forwarding stopped: see velk plugin status feishu"));
  ASSERT_TRUE(testsupport::Eventually("the stopped status", [&] {
    return !host.Statuses().empty() && host.Statuses().back().starts_with(kStopped);
  }));
  EXPECT_EQ(host.Statuses().back(), kStopped + "send refused, HTTP 400, code 230001");
  // It stays stopped for the rest of the pass, whatever wakes it.
  clock.Advance(5min);
  wake.Send();
  EXPECT_TRUE(testsupport::Never("a send after forwarding stopped", [&] { return feishu.Count("create") > 1; }, 50ms));
  cancel();
  t.join();
  EXPECT_EQ(feishu.Count("create"), 1u);
  EXPECT_EQ(data().Stopped, "send refused, HTTP 400, code 230001");
  EXPECT_EQ(data().Replies.Messages, 0) << "the page is read again by the next pass";
  EXPECT_TRUE(data().Replies.Sent.empty());
  EXPECT_EQ(count("level=ERROR"), 1u);
}

TEST_F(FollowTest, AReplyCutShortIsOfferedAgainWithTheSameKeys) {
  add("sec-1", agent("long", 1, std::string(20000, 'x')));
  feishu.Script("create", Reply{});
  feishu.Script("create", Reply::Code(400, 230001, "bad card"));
  base::Error err = FollowerSteps::followOnce(*follower, ctx);
  EXPECT_TRUE(err.Is(errForwardingStopped())) << err.Text();
  EXPECT_TRUE(data().Replies.Sent.empty());

  // The next pass posts all four cards; Feishu drops the repeated first one by its uuid.
  follower = newFollower();
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  auto p = posted();
  ASSERT_EQ(p.size(), 6u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p[2 + i].uuid, derive({"piece", "long", std::to_string(i)})) << i;
  EXPECT_EQ(p[0].uuid, p[2].uuid);
  EXPECT_EQ(data().Replies.Sent, std::vector<std::string>{"long"});
}

TEST_F(FollowTest, DeliverGivesUpAfterAnHour) {
  int sends = 0;
  base::Error err;
  std::thread t([&] {
    err = FollowerSteps::deliver(*follower, ctx, [&] {
      ++sends;
      return SendError{10min, false, "busy: try later"}.Err();
    });
  });
  // Tries at 0, 10, ..., 60 minutes; the one at 60 is the last.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(10min);
  }
  t.join();
  EXPECT_EQ(sends, 7);
  EXPECT_TRUE(err.Is(errForwardingStopped()));
  EXPECT_EQ(err.Text(), "forwarding stopped: busy: try later");
  EXPECT_EQ(data().Stopped, "busy");

  // Neither a SendError nor permanent: stopped at once.
  EXPECT_TRUE(FollowerSteps::deliver(*follower, ctx, [] { return base::Error::New("boom"); }).Is(errForwardingStopped()));
  EXPECT_EQ(data().Stopped, "boom");
}

TEST_F(FollowTest, APassEndingDuringAWaitStoresNothing) {
  auto [pass, cancel] = base::WithCancel(ctx);
  base::Error err;
  std::thread t([&, pass = pass] { err = FollowerSteps::deliver(*follower, pass, [] { return SendError{1h, false, "wait"}.Err(); }); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t.join();
  EXPECT_TRUE(err.Is(base::Canceled())) << err.Text();
  EXPECT_FALSE(err.Is(errForwardingStopped()));
  EXPECT_TRUE(data().Stopped.empty());
}

TEST_F(FollowTest, AConversationTheHostLostEndsTheDrainQuietly) {
  host.On("sessions", "ListSessionCopyMessages",
          fakehost::Reply::Fail(404, api::Code::NOT_FOUND, "no such conversation"));
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(count("level=WARN"), 0u);
  EXPECT_EQ(static_cast<Cursor>(data().Replies), (Cursor{"dev-1", "sec-1", 0}));
  EXPECT_FALSE(host.Statuses().empty()) << "the pass goes on to the report";

  // Any other failure ends the pass and is the follow loop's to log.
  host.On("sessions", "ListSessionCopyMessages", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  base::Error err = FollowerSteps::followOnce(*follower, ctx);
  EXPECT_EQ(errorClass(err), "UNAVAILABLE");
}

TEST_F(FollowTest, AHostThatRepeatsAPageEndsTheWalkAndThePassGoesOn) {
  voiceMode(1);  // so that the turns are read too
  api::ListSessionCopyMessagesResult messages;
  messages.items = std::vector<api::Message>{agent("a1", 1, "once")};
  messages.more = true;
  host.On("sessions", "ListSessionCopyMessages", fakehost::Reply::Of(messages));
  api::Turn t;
  t.id = "t1";
  t.seq = 4;
  t.state = api::TurnState::RUNNING;
  t.injections = std::vector<api::InjectionRecord>{};
  t.memory_refs = std::vector<std::string>{};
  api::ListSessionCopyTurnsResult turnsPage;
  turnsPage.items = std::vector<api::Turn>{t};
  turnsPage.more = true;
  host.On("sessions", "ListSessionCopyTurns", fakehost::Reply::Of(turnsPage));

  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(host.Count("sessions", "ListSessionCopyMessages"), 2u);
  EXPECT_EQ(host.Count("sessions", "ListSessionCopyTurns"), 2u);
  EXPECT_EQ(count("the host's page did not move the cursor"), 2u);
  EXPECT_EQ(shown(), std::vector<std::string>{"once"});
  EXPECT_EQ(data().Replies.Messages, 1);
  EXPECT_EQ(data().Turns.Seq, 4);
  EXPECT_FALSE(host.Statuses().empty()) << "the pass goes on to the report";
}

TEST_F(FollowTest, MovingToAnotherConversationDrainsTheOldOneFirst) {
  ASSERT_OK(store->Update([](Data& d) { static_cast<Cursor&>(d.Replies) = Cursor{"dev-1", "sec-old", 5}; }));
  add("sec-old", agent("o3", 3, "already read"));
  add("sec-old", agent("o6", 6, "late in the old one"));
  add("sec-new", agent("n1", 1, "first in the new one"));
  api::GetAccountSecretaryResult sec;
  sec.host = std::string("dev-1");
  sec.online = true;
  sec.session = std::string("sec-new");
  host.SetSecretary(sec);

  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(shown(), (std::vector<std::string>{"late in the old one", "first in the new one"}));
  EXPECT_EQ(static_cast<Cursor>(data().Replies), (Cursor{"dev-1", "sec-new", 1}));
  EXPECT_EQ(count("msg=\"the secretary moved to another conversation\""), 1u);
  auto reqs = host.Requests("sessions", "ListSessionCopyMessages");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].params.at("session"), "sec-old");
  EXPECT_EQ(reqs[0].QueryValue("after"), "5");
  EXPECT_EQ(reqs[1].params.at("session"), "sec-new");
  EXPECT_FALSE(reqs[1].query.contains("after"));

  // Another device with the same conversation id is a move too.
  sec.host = std::string("dev-2");
  host.SetSecretary(sec);
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(static_cast<Cursor>(data().Replies), (Cursor{"dev-2", "sec-new", 1}));
  EXPECT_EQ(posted().size(), 2u) << "sent ids keep the repeat off";
}

TEST_F(FollowTest, NothingIsReadWithoutABindingOrAConversation) {
  add("sec-1", agent("a1", 1, "reply"));
  api::GetAccountSecretaryResult sec;
  sec.host = std::string("dev-1");
  host.SetSecretary(sec);
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  ASSERT_OK(store->Update([](Data& d) { d.Binding.reset(); }));
  sec.session = std::string("sec-1");
  host.SetSecretary(sec);
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(host.Count("sessions", "ListSessionCopyMessages"), 0u);

  // An unreadable state and a host that cannot be reached come back as one error.
  host.On("devices", "GetAccountSecretary", fakehost::Reply::Fail(503, api::Code::UNAVAILABLE));
  {
    std::ofstream(dir + "/state.json") << "{not json";
  }
  base::Error err = FollowerSteps::followOnce(*follower, ctx);
  EXPECT_EQ(codeOf(err), api::Code::UNAVAILABLE);
  EXPECT_TRUE(err.Text().contains("\n")) << err.Text();
}

const std::string kPassedOver =
    "对话中有一条消息无法读取,已跳过;其后的回复照常转发。(A message of the conversation could not be read and was "
    "passed over; the replies after it follow as usual.)";
const std::string kHeldUp = "回复暂未转发 (replies held up): ";

TEST_F(FollowTest, APageThatRunsIntoItsDeadlineIsAskedForSmaller) {
  add("sec-1", agent("a1", 1, "after the trickle"));
  host.Next("sessions", "ListSessionCopyMessages", fakehost::Reply::Trickle(R"({"items":[],"more":false})", 200ms));
  auto [pass, cancel] = base::WithCancel(ctx);
  std::thread t([&, pass = pass] { follower->follow(pass); });
  ASSERT_TRUE(host.WaitRequests("sessions", "ListSessionCopyMessages", 1));
  clock.Advance(kHostCallFor);
  ASSERT_TRUE(testsupport::Eventually("the reply", [&] { return !posted().empty(); }));
  ASSERT_TRUE(testsupport::Eventually("the bound status", [&] {
    return !host.Statuses().empty() && host.Statuses().back() == "已绑定飞书用户 (bound to Feishu user) ou_1";
  }));
  cancel();
  t.join();
  EXPECT_EQ(timeline(), std::vector<std::string>{"after the trickle"});
  EXPECT_EQ(limits(), (std::vector<std::string>{"200", "100"}));
  EXPECT_TRUE(logged("following the secretary").empty()) << "the pass went through";
  EXPECT_EQ(data().Replies.Messages, 1);
}

// The host takes 0.16 s of the test clock for each message it pages: 200 take longer than a call
// may, 100 do not.
TEST_F(FollowTest, ASlowHostIsReadInSmallerPagesThatGrowBackOnceItIsQuick) {
  for (std::int64_t seq = 1; seq <= 250; ++seq) {
    api::Message m = agent("p" + std::to_string(seq), seq, "asked");
    m.author = api::MessageAuthor::PERSON;
    add("sec-1", m);
  }
  add("sec-1", agent("a251", 251, "behind 250"));
  std::atomic<bool> slow = true;
  intercept = [&](const fakehost::Request& r) -> std::optional<fakehost::Reply> {
    if (slow && r.QueryValue("latest").empty()) {
      const std::int64_t after = r.QueryValue("after").empty() ? 0 : std::stoll(r.QueryValue("after"));
      const std::int64_t n = std::min<std::int64_t>(std::stoll(r.QueryValue("limit")), 251 - after);
      clock.Advance(160ms * n);
    }
    return std::nullopt;
  };
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(timeline(), std::vector<std::string>{"behind 250"});
  EXPECT_EQ(limits(), (std::vector<std::string>{"200", "100", "100", "100"})) << "the size that worked is kept";
  EXPECT_TRUE(logged("passed over").empty()) << "nothing is passed over for slowness";

  // Quick again: each full page doubles the next.
  slow = false;
  for (std::int64_t seq = 252; seq <= 700; ++seq) add("sec-1", agent("a" + std::to_string(seq), seq, "quick"));
  const std::size_t asked = limits().size();
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  auto now = limits();
  now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(asked));
  EXPECT_EQ(now, (std::vector<std::string>{"100", "200", "200"}));
  EXPECT_EQ(data().Replies.Messages, 700);
}

// A member that no record knows, nested depth levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(FollowTest, AMessageThatNeverReadsIsPassedOverOnceThatIsKnownToLast) {
  // Down to one message, which is the first and reads; the one after it does not. The walk then reads
  // on past it, without posting, for what else does not read.
  const std::vector<std::string> toOne{"200", "100", "50", "25", "12", "6", "3", "1", "1", "200"};
  struct Case {
    const char* name;
    std::function<void()> between;  // the messages from seq 2 on, and what the host answers
    std::int64_t last;              // the seq of the reply after them
    std::vector<std::string> limits;
    const char* why;     // the Warn's reason for what was passed over; none: nothing was
    bool early = false;  // a pass comes before the tick is over
  } cases[] = {
      {"a page over the answer limit",
       [&] {
         for (std::int64_t seq = 2; seq <= 201; ++seq) {
           auto m = agent("p" + std::to_string(seq), seq, std::string(45'000, 'x'));
           m.author = api::MessageAuthor::PERSON;
           add("sec-1", m);
         }
       },
       202, {"200", "100", "100", "100"}, nullptr},
      {"one message over the answer limit",
       [&] {
         std::string quotes;
         for (int i = 0; i < 2'500'000; ++i) quotes += "\"\\";
         add("sec-1", agent("big", 2, quotes));
       },
       3, toOne, "body is not a JSON object"},
      {"a message nested too deep",
       [&] {
         auto m = agent("deep", 2, "deep");
         std::string json = *rec::Encode(m);
         raw[2] = json.substr(0, json.size() - 1) + R"(,"x":)" + nested(1'100) + "}";
         add("sec-1", m);
       },
       3, toOne, "body is not a JSON object", true},
      {"a message without its text",
       [&] {
         add("sec-1", agent("bare", 2, ""));
         raw[2] = R"({"id":"bare","author":2,"final":true,"turn_id":"t1","runtime_id":"rt","created_at":"",)"
                  R"("updated_at":"","seq":2})";
       },
       3, toOne, "missing required field items[0].text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(hostMu);
      convo.clear();
      raw.clear();
    }
    // A pass of its own: the numbers of the conversation are given anew.
    follower = newFollower();
    ASSERT_OK(store->Update([](Data& d) { d.Replies = Replies{{"dev-1", "sec-1", 0}, {}}; }));
    const std::size_t before = posted().size(), asked = limits().size(), warned = count("passed over");
    add("sec-1", agent("a1", 1, "before"));
    c.between();
    add("sec-1", agent("a" + std::to_string(c.last), c.last, "after"));
    auto since = [&](auto all, std::size_t from) {
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(from));
      return all;
    };

    base::Error err = FollowerSteps::followOnce(*follower, ctx);
    if (!c.why) {
      ASSERT_OK(err);
      EXPECT_EQ(since(limits(), asked), c.limits);
      EXPECT_EQ(since(timeline(), before), (std::vector<std::string>{"before", "after"}));
      EXPECT_EQ(count("passed over"), warned);
      continue;
    }
    // Not at the first sight: the fault may pass.
    EXPECT_TRUE(err.Text().starts_with("the host's message 2 cannot be read yet: ")) << err.Text();
    EXPECT_EQ(since(limits(), asked), c.limits);
    EXPECT_EQ(since(timeline(), before), std::vector<std::string>{"before"});
    EXPECT_EQ(data().Replies.Messages, 1);
    // A pass that comes early passes nothing over (asked of one case: pages of a big message are slow).
    if (c.early) {
      clock.Advance(29s);
      EXPECT_TRUE(FollowerSteps::followOnce(*follower, ctx));
      EXPECT_EQ(data().Replies.Messages, 1);
      clock.Advance(1s);
    } else {
      clock.Advance(30s);
    }
    ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
    EXPECT_EQ(data().Replies.Messages, c.last);
    EXPECT_EQ(since(timeline(), before), (std::vector<std::string>{"before", kPassedOver, "after"}));
    EXPECT_EQ(posted()[before + 1].uuid, derive({"passed over", "sec-1", "2"}));
    auto warns = logged("msg=\"a message of the conversation could not be read and was passed over\"");
    ASSERT_EQ(warns.size(), warned + 1);
    EXPECT_TRUE(warns.back().contains("seq=2")) << warns.back();
    EXPECT_TRUE(warns.back().contains(c.why)) << warns.back();
  }
}

TEST_F(FollowTest, AHostThatRefusesKeepsTheCursorAndNothingIsPassedOver) {
  add("sec-1", agent("a1", 1, "kept"));
  const fakehost::Reply refusals[] = {
      fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy"),
      fakehost::Reply::Raw(502, "text/html", "<html>bad gateway</html>"),
      fakehost::Reply::Drop(),
  };
  for (const auto& r : refusals) {
    host.Next("sessions", "ListSessionCopyMessages", r);
    EXPECT_FALSE(FollowerSteps::followOnce(*follower, ctx).Is(errForwardingStopped()));
    EXPECT_EQ(data().Replies.Messages, 0);
  }
  EXPECT_EQ(limits(), (std::vector<std::string>{"200", "200", "200"})) << "no page is asked for in halves";
  EXPECT_TRUE(posted().empty());
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(timeline(), std::vector<std::string>{"kept"});
}

// A host that answers pages that do not decode, for a while or in a burst, costs passes and no
// reply: nothing is passed over, the cursor never runs past the conversation's latest message.
TEST_F(FollowTest, AHostWhosePagesDoNotDecodeForAWhilePassesNothingOver) {
  struct Case {
    const char* name;
    const char* body;
    int answers;  // how many answers are so; 0: every answer, for 70 s of passes
  } cases[] = {
      {"a burst of eight", R"({"items":[{"id":1}]})", 8},
      {"200 {} for 70 s", "{}", 0},
      {"no JSON for 70 s", "{not json", 0},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = posted().size();
    for (int i = 1; i <= 3; ++i) {
      ++seq;
      add("sec-1", agent("r" + std::to_string(seq), seq, c.name));
    }
    int left = c.answers;
    intercept = [&, body = std::string(c.body)](const fakehost::Request&) -> std::optional<fakehost::Reply> {
      if (c.answers && left == 0) return std::nullopt;
      --left;
      return fakehost::Reply::Json(body);
    };
    EXPECT_TRUE(FollowerSteps::followOnce(*follower, ctx));
    for (int pass = 0; c.answers == 0 && pass < 7; ++pass) {
      clock.Advance(10s);
      EXPECT_TRUE(FollowerSteps::followOnce(*follower, ctx));
    }
    EXPECT_EQ(data().Replies.Messages, seq - 3);
    {
      std::lock_guard l(hostMu);
      intercept = nullptr;
    }
    clock.Advance(30s);
    ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
    EXPECT_EQ(posted().size(), before + 3) << "every reply, and no notice";
    EXPECT_EQ(data().Replies.Messages, seq);
  }
  EXPECT_TRUE(logged("passed over").empty());
}

// Sequence numbers with gaps, as the host numbers a conversation's records: the message that does
// not read is found in a few calls, passed over with one notice keyed by its own number, whatever
// fails or restarts in between.
TEST_F(FollowTest, AMessageBehindAGapIsFoundInAFewCallsAndToldOnce) {
  add("sec-1", agent("a3", 3, "r3"));
  add("sec-1", agent("a453", 453, "poison"));
  raw[453] = "{\"id\":" + nested(1'100) + "}";
  add("sec-1", agent("a454", 454, "r454"));
  ASSERT_OK(store->Update([](Data& d) { d.Replies = Replies{{"dev-1", "sec-1", 3}, {}}; }));
  EXPECT_TRUE(FollowerSteps::followOnce(*follower, ctx));

  // The search meets a host that is busy once: no notice then, nor a second one later.
  clock.Advance(30s);
  int busy = 1;
  intercept = [&](const fakehost::Request& r) -> std::optional<fakehost::Reply> {
    if (r.QueryValue("before").empty() || busy-- <= 0) return std::nullopt;
    return fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy");
  };
  EXPECT_TRUE(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_TRUE(posted().empty());

  const std::size_t calls = host.Count("sessions", "ListSessionCopyMessages");
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_LT(host.Count("sessions", "ListSessionCopyMessages") - calls, 25u) << "a bisection, not a walk";
  EXPECT_EQ(timeline(), (std::vector<std::string>{kPassedOver, "r454"}));
  EXPECT_EQ(posted()[0].uuid, derive({"passed over", "sec-1", "453"}));
  auto warns = logged("could not be read and was passed over");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].contains("seq=453")) << warns[0];
  EXPECT_EQ(data().Replies.Messages, 454);
}

TEST_F(FollowTest, EachMessagePassedOverGetsANoticeOfItsOwnAndAllAreKnownToLastAtOneTick) {
  // 5 does not read, then 10 and 11 in a row.
  for (std::int64_t seq : {1, 5, 9, 10, 11, 12})
    add("sec-1", agent("a" + std::to_string(seq), seq, "r" + std::to_string(seq)));
  for (std::int64_t seq : {5, 10, 11}) raw[seq] = "{\"id\":" + nested(1'100) + "}";
  EXPECT_TRUE(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(timeline(), std::vector<std::string>{"r1"}) << "nothing after what cannot be read yet";
  clock.Advance(29s);
  EXPECT_TRUE(FollowerSteps::followOnce(*follower, ctx));
  clock.Advance(1s);
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(timeline(), (std::vector<std::string>{"r1", kPassedOver, "r9", kPassedOver, kPassedOver, "r12"}));
  auto p = posted();
  EXPECT_EQ(p[1].uuid, derive({"passed over", "sec-1", "5"}));
  EXPECT_EQ(p[3].uuid, derive({"passed over", "sec-1", "10"}));
  EXPECT_EQ(p[4].uuid, derive({"passed over", "sec-1", "11"}));
  EXPECT_EQ(data().Replies.Messages, 12);

  // Nothing is told twice.
  clock.Advance(30s);
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(posted().size(), 6u);
}

// Random conversations with gaps in their numbers, runs of messages that do not read and a latest
// that may not, followed a tick apart, against the plain rule: every reply that reads is posted
// once and in order; the person is told of a run passed over with the number of its first message
// (found from the message before it, which reads) and of its last (the first number after which a
// message reads again), before what follows; and two passes bring the cursor to the end.
TEST_F(FollowTest, RandomConversationsLoseNoReplyAndPassOverOnlyWhatDoesNotRead) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    {
      std::lock_guard l(hostMu);
      convo.clear();
      raw.clear();
    }
    follower = newFollower();
    ASSERT_OK(store->Update([](Data& d) { d.Replies = Replies{{"dev-1", "sec-1", 0}, {}}; }));
    const std::size_t before = posted().size();

    std::vector<std::string> want;  // the timeline the rule gives
    std::vector<std::int64_t> run;  // the messages that do not read since the last that does
    auto endRun = [&] {
      if (run.empty()) return;
      want.push_back("notice " + std::to_string(run.front()));
      if (run.size() > 1) want.push_back("notice " + std::to_string(run.back()));
      run.clear();
    };
    std::int64_t seq = 0;
    const int count = 3 + static_cast<int>(rng() % 30);
    for (int i = 0; i < count; ++i) {
      seq += 1 + static_cast<std::int64_t>(rng() % 5 == 0 ? rng() % 40 : 0);
      auto m = agent("a" + std::to_string(seq), seq, "r" + std::to_string(seq));
      if (rng() % 3 == 0) {
        raw[seq] = "{\"id\":" + nested(1'100) + "}";
        run.push_back(seq);
      } else {
        endRun();
        if (rng() % 5 == 0)
          m.author = api::MessageAuthor::PERSON;  // read, and not posted
        else
          want.push_back(m.text);
      }
      add("sec-1", m);
    }
    endRun();

    (void)FollowerSteps::followOnce(*follower, ctx);
    clock.Advance(30s);
    ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
    EXPECT_EQ(data().Replies.Messages, seq);
    std::vector<std::string> got;
    auto all = posted();
    auto texts = timeline();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (all[i].type != "text") {
        got.push_back(texts[i]);
        continue;
      }
      std::string told = "notice ?";
      for (std::int64_t n = 1; n <= seq; ++n)
        if (all[i].uuid == derive({"passed over", "sec-1", std::to_string(n)})) told = "notice " + std::to_string(n);
      got.push_back(told);
    }
    EXPECT_EQ(got, want);
  }
}

// A turn whose record never reads holds up neither the replies nor the turns after it: it is
// passed over once that is known to last, and its reply, which can never be known to have ended, is
// shown and not read aloud, whatever the voice mode.
TEST_F(FollowTest, ATurnThatNeverReadsCostsItsReplyTheVoiceOnly) {
  struct Case {
    const char* name;
    int mode;
    std::vector<std::string> shownWhileHeldUp, shownAfter;
  } cases[] = {
      {"voice only", 2, {}, {"first"}},
      {"voice beside the text", 1, {"first", "second"}, {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voiceMode(c.mode);
    {
      std::lock_guard l(hostMu);
      convo.clear();
      turns.clear();
      rawTurns.clear();
    }
    follower = newFollower();
    ASSERT_OK(store->Update([&](Data& d) {
      d.Turns = Turns{};
      d.Replies = Replies{{"dev-1", "sec-1", 0}, {}};
    }));
    const std::size_t cards = created("interactive").size(), audio = created("audio").size();
    auto since = [&](std::vector<std::string> all) {
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cards));
      return all;
    };
    turn("t1", 1, true);
    rawTurns[1] = "{\"id\":" + nested(1'100) + "}";
    add("sec-1", agent("a1", 1, "first", "t1"));
    turn("t2", 2, true);
    add("sec-1", agent("a2", 2, "second", "t2"));

    base::Error err = FollowerSteps::followOnce(*follower, ctx);
    EXPECT_TRUE(err.Text().starts_with("the host's turn 1 cannot be read yet: ")) << err.Text();
    EXPECT_EQ(data().Replies.Messages, 2) << "the replies were read";
    EXPECT_EQ(data().Turns.Held.size(), 2u);
    EXPECT_EQ(since(shown()), c.shownWhileHeldUp);
    EXPECT_EQ(data().Turns.Seq, 0);

    clock.Advance(30s);
    ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
    EXPECT_EQ(since(shown()), c.shownAfter);
    auto sent = created("audio");
    ASSERT_EQ(sent.size() - audio, 1u) << "the reply whose turn ended is read aloud";
    EXPECT_NE(sent.back().find(voice::Derive({"audio", "a2", "0"})), std::string::npos);
    EXPECT_TRUE(data().Turns.Held.empty());
    EXPECT_EQ(data().Turns.Seq, 2);
    EXPECT_FALSE(data().Withheld && data().Withheld->MessageID == "a1");
    auto warns = logged("msg=\"a turn of the conversation could not be read and was passed over\"");
    ASSERT_FALSE(warns.empty());
    EXPECT_TRUE(warns.back().contains("seq=1")) << warns.back();
  }
}

// Holding by turn, with the voice controller reading through the fake speech service and the
// real Opus conversion.
TEST_F(FollowTest, TheLatestReplyOfATurnWaitsForItsEnd) {
  struct Case {
    const char* name;
    int mode;
    bool speechRefuses;         // the speech service refuses, so the reading fails
    base::Duration quiet;       // between its last update and the turn's end
    std::size_t shownWhileHeld, shownAtEnd, audio;
    bool withheld;
  } cases[] = {
      {"voice only, not read", 2, true, 0s, 0, 1, 0, false},
      {"voice only, read aloud", 2, false, 1min, 0, 0, 1, true},
      {"voice only, read too late", 2, false, 11min, 0, 1, 0, false},
      {"voice beside the text", 1, false, 0s, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    voiceMode(c.mode);
    fakespeech::Script answer;
    if (c.speechRefuses) answer.refuse = 500;
    dashscope->Speech().SetDefault(answer);
    std::size_t cards = created("interactive").size(), audio = created("audio").size();
    {
      std::lock_guard l(hostMu);
      convo.clear();
      turns.clear();
    }
    ASSERT_OK(store->Update([&](Data& d) {
      d.Turns = Turns{};
      d.Withheld.reset();
      d.Replies = Replies{};
    }));
    turn("t1", 1, false);
    add("sec-1", agent("a1", 1, "好的，明天见。"));
    ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
    EXPECT_EQ(created("interactive").size() - cards, c.shownWhileHeld);
    EXPECT_EQ(data().Turns.Held.at("t1").ID, "a1");
    EXPECT_EQ(data().Turns.Held.at("t1").Texted, c.mode == 1);
    EXPECT_EQ(data().Turns.Seq, 1);

    clock.Advance(c.quiet);
    turn("t1", 2, true);
    ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
    EXPECT_EQ(created("interactive").size() - cards, c.shownAtEnd);
    auto sent = created("audio");
    ASSERT_EQ(sent.size() - audio, c.audio);
    if (c.audio) {
      EXPECT_NE(sent.back().find(R"("receive_id":"ou_1")"), std::string::npos);
      EXPECT_NE(sent.back().find(voice::Derive({"audio", "a1", "0"})), std::string::npos) << "keyed by the reply";
    }
    EXPECT_TRUE(data().Turns.Held.empty());
    EXPECT_EQ(data().Turns.Seq, 2);
    EXPECT_EQ(data().Withheld.has_value(), c.withheld);
    if (c.withheld) {
      EXPECT_EQ(*data().Withheld, (Withheld{"a1", "好的，明天见。"}));
    }
    EXPECT_EQ(wasSent(data().Replies, "a1"), c.shownAtEnd > 0 || c.withheld);
  }
  auto said = dashscope->Speech().Connections();
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said.back().commands.at(1).payload.find("好的，明天见。"), std::string::npos)
      << "a short reply is read as it stands";
}

TEST_F(FollowTest, ANewerReplyOfTheTurnTakesTheHeldPlace) {
  voiceMode(2);
  add("sec-1", agent("a1", 1, "first", "t1", 2min));
  add("sec-1", agent("a2", 2, "second", "t1", 1min));
  add("sec-1", agent("a0", 3, "older, arriving late", "t1", 3min));
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(shown(), (std::vector<std::string>{"first", "older, arriving late"}));
  EXPECT_EQ(data().Turns.Held.at("t1").ID, "a2");

  // Voice off: every held reply is released at the next pass.
  voiceMode(0);
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(shown().back(), "second");
  EXPECT_TRUE(data().Turns.Held.empty());
}

TEST_F(FollowTest, TheTwentyFirstHeldTurnReleasesTheOldest) {
  voiceMode(2);
  for (int i = 1; i <= 20; ++i) {
    // t07 was created first; map order would pick t01.
    base::Duration age = i == 7 ? 1h : base::Duration(std::chrono::minutes(30 - i));
    add("sec-1", agent(fmt::format("a{:02}", i), i, fmt::format("r{:02}", i), fmt::format("t{:02}", i), age));
  }
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_TRUE(shown().empty());
  add("sec-1", agent("a21", 21, "r21", "t21"));
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(shown(), std::vector<std::string>{"r07"});
  EXPECT_EQ(data().Turns.Held.size(), 20u);
  EXPECT_FALSE(data().Turns.Held.contains("t07"));
  EXPECT_TRUE(data().Turns.Held.contains("t21"));
}

TEST_F(FollowTest, AnotherConversationReleasesTheHeldReplies) {
  voiceMode(2);
  add("sec-1", agent("a1", 1, "held"));
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  ASSERT_EQ(data().Turns.Session, "sec-1");
  api::GetAccountSecretaryResult sec;
  sec.host = std::string("dev-1");
  sec.online = true;
  sec.session = std::string("sec-2");
  host.SetSecretary(sec);
  ASSERT_OK(FollowerSteps::followOnce(*follower, ctx));
  EXPECT_EQ(shown(), std::vector<std::string>{"held"});
  EXPECT_EQ(data().Turns.Session, "sec-2");
  EXPECT_TRUE(data().Turns.Held.empty());
  EXPECT_EQ(host.Requests("sessions", "ListSessionCopyTurns").back().QueryValue("after"), "0");
}

}  // namespace
}  // namespace feishu

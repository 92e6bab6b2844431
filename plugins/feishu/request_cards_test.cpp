// Request cards against the fake host and the fake Feishu.
#include "plugins/feishu/request_cards.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"
#include "plugins/feishu/card_layout.h"
#include "plugins/feishu/waits.h"
#include "testing/bridge/fixture.h"

namespace feishu {
namespace {

using namespace std::chrono_literals;
using HostReply = fakehost::Reply;
using api::HeldRequestState;

// Written out again because the originals sit in the unnamed namespace of request_cards.cpp. A
// change of wording there has to be made here too.
const char* kInVelk = "请在 velk 中回答。(Answer it in velk.)";
const char* kWorkbench = "https://velk.example/w";

// An empty list leaves choices unset, which is how the case without choices is built. seq is not
// set either; tests that page set it themselves.
api::HeldRequest held(std::string id, std::string kind, std::vector<std::string> choices = {},
                      HeldRequestState state = HeldRequestState::OPEN) {
  api::HeldRequest r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.text = "Go on?";
  if (!choices.empty()) r.choices = std::move(choices);
  r.state = state;
  r.runtime_id = "rt";
  r.created_at = "2027-01-15T08:00:00Z";
  return r;
}

// The options carry just a label. The text "Which one?" is what a card with buttons for this
// question shows.
api::HeldQuestion question(std::string id, std::vector<std::string> options) {
  api::HeldQuestion q;
  q.id = std::move(id);
  q.text = "Which one?";
  std::vector<api::QuestionOption> opts;
  for (auto& o : options) {
    api::QuestionOption x;
    x.label = o;
    opts.push_back(x);
  }
  q.options = std::move(opts);
  return q;
}

// Builds a card in a single expression; fields that fill does not touch keep their defaults.
Card made(const std::function<void(Card&)>& fill) {
  Card c;
  fill(c);
  return c;
}

// A card of s1 closed as expired at `at`, its message already updated.
Card closedCard(base::WallTime at) {
  return made([&](Card& c) {
    c.Session = "s1";
    c.Final = "已过期。(Expired.)";
    c.Patched = true;
    c.ClosedAt = at;
  });
}

// Gives each test a bound person, "ou_me", at epoch 3, and a host that lists whatever hold stored
// for a session. Tests call requests, scan, sweep and click directly and do not run the settle
// loop, so each step happens exactly when the test asks for it.
class CardsTest : public BridgeFixture {
 protected:
  CardsTest() {
    EXPECT_OK(store->Update([](Data& d) {
      d.Binding = Binding{"cli_app", "tk", "ou_me", "oc_1", "", std::nullopt};
      // Presses carry this number as the text "3", and it also goes into the derived key of each
      // card.
      d.Epoch = 3;
    }));
    host.On("sessions", "ListSessionCopyRequests", [this](const fakehost::Request& r) {
      // The handler may run beside the test's own thread, so it shares the mutex with hold.
      std::lock_guard l(m);
      api::ListSessionCopyRequestsResult res;
      // A session that was not stored gets an empty list, not an error, so a scan of it succeeds
      // and changes nothing.
      res.items = held_[r.params.at("session")];
      return HostReply::Of(res);
    });
  }

  void hold(const std::string& session, std::vector<api::HeldRequest> rs) {
    std::lock_guard l(m);
    held_[session] = std::move(rs);
  }

  // A missing card comes back as a default Card, whose Final is also empty. A test that must know
  // whether the card exists uses has.
  Card card(const std::string& key) {
    auto d = store->Read();
    EXPECT_TRUE(d) << d.error().Text();
    auto it = d->Cards.find(key);
    return it == d->Cards.end() ? Card{} : it->second;
  }
  bool has(const std::string& key) { return store->Read()->Cards.contains(key); }

  // An open card of s1/r1 that offers allow and deny, as a scan made it.
  void storeOpen(std::string op = "") {
    // Writes straight to the store and sends nothing, so "create" stays uncounted. It replaces
    // s1/r1 whole, which lets a loop over cases start each time from an open card without the last
    // case's Final, Patched or Op.
    Card c;
    c.Session = "s1";
    c.Message = "om_card";
    c.Kind = "permission";
    c.Title = "T";
    c.Choices = std::vector<std::string>{"allow", "deny"};
    c.Op = std::move(op);
    ASSERT_OK(store->Update([&](Data& d) { d.Cards["s1/r1"] = c; }));
  }

  std::map<std::string, std::vector<api::HeldRequest>> held_;
  base::Signal scans;
  // Held by pointer so that a test can replace it with a fresh one that remembers nothing of
  // earlier scans.
  std::unique_ptr<RequestCards> cards =
      std::make_unique<RequestCards>(shared(), kWorkbench, scans);
};

TEST_F(CardsTest, EachShapeGetsTheCardTheLayoutGives) {
  auto withDetail = [](api::HeldRequest r, std::string tool, std::string command, bool review = false) {
    api::RequestDetail d;
    d.tool = std::move(tool);
    d.command = std::move(command);
    if (review) d.review = true;
    r.detail = std::move(d);
    return r;
  };
  auto withQuestions = [](api::HeldRequest r, std::vector<api::HeldQuestion> qs) {
    r.questions = std::move(qs);
    return r;
  };
  // A single press cannot give several selections, nor the typed answer of the next question, so
  // neither gets buttons although both have just two options.
  auto multi = question("q1", {"a", "b"});
  multi.multi_select = true;
  auto other = question("q1", {"a", "b"});
  other.allow_other = true;
  // Ten characters over the 120 that a card shows of a command, so that the cut and its ellipsis
  // become visible.
  std::string longLine(130, 'x');
  const std::string noButton = std::string(kInVelk) + " " + kWorkbench;

  // After the request come the fields expected in the stored card. An empty choices list means no
  // buttons, and then the text has to end with the note that names the workbench.
  struct Case {
    const char* name;
    api::HeldRequest req;
    std::vector<std::string> choices;
    std::string question, tool, text;
  } cases[] = {
      {"permission allow deny", withDetail(held("r", "permission", {"allow", "deny"}), "Bash", "ls -l\nrm x"),
       {"allow", "deny"}, "", "Bash", "ls -l"},
      {"permission with an unlabelled choice", withDetail(held("r", "permission", {"allow", "maybe"}), "Bash", "ls"),
       {}, "", "Bash", "ls\n" + noButton},
      {"permission without choices", held("r", "permission"), {}, "", "", noButton},
      {"one question with options", withQuestions(held("r", "question"), {question("q1", {"deny it", "b"})}),
       {"deny it", "b"}, "q1", "", "Which one?"},
      {"five options", withQuestions(held("r", "question"), {question("q1", {"a", "b", "c", "d", "e"})}), {}, "", "",
       noButton},
      {"several selections", withQuestions(held("r", "question"), {multi}), {}, "", "", noButton},
      {"an own answer", withQuestions(held("r", "question"), {other}), {}, "", "", noButton},
      {"two questions", withQuestions(held("r", "question"), {question("q1", {"a"}), question("q2", {"b"})}), {}, "",
       "", noButton},
      {"confirmation with choices", held("r", "confirmation", {"yes", "no"}), {"yes", "no"}, "", "", "Go on?"},
      {"review flag", withDetail(held("r", "confirmation", {"yes", "no"}), "", "", true), {}, "", "", noButton},
      {"another kind", held("r", "plan", {"yes"}), {}, "", "", noButton},
      {"a long first command line", withDetail(held("r", "permission", {"deny_stop"}), "", longLine + "\nnext"),
       {"deny_stop"}, "", "", std::string(120, 'x') + "…"},
  };
  int n = 0;
  for (auto& c : cases) {
    // A session of its own for each case makes the key new. With the same key, the second case
    // would find the first one's card and post nothing.
    std::string session = "s" + std::to_string(++n);
    // Goes past scan, so the request need not be held by the host.
    cards->requests(ctx, session, {c.req});
    Card got = card(session + "/r");
    EXPECT_EQ(got.Session, session) << c.name;
    EXPECT_EQ(got.Kind, c.req.kind) << c.name;
    // The host's own title, which differs from the bare session id that is used when the lookup
    // fails.
    EXPECT_EQ(got.Title, "Session " + session) << c.name;
    // An unset list and an empty one both mean no buttons.
    EXPECT_EQ(got.Choices.value_or(std::vector<std::string>{}), c.choices) << c.name;
    EXPECT_EQ(got.Question, c.question) << c.name;
    EXPECT_EQ(got.Tool, c.tool) << c.name;
    EXPECT_EQ(got.Text, c.text) << c.name;
    // What went out is the layout's rendering of the stored card, posted once under its derived key.
    auto sent = feishu.Calls("create").back();
    // Rendering the stored card again must give the very content sent, since closing the card
    // later starts from that record.
    EXPECT_EQ(content(sent), cardJSON(got, session + "/r", 3)) << c.name;
    EXPECT_NE(sent.body.find(R"("uuid":")" + derive({"card", session + "/r", "3"})), std::string::npos) << c.name;
    EXPECT_NE(sent.body.find(R"("receive_id":"ou_me")"), std::string::npos) << c.name;
    EXPECT_FALSE(got.Message.empty()) << c.name;
  }
}

TEST_F(CardsTest, OpeningNeedsABindingAndSurvivesAFailedTitle) {
  // Just the title lookup fails. The card must still go out, under the plain session id.
  host.On("sessions", "GetSessionCopy", HostReply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  cards->requests(ctx, "s1", {held("r1", "permission", {"allow"})});
  EXPECT_EQ(card("s1/r1").Title, "s1");
  EXPECT_EQ(feishu.Count("create"), 1u);

  // Without a binding nothing is opened, and no open card is closed.
  ASSERT_OK(store->Update([](Data& d) { d.Binding.reset(); }));
  // One new open request and one ended request with a card: without a binding the pass stops at
  // the first, so neither opening nor closing happens.
  cards->requests(ctx, "s1", {held("r2", "permission", {"allow"}),
                               held("r1", "permission", {"allow"}, HeldRequestState::EXPIRED)});
  EXPECT_EQ(feishu.Count("create"), 1u);
  EXPECT_FALSE(has("s1/r2"));
  EXPECT_TRUE(card("s1/r1").Final.empty());
  EXPECT_EQ(feishu.Count("update"), 0u);
}

TEST_F(CardsTest, AFailedOpenIsSentAgainUnderTheSameKey) {
  // Fails the first post only; the second one gets the fake's normal reply.
  feishu.Script("create", fakefeishu::Reply::Code(503, 0, "busy"));
  cards->requests(ctx, "s1", {held("r1", "permission", {"allow"})});
  EXPECT_FALSE(has("s1/r1"));
  // taken also empties the set, so this both checks the mark and clears it.
  EXPECT_EQ(cards->taken(), std::set<std::string>{"s1"});
  EXPECT_EQ(logged("msg=\"a request's card was not sent\"").size(), 1u);

  // Nothing was recorded after the failure, so the same request counts as new and is opened again.
  cards->requests(ctx, "s1", {held("r1", "permission", {"allow"})});
  EXPECT_TRUE(has("s1/r1"));
  auto calls = feishu.Calls("create");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, calls[1].body) << "same card, same idempotency key";
}

TEST_F(CardsTest, ClosingTextFitsHowTheRequestEnded) {
  // Each request carries the answer "allow", also when it expired or was cancelled, which shows
  // that those two endings ignore the answer.
  auto answered = [](HeldRequestState s = HeldRequestState::ANSWERED) {
    auto r = held("r1", "permission", {"allow", "deny"}, s);
    r.answer_choice = "allow";
    return r;
  };
  const std::string here = "已在飞书回答:允许 Allow。(Answered here: 允许 Allow.)";
  const std::string elsewhere = "已在别处回答:允许 Allow。(Answered elsewhere: 允许 Allow.)";
  auto op = [](api::SessionOpState s) { return std::optional<api::SessionOpState>(s); };
  struct Case {
    const char* name;
    api::HeldRequest req;
    std::optional<api::SessionOpState> opState;  // the press's operation; none: no press
    // The operation is stored as succeeded but cannot be read. The card has to wait: closing it
    // now would say "elsewhere" for an answer given here.
    bool opLookupFails;
    std::string want;  // empty: the card stays open
  } cases[] = {
      {"expired", answered(HeldRequestState::EXPIRED), std::nullopt, false, "已过期。(Expired.)"},
      {"cancelled", answered(HeldRequestState::CANCELLED), op(api::SessionOpState::SUCCEEDED), false,
       "已取消。(Cancelled.)"},
      {"answered without a press", answered(), std::nullopt, false, elsewhere},
      {"press succeeded", answered(), op(api::SessionOpState::SUCCEEDED), false, here},
      {"press accepted", answered(), op(api::SessionOpState::ACCEPTED), false, ""},
      {"press running", answered(), op(api::SessionOpState::RUNNING), false, ""},
      {"press failed", answered(), op(api::SessionOpState::FAILED), false, elsewhere},
      {"press cancelled", answered(), op(api::SessionOpState::CANCELLED), false, elsewhere},
      {"press expired", answered(), op(api::SessionOpState::EXPIRED), false, elsewhere},
      {"press not found", answered(), std::nullopt, false, elsewhere},
      {"press unreadable", answered(), op(api::SessionOpState::SUCCEEDED), true, ""},
      {"unspecified state counts as answered", answered(HeldRequestState::UNSPECIFIED), std::nullopt, false,
       elsewhere},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "press not found" has no state to store, yet its card must name an operation; without the id
    // no lookup would happen.
    std::string opID = c.opState || std::string(c.name) == "press not found" ? "op_press" : "";
    // Opens the card afresh. A card closed by the case before would be skipped.
    storeOpen(opID);
    // Removes the failing reply that an earlier case may have installed.
    host.Default("sessions", "GetSessionOp");
    if (c.opState) {
      api::SessionOp o;
      o.id = opID;
      o.state = *c.opState;
      host.AddOp(o);
    } else {
      host.AddOp(api::SessionOp{});  // nothing under "op_press"
    }
    if (c.opLookupFails) host.On("sessions", "GetSessionOp", HostReply::Fail(503, api::Code::UNAVAILABLE, "busy"));
    if (std::string(c.name) == "press not found")
      host.On("sessions", "GetSessionOp", HostReply::Fail(404, api::Code::NOT_FOUND, "no such op"));
    // The fake counts updates over all cases, so a card that stays open is checked against the
    // count before its pass.
    std::size_t updates = feishu.Count("update");
    cards->requests(ctx, "s1", {c.req});
    Card got = card("s1/r1");
    EXPECT_EQ(got.Final, c.want);
    if (c.want.empty()) {
      EXPECT_EQ(feishu.Count("update"), updates);
      continue;
    }
    // The fake clock stands still unless a test advances it, so the times can be compared exactly.
    EXPECT_EQ(got.ClosedAt, clock.Now());
    EXPECT_TRUE(got.Patched);
    auto sent = feishu.Calls("update").back();
    EXPECT_EQ(sent.target, "/open-apis/im/v1/messages/om_card");
    // The update carries the closed form of the same record, rendered with the same key and epoch.
    EXPECT_EQ(content(sent), cardJSON(got, "s1/r1", 3));
    EXPECT_EQ(content(sent).find("button"), std::string::npos) << "a closed card has no buttons";
  }
}

TEST_F(CardsTest, AnswerTextOfTheClosingText) {
  // Selections and text stay unset when not given, so that an entry with just one of them can be
  // tested.
  auto answers = [](std::vector<std::string> sel, std::optional<std::string> text) {
    api::QuestionAnswer a;
    a.question_id = "q";
    if (!sel.empty()) a.selections = std::move(sel);
    if (text) a.text = *text;
    return a;
  };
  // The first entries are the answer choice and the answer text. In the blank case the choice " "
  // gives way to an entry whose text is also " ", which trims to nothing, so "typed" is shown. In
  // the last case 61 characters become 60 and an ellipsis.
  struct Case {
    const char* name;
    std::string choice, text;
    std::vector<api::QuestionAnswer> answers;
    std::string want;
  } cases[] = {
      {"a choice key shows its label", "deny_stop", "", {}, "拒绝并停止 Deny and stop"},
      {"selections and text", "x", "", {answers({"a", "b"}, "because")}, "a b because"},
      {"the last of several entries", "", "", {answers({"first"}, {}), answers({"second"}, {})}, "second"},
      {"blank falls back to the answer text", " ", "typed", {answers({}, " ")}, "typed"},
      {"cut to 60", std::string(61, 'y'), "", {}, std::string(60, 'y') + "…"},
  };
  for (auto& c : cases) {
    // Stored without an operation, so each case ends as "elsewhere" and only the answer text
    // varies.
    storeOpen();
    auto r = held("r1", "question", {}, HeldRequestState::ANSWERED);
    if (!c.choice.empty()) r.answer_choice = c.choice;
    if (!c.text.empty()) r.answer_text = c.text;
    if (!c.answers.empty()) r.answers = c.answers;
    cards->requests(ctx, "s1", {r});
    EXPECT_EQ(card("s1/r1").Final, "已在别处回答:" + c.want + "。(Answered elsewhere: " + c.want + ".)") << c.name;
  }
}

TEST_F(CardsTest, AGoneSessionClosesItsOpenCards) {
  storeOpen();
  // Two cards that must not change: an open one of another session, and one of s1 that is already
  // closed.
  ASSERT_OK(store->Update([](Data& d) {
    d.Cards["s2/r9"] = made([](Card& c) { c.Session = "s2"; c.Message = "om_other"; });
    d.Cards["s1/r0"] = closedCard(base::WallTime{});
  }));
  // NOT_FOUND on the list is what tells scan that the session itself is gone.
  host.On("sessions", "ListSessionCopyRequests", HostReply::Fail(404, api::Code::NOT_FOUND, "no such session"));
  cards->scan(ctx, "s1");
  EXPECT_EQ(card("s1/r1").Final, "已不可用。(No longer available.)");
  EXPECT_EQ(card("s1/r0").Final, "已过期。(Expired.)") << "a closed card keeps its text";
  EXPECT_TRUE(card("s2/r9").Final.empty());
  // Just s1/r1 was closed, so just one message is updated.
  EXPECT_EQ(feishu.Count("update"), 1u);
  // A gone session is finished, not failed, so it is not marked for another scan.
  EXPECT_TRUE(cards->taken().empty());

  // A busy host says nothing about the session: the card stays open and the session is marked for
  // a retry.
  host.On("sessions", "ListSessionCopyRequests", HostReply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  cards->scan(ctx, "s2");
  EXPECT_TRUE(card("s2/r9").Final.empty());
  EXPECT_EQ(cards->taken(), std::set<std::string>{"s2"});
  EXPECT_EQ(logged("msg=\"reading a session's requests\" error=\"UNAVAILABLE: busy\"").size(), 1u);
}

TEST_F(CardsTest, ScanReadsEveryPage) {
  // The cursor is the seq of the last request read: the scan asks after 0, then after 7, then
  // after 9.
  host.On("sessions", "ListSessionCopyRequests", [](const fakehost::Request& r) {
    api::ListSessionCopyRequestsResult res;
    res.items = std::vector<api::HeldRequest>{};
    std::string after = r.QueryValue("after");
    if (after == "0") {
      auto a = held("r1", "permission", {"allow"});
      a.seq = 7;
      res.items = std::vector<api::HeldRequest>{a};
      res.more = true;
    } else if (after == "7") {
      auto b = held("r2", "permission", {"allow"});
      b.seq = 9;
      res.items = std::vector<api::HeldRequest>{b};
      res.more = true;
    }  // after 9: an empty page that still says more
    // Nothing on this page can move the cursor on, so the walk has to end although the host says
    // there is more.
    if (after == "9") res.more = true;
    return HostReply::Of(res);
  });
  cards->scan(ctx, "s1");
  EXPECT_TRUE(has("s1/r1"));
  EXPECT_TRUE(has("s1/r2"));
  auto reqs = host.Requests("sessions", "ListSessionCopyRequests");
  // The two pages with a request and the empty one; a fourth call would mean that the walk trusts
  // the flag alone.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].QueryValue("after"), "9");
  // A walk starts with full pages of 200.
  EXPECT_EQ(reqs[0].QueryValue("limit"), "200");
}

TEST_F(CardsTest, AHostThatPagesForEverIsNotFollowedForEver) {
  // The same page again and again: the walk ends at the first repeat, and the card still comes.
  host.On("sessions", "ListSessionCopyRequests", [](const fakehost::Request&) {
    // Asked for what follows 7, the host gives 7 again, which leaves the cursor where it was.
    auto a = held("r1", "permission", {"allow"});
    a.seq = 7;
    api::ListSessionCopyRequestsResult res;
    res.items = std::vector<api::HeldRequest>{a};
    res.more = true;
    return HostReply::Of(res);
  });
  cards->scan(ctx, "s1");
  // The second call is the one that shows the repeat. What the first page gave is still used.
  EXPECT_EQ(host.Count("sessions", "ListSessionCopyRequests"), 2u);
  EXPECT_TRUE(has("s1/r1"));
  EXPECT_EQ(logged("the host's page did not move the cursor").size(), 1u);

  // Pages that move on for ever, every request open: a scan keeps ten pages' worth and stops.
  host.On("sessions", "ListSessionCopyRequests", [](const fakehost::Request& r) {
    std::int64_t after = std::stoll(r.QueryValue("after"));
    api::ListSessionCopyRequestsResult res;
    res.items = std::vector<api::HeldRequest>{};
    // Each page is full and starts right after the cursor, so the cursor moves on each time and
    // only the limit on kept requests can end the walk.
    for (std::int64_t seq = after + 1; seq <= after + kPageSize; ++seq) {
      auto h = held("q" + std::to_string(seq), "question", {"yes"});
      h.seq = seq;
      res.items->push_back(h);
    }
    res.more = true;
    return HostReply::Of(res);
  });
  ASSERT_OK(store->Update([](Data& d) { d.Binding.reset(); }));  // so that no card is sent
  cards->scan(ctx, "s2");
  // Two calls come from the first half. Ten pages of 200 make 2,000, which is just the limit and
  // not over it, so an eleventh page is read before the scan stops.
  EXPECT_EQ(host.Count("sessions", "ListSessionCopyRequests"), 2u + 11u);
  EXPECT_EQ(logged("more open requests than a scan keeps").size(), 1u);
}

TEST_F(CardsTest, AFailedCloseIsStoredBeforeTheClosedFormGoesOut) {
  storeOpen();
  int writes = 0;
  // Only the first write fails. The counter is not advanced by other steps, so the second pass can
  // store its result.
  store->onStep([&](std::string_view step) {
    return step == "write" && writes++ == 0 ? base::Error::New("disk full") : base::Error();
  });
  auto expired = held("r1", "permission", {"allow"}, HeldRequestState::EXPIRED);
  cards->requests(ctx, "s1", {expired});
  // The closing text was not stored, so for the store the card is still open.
  EXPECT_TRUE(card("s1/r1").Final.empty());
  EXPECT_EQ(feishu.Count("update"), 0u) << "the open form must not be sent as the card's update";

  // The second pass sees the same ended request and an open card, and therefore closes it from the
  // start.
  cards->requests(ctx, "s1", {expired});
  Card got = card("s1/r1");
  EXPECT_EQ(got.Final, "已过期。(Expired.)");
  EXPECT_TRUE(got.Patched);
  ASSERT_EQ(feishu.Count("update"), 1u);
  EXPECT_NE(content(feishu.Calls("update")[0]).find("已过期"), std::string::npos);
}

TEST_F(CardsTest, UpdateFailuresPassingAndPermanent) {
  // Opens s1/r1 again and closes it as cancelled, with r as Feishu's reply to the update that
  // follows.
  auto closeWith = [&](fakefeishu::Reply r) {
    storeOpen();
    feishu.Script("update", r);
    cards->requests(ctx, "s1", {held("r1", "permission", {"allow"}, HeldRequestState::CANCELLED)});
  };
  // Passing: tried again at the next tick.
  closeWith(fakefeishu::Reply::Code(503, 0, "busy"));
  EXPECT_FALSE(card("s1/r1").Patched);
  // The card has its closing text but is not marked as updated, so the sweep sends the update
  // again without reading the request.
  cards->sweep(ctx);
  EXPECT_TRUE(card("s1/r1").Patched);
  // The failed attempt and the one that went through.
  EXPECT_EQ(feishu.Count("update"), 2u);

  // Permanent (a message too old to update): one warning, then never again.
  closeWith(fakefeishu::Reply::Code(400, 230031, "too old"));
  // Marked as updated although Feishu refused it; the mark is what ends the attempts.
  EXPECT_TRUE(card("s1/r1").Patched);
  // One warning for the passing failure and one for the permanent one.
  EXPECT_EQ(logged("msg=\"a card was not updated yet\"").size(), 2u);
  cards->sweep(ctx);
  // Two updates before and the refused one: the sweep has added none.
  EXPECT_EQ(feishu.Count("update"), 3u);
  // The message may still show its buttons, so a press on it gets the closing text and sends
  // nothing to the host.
  EXPECT_EQ(cards->click(ctx, Click{"ou_me", "s1/r1", "0", "3"}), "已取消。(Cancelled.)");
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 0u);
}

TEST_F(CardsTest, SweepPrunesOnlyAfterFourteenDays) {
  ASSERT_OK(store->Update([&](Data& d) {
    // The second card closes an hour after the first, so that one sweep can prune the first and
    // must keep the second.
    d.Cards["s1/r1"] = closedCard(clock.Now());
    d.Cards["s1/r2"] = closedCard(clock.Now() + 1h);
  }));
  clock.Advance(14 * 24h);
  cards->sweep(ctx);
  EXPECT_TRUE(has("s1/r1")) << "exactly 14 days is not more than 14 days";
  // One second past the limit for r1, while r2 still has 59 minutes and 59 seconds left.
  clock.Advance(1s);
  cards->sweep(ctx);
  EXPECT_FALSE(has("s1/r1"));
  EXPECT_TRUE(has("s1/r2"));
  EXPECT_FALSE(host.Statuses().empty()) << "each sweep reports the status line";
}

TEST_F(CardsTest, SweepScansNeedyAndOpenSessions) {
  storeOpen();
  // s7 needs the person and s8 does not, so s8 must stay out of the scans.
  host.On("devices", "ListTree",
          HostReply::Json(R"({"devices":[{"device":{"id":"d","name":"n","state":1,"registered_at":"r","last_seen_at":"l",)"
                      R"("online":true,"control":1},"sessions":[],"statuses":[{"session":"s7","status":5,"needs_you":true},)"
                      R"({"session":"s8","status":3,"needs_you":false}]}]})"));
  // The third source of a sweep, next to the needy sessions and those with open cards.
  cards->retryLater("s5");
  cards->sweep(ctx);
  std::set<std::string> scanned;
  for (const auto& r : host.Requests("sessions", "ListSessionCopyRequests")) scanned.insert(r.params.at("session"));
  // s1 comes from its open card, s5 from the rescan set and s7 from the host's tree.
  EXPECT_EQ(scanned, (std::set<std::string>{"s1", "s5", "s7"}));

  host.On("devices", "ListTree", HostReply::Fail(503, api::Code::UNAVAILABLE, "busy"));
  // With the tree unreadable and the rescan set already emptied, s1 is the only session left:
  // three scans before and one now make four.
  cards->sweep(ctx);
  EXPECT_EQ(logged("msg=\"reading which Sessions need you\" error=\"UNAVAILABLE: busy\"").size(), 1u);
  EXPECT_EQ(host.Count("sessions", "ListSessionCopyRequests"), 4u) << "the open card's session is still scanned";
}

TEST_F(CardsTest, AnAnswerThatNeverEndsCostsOneCall) {
  // Both first replies begin but do not finish before the call's deadline.
  host.Next("devices", "ListTree", HostReply::Trickle(R"({"devices":[]})", 200ms));
  host.Next("sessions", "ListSessionCopyRequests", HostReply::Trickle(R"({"items":[],"more":false})", 200ms));
  // Served by the normal handler once the slow reply is used up.
  hold("s5", {held("r1", "permission", {"allow"})});
  cards->retryLater("s5");
  // The sweep blocks on the host, so it runs on its own thread while this one moves the clock.
  std::thread t([&] { cards->sweep(ctx); });
  // The clock may move only once the call is under way; moved earlier, the time would not count
  // against that call's deadline.
  ASSERT_TRUE(host.WaitRequests("devices", "ListTree", 1));
  clock.Advance(kHostCallFor);
  ASSERT_TRUE(host.WaitRequests("sessions", "ListSessionCopyRequests", 1));
  clock.Advance(kHostCallFor);
  t.join();
  EXPECT_EQ(logged("msg=\"reading which Sessions need you\" error=\"client: device unavailable: read response: ").size(), 1u);
  // The page that ran into its deadline is asked for again, smaller, in the same sweep.
  EXPECT_TRUE(logged("reading a session's requests").empty());
  auto asked = host.Requests("sessions", "ListSessionCopyRequests");
  // A page that fails is halved, from 200 to 100, instead of the whole scan being given up.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].QueryValue("limit"), "200");
  EXPECT_EQ(asked[1].QueryValue("limit"), "100");
  EXPECT_TRUE(has("s5/r1"));
  EXPECT_FALSE(host.Statuses().empty()) << "the sweep goes on to the report";
}

// The host's requests of s1 paged by after and limit, as the host pages them; a request may be
// served as JSON of its own (raw), which no record writes.
class PagedCardsTest : public CardsTest {
 protected:
  PagedCardsTest() {
    // Replaces the handler of CardsTest, which ignores the cursor and the limit; here hold has no
    // effect and add fills the list.
    host.On("sessions", "ListSessionCopyRequests", [this](const fakehost::Request& r) {
      std::lock_guard l(m);
      const std::int64_t after = std::stoll(r.QueryValue("after"));
      const std::size_t limit = std::stoul(r.QueryValue("limit"));
      std::string body = R"({"items":[)";
      std::size_t n = 0;
      bool more = false;
      for (const auto& [seq, json] : paged) {
        if (seq <= after) continue;
        // Reached only when one more request follows a full page, so "more" is not set when the
        // list ends exactly at the limit.
        if (n == limit) {
          more = true;
          break;
        }
        body += (n++ ? "," : "") + json;
      }
      return HostReply::Json(body + R"(],"more":)" + (more ? "true" : "false") + "}");
    });
  }
  void add(std::int64_t seq, api::HeldRequest r, std::string raw = "") {
    // Sets the number in the record only. Raw JSON is served as it is, and the map key alone
    // decides its place in the paging.
    r.seq = seq;
    std::lock_guard l(m);
    paged[seq] = raw.empty() ? *rec::Encode(r) : raw;
  }
  // Sorted by seq, the order in which pages are served; guarded by m.
  std::map<std::int64_t, std::string> paged;
};

// A request that cannot be decoded must be told apart from a page that is merely too big. The
// first is passed over once it has failed again later, the second is read in smaller pages with
// nothing lost.
TEST_F(PagedCardsTest, ARequestThatNeverReadsCostsItsSessionNoOtherCard) {
  struct Case {
    const char* name;
    std::function<void()> old;  // the answered requests before the open one, at seq 2 on
    bool lasts;                 // one of them never reads: passed over once that is known to last
  } cases[] = {
      {"one nested 1,100 deep",
       [&] {
         std::string json = *rec::Encode(held("deep", "permission", {"allow"}, HeldRequestState::ANSWERED));
         // Drops the closing brace and adds a field of 1,100 nested arrays. The text remains valid
         // JSON but is too deep to be read.
         add(2, held("deep", "permission"),
             json.substr(0, json.size() - 1) + R"(,"x":)" + std::string(1'100, '[') + std::string(1'100, ']') + "}");
       },
       true},
      {"200 of 45 KB, a page over the answer limit",
       [&] {
         // The numbers 2 to 201 fill one page of 200, with about 9 MB of text. Smaller pages of
         // the same requests can be read.
         for (std::int64_t seq = 2; seq < 202; ++seq) {
           auto r = held("old" + std::to_string(seq), "question", {"yes"}, HeldRequestState::ANSWERED);
           r.text = std::string(45'000, 'q');
           add(seq, r);
         }
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard l(m);
      paged.clear();
    }
    // Both cases open "s1/new", so the card of the first has to go before the second can show
    // anything.
    ASSERT_OK(store->Update([](Data& d) { d.Cards.clear(); }));
    c.old();
    // Placed after the old requests, so the scan reaches it only by getting past them.
    add(900, held("new", "permission", {"allow", "deny"}));
    // The log collects lines over both cases, so later checks count from here.
    const std::size_t warned = logged("reading a session's requests").size(), told = logged("passed over").size();

    cards->scan(ctx, "s1");
    if (c.lasts) {
      // One failure could be a passing fault, so the first scan gives up and opens nothing.
      EXPECT_FALSE(has("s1/new")) << "not passed over at the first sight";
      EXPECT_EQ(logged("reading a session's requests").size(), warned + 1);
      EXPECT_EQ(cards->taken(), std::set<std::string>{"s1"}) << "rescanned later";
      // Failing again after this time is what makes the request count as lasting.
      clock.Advance(30s);
      cards->scan(ctx, "s1");
    }
    EXPECT_TRUE(has("s1/new"));
    auto passed = logged("msg=\"a held request could not be read and was passed over\"");
    // Nothing may be passed over in the second case, since each of its requests can be read.
    ASSERT_EQ(passed.size(), told + (c.lasts ? 1u : 0u));
    if (c.lasts) {
      EXPECT_TRUE(passed.back().contains("session=s1 seq=2")) << passed.back();
    }

    // Later scans pass it over again without a word, and the card is not sent twice.
    const std::size_t sent = created("interactive").size();
    cards->scan(ctx, "s1");
    EXPECT_EQ(created("interactive").size(), sent);
    EXPECT_EQ(logged("passed over").size(), passed.size());
  }
}

// Runs of requests that do not read, with requests that do between them: each of those gets its
// card, at the scan a tick after the first sight, and later scans pass the runs over in a call or
// so each.
TEST_F(PagedCardsTest, TheRequestsBetweenRunsThatDoNotReadGetTheirCards) {
  // The number in a layout is the seq, and the request's id is "r" with that number. Requests that
  // cannot be read form one run as long as no readable one lies between them, even across gaps: 4U
  // 5U 8U is one run, logged by its end as seq 8.
  struct Case {
    const char* layout;  // U: does not read; * an open permission, the rest answered
    std::vector<std::string> carded;
    std::vector<std::string> passed;  // the numbers the log names
  } cases[] = {
      {"1U 2U 3* 4U 5*", {"s1/r3", "s1/r5"}, {"seq=2", "seq=4"}},
      {"4U 5U 6U 7* 8U 9*", {"s1/r7", "s1/r9"}, {"seq=6", "seq=8"}},
      {"2 4U 5U 8U 10* 12U 13*", {"s1/r10", "s1/r13"}, {"seq=8", "seq=12"}},
      {"1* 3U", {"s1/r1"}, {"seq=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    {
      std::lock_guard l(m);
      paged.clear();
    }
    // The old object remembers the runs it has already logged, and layouts share numbers such as
    // 4, so reusing it would keep expected lines out of the log.
    cards = std::make_unique<RequestCards>(shared(), kWorkbench, scans);
    ASSERT_OK(store->Update([](Data& d) { d.Cards.clear(); }));
    std::string_view layout = c.layout;
    while (!layout.empty()) {
      auto end = layout.find(' ');
      std::string word(layout.substr(0, end));
      layout = end == std::string_view::npos ? "" : layout.substr(end + 1);
      // The last character gives the sort of request; a bare number is an answered one that reads
      // well.
      const bool unread = word.back() == 'U', open = word.back() == '*';
      // stoll stops at the first character that is not a digit, so "12U" gives 12.
      const std::int64_t seq = std::stoll(word);
      auto r = held("r" + std::to_string(seq), "permission", {"allow", "deny"},
                    open ? HeldRequestState::OPEN : HeldRequestState::ANSWERED);
      std::string json;
      if (unread) {
        // Set before encoding, because add does not change JSON handed to it.
        r.seq = seq;
        json = *rec::Encode(r);
        json = json.substr(0, json.size() - 1) + R"(,"x":)" + std::string(1'100, '[') + std::string(1'100, ']') + "}";
      }
      add(seq, r, json);
    }
    const std::size_t told = logged("passed over").size();
    cards->scan(ctx, "s1");
    // This holds for "1* 3U" as well, although r1 comes before the run: a scan that ends in an
    // error drops what it has kept so far.
    for (const auto& key : c.carded) EXPECT_FALSE(has(key)) << key << " before the runs are known to last";
    clock.Advance(30s);
    cards->scan(ctx, "s1");
    for (const auto& key : c.carded) EXPECT_TRUE(has(key)) << key;
    auto passed = logged("msg=\"a held request could not be read and was passed over\"");
    // One line for each run, not for each request in it.
    ASSERT_EQ(passed.size() - told, c.passed.size());
    for (std::size_t i = 0; i < c.passed.size(); ++i)
      EXPECT_TRUE(passed[told + i].contains(c.passed[i])) << passed[told + i];

    const std::size_t asked = host.Count("sessions", "ListSessionCopyRequests"), sent = created("interactive").size();
    cards->scan(ctx, "s1");
    // A layout with two runs may cost 24 calls at most. The bound matters because each later scan
    // walks the runs again.
    EXPECT_LE(host.Count("sessions", "ListSessionCopyRequests") - asked, 4 + 10 * c.passed.size())
        << "the page halvings and a check of each run's end";
    EXPECT_EQ(created("interactive").size(), sent);
    EXPECT_EQ(logged("passed over").size(), passed.size());
  }
}

TEST_F(CardsTest, PressesThatAreRefused) {
  storeOpen();
  ASSERT_OK(store->Update([](Data& d) {
    // A closed card that still has its choices, so the press on it passes the other checks and
    // reaches the closing text.
    d.Cards["s1/r0"] = made([](Card& c) {
      c.Session = "s1";
      c.Choices = std::vector<std::string>{"allow"};
      c.Final = "已过期。(Expired.)";
    });
  }));
  const char* kOnlyBoundAnswers = "只有绑定者可以回答。(Only the bound person may answer.)";
  const char* kStale = "已失效:飞书绑定已变更。(No longer valid: the binding changed.)";
  const char* kNotHere = "这张卡片无法在此回答。(This card cannot be answered here.)";
  // The fields of a press are the person, the card key, the index of the choice, the epoch and, in
  // one case, the tenant. Each press fails at one check; "2" is just past the end of two choices,
  // and "1.0" is no whole number.
  struct Case {
    Click press;
    std::string want;
  } cases[] = {
      {{"ou_other", "s1/r1", "0", "3"}, kOnlyBoundAnswers},
      {{"ou_me", "s1/r1", "0", "3", "tk_other"}, kOnlyBoundAnswers},  // the bound open_id under another tenant
      {{"ou_me", "s1/r1", "0", "2"}, kStale},
      {{"ou_me", "s1/r1", "0", ""}, kStale},
      {{"ou_me", "s1/none", "0", "3"}, kNotHere},
      {{"ou_me", "s1/r1", "-1", "3"}, kNotHere},
      {{"ou_me", "s1/r1", "2", "3"}, kNotHere},
      {{"ou_me", "s1/r1", "x", "3"}, kNotHere},
      {{"ou_me", "s1/r1", "1.0", "3"}, kNotHere},
      {{"ou_me", "s1/r1", "", "3"}, kNotHere},
      {{"ou_me", "s1/r0", "0", "3"}, "已过期。(Expired.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cards->click(ctx, c.press), c.want) << c.press.Key << " " << c.press.Choice;
  ASSERT_OK(store->Update([](Data& d) { d.Binding.reset(); }));
  EXPECT_EQ(cards->click(ctx, Click{"ou_me", "s1/r1", "0", "3"}), kOnlyBoundAnswers);
  // Nor does a binding an earlier run made without a sender let in a press without an operator.
  ASSERT_OK(store->Update([](Data& d) { d.Binding = Binding{"cli_app", "tk", "", "oc_1", "", std::nullopt}; }));
  EXPECT_EQ(cards->click(ctx, Click{"", "s1/r1", "0", "3"}), kOnlyBoundAnswers);
  EXPECT_EQ(logged("a press without its operator was dropped").size(), 1u);
  // No refused press may reach the host, and none may leave an operation on the card.
  EXPECT_EQ(host.Count("sessions", "SendSessionOp"), 0u);
  EXPECT_TRUE(card("s1/r1").Op.empty());
}

TEST_F(CardsTest, APressSendsOneAnswer) {
  storeOpen();
  ASSERT_OK(store->Update([](Data& d) {
    // This card has a question id, which changes the form in which the answer is sent.
    d.Cards["s1/r2"] = made([](Card& c) {
      c.Session = "s1";
      c.Question = "q1";
      c.Choices = std::vector<std::string>{"red", "blue"};
    });
  }));
  // Index 0 picks "allow"; the toast shows its label, while the host gets the plain key.
  EXPECT_EQ(cards->click(ctx, Click{"ou_me", "s1/r1", "0", "3"}), "已提交:允许 Allow。(Sent: 允许 Allow.)");
  auto reqs = host.Requests("sessions", "SendSessionOp");
  ASSERT_EQ(reqs.size(), 1u);
  auto op = reqs[0].Decode<api::SendSessionOpRequest>();
  EXPECT_EQ(op.kind, api::SessionOpKind::ANSWER);
  EXPECT_EQ(op.GetSessionID(), "s1");
  EXPECT_EQ(op.request_id.value_or(""), "r1");
  // Without a question id the answer goes out as the choice of the whole request, and answers
  // stays unset.
  EXPECT_EQ(op.choice.value_or(""), "allow");
  EXPECT_FALSE(op.answers);
  // This id is how a later scan finds out that the answer came from this card.
  EXPECT_EQ(card("s1/r1").Op, op.GetID());
  EXPECT_TRUE(card("s1/r1").Final.empty()) << "the press itself does not close the card";

  // "blue" has no label of its own, so the toast shows it as it is.
  EXPECT_EQ(cards->click(ctx, Click{"ou_me", "s1/r2", "1", "3"}), "已提交:blue。(Sent: blue.)");
  auto q = host.Requests("sessions", "SendSessionOp").back().Decode<api::SendSessionOpRequest>();
  // With a question id the form is reversed: choice is unset, and one entry names the question and
  // the selected label.
  EXPECT_FALSE(q.choice);
  ASSERT_TRUE(q.answers && q.answers->size() == 1);
  EXPECT_EQ((*q.answers)[0].question_id, "q1");
  EXPECT_EQ((*q.answers)[0].GetSelections(), std::vector<std::string>{"blue"});
  EXPECT_EQ(card("s1/r2").Op, q.GetID());
}

TEST_F(CardsTest, PressesTheHostRefuses) {
  storeOpen();
  // The code is the same in both refusals; only this message contains "answered already" and gets
  // the friendlier toast.
  host.Next("sessions", "SendSessionOp", HostReply::Fail(409, api::Code::FAILED_PRECONDITION, "request answered already"));
  EXPECT_EQ(cards->click(ctx, Click{"ou_me", "s1/r1", "0", "3"}), "已在别处回答。(Already answered elsewhere.)");
  host.Next("sessions", "SendSessionOp", HostReply::Fail(409, api::Code::FAILED_PRECONDITION, "closed"));
  EXPECT_EQ(cards->click(ctx, Click{"ou_me", "s1/r1", "0", "3"}),
            "velk 未收下这个回答(FAILED_PRECONDITION)。(velk refused this answer: FAILED_PRECONDITION.)");
  // A refused press records no operation, so the card can be pressed again and a later ending does
  // not look one up.
  EXPECT_TRUE(card("s1/r1").Op.empty());

  // A host that does not answer within 2 s.
  host.Next("sessions", "SendSessionOp", HostReply::Stall());
  std::string toast;
  // click blocks until its time limit, so it runs on its own thread.
  std::thread press([&] { toast = cards->click(ctx, Click{"ou_me", "s1/r1", "1", "3"}); });
  // Waits until the host holds the request, so that advancing the clock makes this very call run
  // out.
  ASSERT_TRUE(host.WaitHeld(1));
  clock.Advance(2s);
  press.join();
  host.ReleaseStalls();
  // Only the beginning is checked, since the error class in the brackets is not what this case is
  // about.
  EXPECT_TRUE(toast.starts_with("velk 未收下这个回答(")) << toast;
  EXPECT_TRUE(card("s1/r1").Op.empty());
}

}  // namespace
}  // namespace feishu

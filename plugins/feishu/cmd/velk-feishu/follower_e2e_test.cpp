// The real velk-feishu binary under a fake host and a fake Feishu, when the host's pages of the
// secretary's conversation or of a session's requests cannot be read, or come slowly: what never
// reads is passed over once that is known to last, the person is told once, and the replies and
// cards after it go out; what fails for a while costs nothing. And when a reply is hard to cut
// into cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

#include "api/data/session.h"
#include "base/format.h"
#include "base/json.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/reply_cards.h"
#include "server/api/model/api/record.h"
#include "testing/e2e/events.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakedashscope/fakedashscope.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

namespace {

using namespace std::chrono_literals;

const std::string kPassedOver =
    "对话中有一条消息无法读取,已跳过;其后的回复照常转发。(A message of the conversation could not be read and was "
    "passed over; the replies after it follow as usual.)";
const std::string kPassedOverLog = "msg=\"a message of the conversation could not be read and was passed over\"";
const std::string kMalformed = "error=\"client: device unavailable: malformed success response: body is not a JSON object\"";

api::Message message(std::int64_t seq, const std::string& text, api::MessageAuthor author = api::MessageAuthor::AGENT) {
  api::Message m;
  m.id = "m" + std::to_string(seq);
  m.author = author;
  m.text = text;
  m.final = true;
  m.turn_id = "turn-" + m.id;
  m.runtime_id = "rt";
  m.created_at = m.updated_at = "2026-12-16T09:00:00Z";
  m.seq = seq;
  return m;
}

std::string json(const api::Message& m) { return *rec::Encode(m); }

// nestedIn is a record's JSON with a member nested 1,100 deep, deeper than any reader takes.
std::string nestedIn(std::string json) {
  return json.substr(0, json.size() - 1) + R"(,"quote":)" + std::string(1'100, '[') + std::string(1'100, ']') + "}";
}

// The lines of a log that hold `what`.
std::vector<std::string> lines(const std::string& log, const std::string& what) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < log.size()) {
    std::size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    std::string_view line(log.data() + from, end - from);
    if (line.contains(what)) out.emplace_back(line);
    from = end + 1;
  }
  return out;
}

// pageAfter is the page of a list kept as JSON by number that the host gives after `after`, at most
// `limit` records.
fakehost::Reply pageAfter(const std::map<std::int64_t, std::string>& list, const fakehost::Request& r) {
  const std::int64_t after = r.QueryValue("after").empty() ? 0 : std::stoll(r.QueryValue("after"));
  const std::size_t limit = r.QueryValue("limit").empty() ? 1000 : std::stoul(r.QueryValue("limit"));
  std::string body = R"({"items":[)";
  std::size_t n = 0;
  bool more = false;
  for (auto it = list.upper_bound(after); it != list.end(); ++it) {
    if (n == limit) {
      more = true;
      break;
    }
    body += (n++ ? "," : "") + it->second;
  }
  return fakehost::Reply::Json(body + R"(],"more":)" + (more ? "true" : "false") + "}");
}

// One plugin between its own fake host and fake Feishu. The host pages the secretary's conversation
// by after and limit, or its latest page, below `before` when given; each message is kept as its
// JSON, which may be poison.
class World {
 public:
  virtual ~World() = default;
  World() {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
    host.On("sessions", "ListSessionCopyMessages", [this](const fakehost::Request& r) {
      std::lock_guard l(mu);
      if (intercept)
        if (auto reply = intercept(r)) return *reply;
      auto number = [&](const char* name, std::int64_t none) {
        return r.QueryValue(name).empty() ? none : std::stoll(r.QueryValue(name));
      };
      const auto limit = static_cast<std::size_t>(number("limit", 1000));
      std::vector<const std::string*> page;
      bool more = false;
      if (r.QueryValue("latest") == "true") {
        for (auto it = convo.lower_bound(number("before", INT64_MAX)); it != convo.begin() && !more;) {
          --it;
          if (page.size() == limit)
            more = true;
          else
            page.insert(page.begin(), &it->second);
        }
      } else {
        for (auto it = convo.upper_bound(number("after", 0)); it != convo.end() && !more; ++it) {
          if (page.size() == limit)
            more = true;
          else
            page.push_back(&it->second);
        }
      }
      std::string body = R"({"items":[)";
      for (std::size_t i = 0; i < page.size(); ++i) body += (i ? "," : "") + *page[i];
      return fakehost::Reply::Json(body + R"(],"more":)" + (more ? "true" : "false") + "}");
    });
    host.On("sessions", "ListSessionCopyTurns", [this](const fakehost::Request& r) {
      std::lock_guard l(mu);
      return pageAfter(turns, r);
    });
  }

  // start runs the plugin, with `env` added to what the host gives it.
  void start(std::map<std::string, std::string> env = {}) {
    env["VELK_SOCKET"] = host.SocketPath();
    env["FEISHU_OPEN_BASE_URL"] = feishu.BaseURL() + "/";
    plugin = std::make_unique<e2e::Plugin>(VELK_FEISHU_BINARY, env, "token-1\n");
  }

  // bind pairs ou_me with the code the status line shows.
  ::testing::AssertionResult bind() {
    const std::string code = e2e::PairingCode(host, 20s);
    if (code.empty()) return ::testing::AssertionFailure() << "no pairing code\n" << plugin->Log();
    if (!feishu.WaitConnections(1)) return ::testing::AssertionFailure() << "no connection\n" << plugin->Log();
    feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", code));
    auto bound = testsupport::Eventually("bound", [&] {
      return std::ranges::any_of(shown(), [](const std::string& t) { return t.starts_with("已绑定到你的 velk 账号"); });
    });
    if (!bound) return bound << "\n" << plugin->Log();
    return ::testing::AssertionSuccess();
  }

  void add(std::int64_t seq, std::string messageJSON) {
    std::lock_guard l(mu);
    convo[seq] = std::move(messageJSON);
  }
  // wake sends a host event, which wakes the follow loop.
  void wake() {
    if (host.WaitStreams(1)) host.Push(R"({"status":1})");
  }

  // What the person was shown, in order: a text message's text, or a card's whole body.
  std::vector<std::string> shown() const {
    std::vector<std::string> out;
    for (auto& c : feishu.Calls("create")) {
      auto doc = base::JsonDoc::Parse(c.body);
      if (!doc) continue;
      if (base::MemberString(doc->root(), "msg_type") != "text") {
        out.push_back(c.body);
        continue;
      }
      auto inner = base::JsonDoc::Parse(base::MemberString(doc->root(), "content"));
      out.push_back(inner ? base::MemberString(inner->root(), "text") : "");
    }
    return out;
  }
  // shownCard is whether a card that holds `text` was shown.
  bool shownCard(const std::string& text) const {
    return std::ranges::any_of(shown(), [&](const std::string& t) { return t.contains(text); });
  }
  // The idempotency keys of the messages created, in order.
  std::vector<std::string> uuids() const {
    std::vector<std::string> out;
    for (auto& c : feishu.Calls("create"))
      if (auto doc = base::JsonDoc::Parse(c.body)) out.push_back(base::MemberString(doc->root(), "uuid"));
    return out;
  }
  std::size_t notices() const { return static_cast<std::size_t>(std::ranges::count(shown(), kPassedOver)); }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  std::unique_ptr<e2e::Plugin> plugin;
  std::mutex mu;
  std::map<std::int64_t, std::string> convo;
  // When set, answers the message requests it gives an answer for (under mu).
  std::function<std::optional<fakehost::Reply>(const fakehost::Request&)> intercept;
  std::map<std::int64_t, std::string> turns;  // the conversation's turns, as JSON by number
};

// A World whose session s1 needs the person, with its held requests paged by after and limit: an
// old answered request nested too deep to read, then a new open one, whose card must follow.
class RequestWorld : public World {
 public:
  RequestWorld() {
    requests_[2] = nestedIn(request("old", api::HeldRequestState::ANSWERED, 2));
    requests_[9] = request("new", api::HeldRequestState::OPEN, 9);
    host.On("sessions", "ListSessionCopyRequests",
            [this](const fakehost::Request& r) { return pageAfter(requests_, r); });
  }
  // held replaces the held requests with these, before the plugin starts: seq, and whether it reads
  // and is open.
  void held(const std::vector<std::tuple<std::int64_t, bool, bool>>& requests) {
    requests_.clear();
    for (auto [seq, reads, open] : requests) {
      std::string r = request("r" + std::to_string(seq), open ? api::HeldRequestState::OPEN : api::HeldRequestState::ANSWERED, seq);
      requests_[seq] = reads ? r : nestedIn(r);
    }
  }
  // needsYou is the host's event that s1 needs the person, which asks the card loop to scan it.
  void needsYou() {
    if (host.WaitStreams(1)) host.Push(R"({"sessions":{"items":[{"id":"s1","project_id":"p","status":5}],"next":1}})");
  }
  // The card of request `id`, made in the binding's first epoch.
  static std::string key(const std::string& id = "new") { return feishu::derive({"card", "s1/" + id, "1"}); }

 private:
  static std::string request(std::string id, api::HeldRequestState state, std::int64_t seq) {
    return *rec::Encode(fakehost::Permission(std::move(id), state, seq));
  }
  std::map<std::int64_t, std::string> requests_;  // set before the host serves
};

// Each case in a plugin of its own, all at once: a message or a request that never reads is passed
// over only a tick after it was first met, so the cases share that wait.
TEST(FollowerE2E, WhatNeverReadsIsPassedOverOnceAndWhatFollowsGoesOut) {
  auto owned = std::make_unique<RequestWorld>();
  RequestWorld& held = *owned;
  held.start();
  ASSERT_TRUE(held.bind());
  held.needsYou();
  ASSERT_TRUE(held.plugin->WaitLog("msg=\"reading a session's requests\"", 20s)) << held.plugin->Log();

  struct Case {
    const char* name;
    std::function<void(World&)> poison;  // adds what the reply "next" at `next` follows
    std::int64_t next;
    std::int64_t passed;               // the number passed over; 0: none
    std::function<void(World&)> then{};  // once the follow loop was woken
  } cases[] = {
      // First, so that it is carried before the other worlds busy the machine.
      {"a 10 MB text from the owner",
       [](World& w) {
         std::string text(10'000'000, 'w');
         w.feishu.PushEvent(e2e::MessageEvent("ou_me", "om_long", text));
         // It is carried, and then it is in the conversation.
         ASSERT_TRUE(w.host.WaitRequests("sessions", "SendSessionOp", 1, 90s)) << w.plugin->Log();
         ASSERT_EQ(w.host.Requests("sessions", "SendSessionOp")[0].Decode<api::SendSessionOpRequest>().GetText(), text);
         w.add(1, json(message(1, text, api::MessageAuthor::PERSON)));
       },
       2, 1},
      {"200 replies of 45 KB",
       [](World& w) {
         // 15,000 characters of three bytes: three cards a reply.
         std::string text;
         for (int i = 0; i < 15'000; ++i) text += "长";
         for (int seq = 1; seq <= 200; ++seq) w.add(seq, json(message(seq, text)));
       },
       201, 0},
      {"one reply of 5 MB of quotes and backslashes, 10 MB as JSON",
       [](World& w) {
         std::string text;
         for (int i = 0; i < 2'500'000; ++i) text += "\"\\";
         w.add(1, json(message(1, text)));
       },
       2, 1},
      {"a reply nested 1,100 deep behind a gap of 450 numbers",
       [](World& w) {
         w.add(3, json(message(3, "before the gap")));
         w.add(453, nestedIn(json(message(453, "deep"))));
       },
       454, 453},
      {"a gap of five, and the host busy once while the message is looked for",
       [](World& w) {
         w.add(1, json(message(1, "before the gap")));
         w.add(7, nestedIn(json(message(7, "deep"))));
         std::lock_guard l(w.mu);
         w.intercept = [busy = true](const fakehost::Request& r) mutable -> std::optional<fakehost::Reply> {
           if (!busy || r.QueryValue("before").empty()) return std::nullopt;
           busy = false;
           return fakehost::Reply::Fail(503, api::Code::UNAVAILABLE, "busy");
         };
       },
       8, 7,
       // The pass that met the busy host found nothing; the next, woken at once, finds the message.
       [](World& w) {
         ASSERT_TRUE(w.plugin->WaitLog("UNAVAILABLE: busy", 20s)) << w.plugin->Log();
         w.wake();
       }},
  };
  std::vector<std::unique_ptr<World>> worlds;
  for (const auto& c : cases) {
    auto& w = *worlds.emplace_back(std::make_unique<World>());
    w.start();
    ASSERT_TRUE(w.bind()) << c.name;
  }
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    cases[i].poison(*worlds[i]);
    worlds[i]->add(cases[i].next, json(message(cases[i].next, "the reply after it")));
    worlds[i]->wake();
  }
  for (std::size_t i = 0; i < worlds.size(); ++i)
    if (cases[i].then) cases[i].then(*worlds[i]);
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const auto& c = cases[i];
    World& w = *worlds[i];
    SCOPED_TRACE(c.name);
    // Within a minute: the tick after the first sight.
    ASSERT_TRUE(testsupport::Eventually("the reply after it", [&] { return w.shownCard("the reply after it"); }, 180s))
        << w.plugin->Log();
    auto warns = lines(w.plugin->Log(), kPassedOverLog);
    if (!c.passed) {
      EXPECT_EQ(w.notices(), 0u);
      EXPECT_TRUE(warns.empty());
      // Every reply, each card of it once.
      auto keys = w.uuids();
      std::multiset<std::string> made(keys.begin(), keys.end());
      for (int seq = 1; seq <= 201; ++seq)
        for (int card = 0; card < (seq <= 200 ? 3 : 1); ++card)
          EXPECT_EQ(made.count(feishu::derive({"piece", "m" + std::to_string(seq), std::to_string(card)})), 1u) << seq;
      continue;
    }
    auto now = w.shown();
    EXPECT_EQ(w.notices(), 1u);
    EXPECT_LT(std::ranges::find(now, kPassedOver),
              std::ranges::find_if(now, [](const std::string& t) { return t.contains("the reply after it"); }))
        << "told before the next reply";
    EXPECT_EQ(std::ranges::count(w.uuids(), feishu::derive({"passed over", "sec-1", std::to_string(c.passed)})), 1);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_TRUE(warns[0].contains("seq=" + std::to_string(c.passed) + " " + kMalformed)) << warns[0];
  }

  // The sweep a tick after the first sight, or a later scan, passes the old request over.
  auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(testsupport::Eventually("the new request's card", [&] {
    if (std::chrono::steady_clock::now() - asked > 5s) {
      held.needsYou();
      asked = std::chrono::steady_clock::now();
    }
    return std::ranges::count(held.uuids(), RequestWorld::key()) == 1;
  }, 60s)) << held.plugin->Log();
  auto passed = lines(held.plugin->Log(), "msg=\"a held request could not be read and was passed over\"");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_TRUE(passed[0].contains("session=s1 seq=2 " + kMalformed)) << passed[0];

  worlds.push_back(std::move(owned));
  for (auto& w : worlds) {
    w->plugin->CloseInput();
    EXPECT_EQ(w->plugin->Wait(), 0);
  }
  EXPECT_EQ(std::ranges::count(held.uuids(), RequestWorld::key()), 1) << "one card";
}

// A host whose pages do not decode for a while, a burst of answers or a second and a half of them,
// costs a follow pass: no reply is lost, none passed over, and the cursor stays within the
// conversation.
TEST(FollowerE2E, PagesThatDoNotDecodeForAWhileLoseNoReply) {
  World w;
  w.start();
  ASSERT_TRUE(w.bind());
  struct Case {
    const char* name;
    const char* body;
    int answers;                       // how many answers are so; 0: those of the next `lasts`
    std::chrono::milliseconds lasts;
  } cases[] = {
      {"eight answers of a page that does not decode", R"({"items":[{"id":1}],"more":false})", 8, {}},
      {"200 {} for a second and a half", "{}", 0, 1500ms},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t warned = lines(w.plugin->Log(), "msg=\"following the secretary\"").size();
    const auto until = std::chrono::steady_clock::now() + c.lasts;
    {
      std::lock_guard l(w.mu);
      w.intercept = [&, left = c.answers](const fakehost::Request&) mutable -> std::optional<fakehost::Reply> {
        if (c.answers ? left-- <= 0 : std::chrono::steady_clock::now() >= until) return std::nullopt;
        return fakehost::Reply::Json(c.body);
      };
    }
    ++seq;
    w.add(seq, json(message(seq, c.name)));
    w.wake();
    ASSERT_TRUE(w.plugin->WaitLog("msg=\"following the secretary\"", 20s, static_cast<int>(warned) + 1))
        << w.plugin->Log();
    std::this_thread::sleep_until(until);
    w.wake();
    ASSERT_TRUE(testsupport::Eventually("the reply", [&] { return w.shownCard(c.name); }, 20s)) << w.plugin->Log();
  }
  EXPECT_EQ(w.notices(), 0u);
  EXPECT_TRUE(lines(w.plugin->Log(), "passed over").empty());
  // The cursor moves once the page's replies are posted; it never went past the latest message.
  auto cursor = [&] {
    std::ifstream in(w.host.Self().state_dir + "/state.json");
    auto state = base::JsonDoc::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    auto replies = state ? base::Member(state->root(), "Replies") : std::nullopt;
    return replies ? base::MemberInt(*replies, "Messages") : -1;
  };
  EXPECT_TRUE(testsupport::Eventually("the cursor on the latest message", [&] { return cursor() == seq; }))
      << cursor();
  w.plugin->CloseInput();
  EXPECT_EQ(w.plugin->Wait(), 0);
}

// A page whose body trickles, one byte every 2 s, as from a proxy that never lets go: the call ends
// at its deadline and the page is asked for again, smaller, in the same pass, which posts the reply.
TEST(FollowerE2E, APageThatTricklesIsAskedForAgainSmaller) {
  World w;
  w.start();
  ASSERT_TRUE(w.bind());
  w.host.Next("sessions", "ListSessionCopyMessages",
              fakehost::Reply::Trickle(R"({"items":[],"more":false}                    )", 2s));
  w.add(1, json(message(1, "the reply after the trickle")));
  w.wake();
  EXPECT_TRUE(testsupport::Eventually("the reply", [&] { return w.shownCard("the reply after the trickle"); }, 45s))
      << w.plugin->Log();
  EXPECT_TRUE(lines(w.plugin->Log(), "msg=\"following the secretary\"").empty()) << w.plugin->Log();
  auto asked = w.host.Requests("sessions", "ListSessionCopyMessages");
  EXPECT_TRUE(std::ranges::any_of(asked, [](const fakehost::Request& r) { return r.QueryValue("limit") == "100"; }));
  w.plugin->CloseInput();
  EXPECT_EQ(w.plugin->Wait(), 0);
}

// Runs of records that do not read, with records that do between them and after them, on each of
// the three lists the plugin walks, each in a plugin of its own so that they share the tick after
// the first sight: what reads goes out, in order, and the person is told of the runs passed over.
TEST(FollowerE2E, WhatReadsBetweenRunsThatDoNotGoesOut) {
  // Messages by number, "U" for one that does not read; the others are replies "r" + number.
  struct Case {
    const char* name;
    const char* layout;
    std::vector<std::string> timeline;  // "r7": the reply's card; "N8": a notice keyed by 8
  } cases[] = {
      {"runs of messages", "1 2 3 4U 5U 6U 7 8U 9", {"r1", "r2", "r3", "N4", "N6", "r7", "N8", "r9"}},
      {"a latest message that does not read", "1 2 3 4U 5 6 7 8 9 10U",
       {"r1", "r2", "r3", "N4", "r5", "r6", "r7", "r8", "r9", "N10"}},
  };
  std::vector<std::unique_ptr<World>> worlds;
  for (const auto& c : cases) {
    auto& w = *worlds.emplace_back(std::make_unique<World>());
    w.start();
    ASSERT_TRUE(w.bind()) << c.name;
  }
  // Held requests 1 and 2, then 3 (an open permission), then 4, then 5 (another).
  auto cards = std::make_unique<RequestWorld>();
  cards->held({{1, false, false}, {2, false, false}, {3, true, true}, {4, false, false}, {5, true, true}});
  cards->start();
  ASSERT_TRUE(cards->bind());
  // Voice in place of the text: reply 1's turn does not read, reply 2's does, and has ended.
  auto voiced = std::make_unique<World>();
  fakedashscope::FakeDashScope dashscope;
  voiced->host.SetSetting("dashscope_api_key", "sk-e2e");
  voiced->host.SetVoiceSettings({{"voice.feishu", "true"}, {"voice.output", "voice_only"}});
  voiced->start({{"DASHSCOPE_BASE_URL", dashscope.BaseURL()}});
  ASSERT_TRUE(voiced->bind());

  for (std::size_t i = 0; i < worlds.size(); ++i) {
    std::string_view layout = cases[i].layout;
    while (!layout.empty()) {
      auto end = layout.find(' ');
      std::string word(layout.substr(0, end));
      layout = end == std::string_view::npos ? "" : layout.substr(end + 1);
      const std::int64_t seq = std::stoll(word);
      std::string m = json(message(seq, "r" + std::to_string(seq)));
      worlds[i]->add(seq, word.ends_with("U") ? nestedIn(m) : m);
    }
    worlds[i]->wake();
  }
  cards->needsYou();
  for (std::int64_t seq : {1, 2}) {
    api::Turn t;
    t.id = "turn-m" + std::to_string(seq);
    t.runtime_id = "rt";
    t.state = api::TurnState::ENDED;
    t.opened_at = "2026-12-16T09:00:00Z";
    t.ended_at = "2026-12-16T09:00:00Z";
    t.injections.emplace();
    t.memory_refs.emplace();
    t.seq = seq;
    std::lock_guard l(voiced->mu);
    voiced->turns[seq] = seq == 1 ? nestedIn(*rec::Encode(t)) : *rec::Encode(t);
  }
  for (std::int64_t seq : {1, 2}) {
    // Read aloud only when fresh: made now.
    auto m = message(seq, "r" + std::to_string(seq));
    m.created_at = m.updated_at = base::FormatUTCNano(std::chrono::system_clock::now());
    voiced->add(seq, json(m));
  }
  voiced->wake();

  // What the person was shown: replies by their first card's key, notices by theirs.
  auto timeline = [](const World& w) {
    std::vector<std::string> out;
    for (const auto& key : w.uuids())
      for (int n = 1; n <= 20; ++n) {
        if (key == feishu::derive({"piece", "m" + std::to_string(n), "0"})) out.push_back("r" + std::to_string(n));
        if (key == feishu::derive({"passed over", "sec-1", std::to_string(n)})) out.push_back("N" + std::to_string(n));
      }
    return out;
  };
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    World& w = *worlds[i];
    ASSERT_TRUE(testsupport::Eventually("every reply", [&] { return timeline(w).size() >= cases[i].timeline.size(); },
                                        180s))
        << w.plugin->Log();
    EXPECT_EQ(timeline(w), cases[i].timeline);
  }
  {
    SCOPED_TRACE("requests");
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::Eventually("both cards", [&] {
      if (std::chrono::steady_clock::now() - asked > 5s) {
        cards->needsYou();
        asked = std::chrono::steady_clock::now();
      }
      return std::ranges::count(cards->uuids(), RequestWorld::key("r3")) == 1 &&
             std::ranges::count(cards->uuids(), RequestWorld::key("r5")) == 1;
    }, 120s)) << cards->plugin->Log();
  }
  {
    SCOPED_TRACE("voice");
    ASSERT_TRUE(testsupport::Eventually("the reply of the turn that does not read, as a card",
                                        [&] { return timeline(*voiced) == std::vector<std::string>{"r1"}; }, 120s))
        << voiced->plugin->Log();
    auto audio = voiced->feishu.Calls("create");
    EXPECT_EQ(std::ranges::count_if(audio, [](const fakefeishu::Call& c) { return c.body.contains(R"("msg_type":"audio")"); }),
              1)
        << "the other reply is read aloud";
    EXPECT_TRUE(voiced->plugin->Log().contains("msg=\"a turn of the conversation could not be read and was passed over\" seq=1"))
        << voiced->plugin->Log();
  }

  worlds.push_back(std::move(cards));
  worlds.push_back(std::move(voiced));
  for (auto& w : worlds) {
    w->plugin->CloseInput();
    EXPECT_EQ(w->plugin->Wait(), 0);
  }
}

// A reply whose code block opens with a fence line thousands of characters long comes as a handful of
// cards, each within Feishu's body limit, and the reply after it follows.
TEST(FollowerE2E, ALongFenceLineCostsAHandfulOfCards) {
  World w;
  w.start();
  ASSERT_TRUE(w.bind());
  std::string data = "Here is the data:\n\n```";
  for (int i = 0; i < 1'500; ++i) data += R"({"k":"v"})";
  data += "\n```\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"7,000 quotes on the fence line", "```" + std::string(7'000, '"')},
      {"8,000 quotes on the fence line", "```" + std::string(8'000, '"')},
      {"13.5 KB of JSON on the fence line", data},
  };
  std::int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(++seq);
    w.add(seq, json(message(seq, c.text)));
    ++seq;
    const std::string next = "the reply after " + std::string(c.name);
    w.add(seq, json(message(seq, next)));
    w.wake();

    ASSERT_TRUE(testsupport::Eventually("the next reply", [&] { return w.shownCard(next); }, 30s)) << w.plugin->Log();
    auto keys = w.uuids();
    std::size_t cards = 0;
    while (std::ranges::count(keys, feishu::derive({"piece", id, std::to_string(cards)})) == 1) ++cards;
    EXPECT_GE(cards, 2u);
    EXPECT_LE(cards, 5u);
    EXPECT_EQ(std::ranges::count(keys, feishu::derive({"piece", id, std::to_string(cards)})), 0);
    for (auto& call : w.feishu.Calls("create")) EXPECT_LE(call.body.size(), feishu::kBodyLimit);
  }
  w.plugin->CloseInput();
  EXPECT_EQ(w.plugin->Wait(), 0);
}

}  // namespace

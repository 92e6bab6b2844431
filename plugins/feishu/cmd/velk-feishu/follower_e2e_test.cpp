// The real velk-feishu binary under a fake host and a fake Feishu, when the host's pages of the
// secretary's conversation cannot be read: what cannot be read is passed over, the person is told,
// and the replies after it are posted; and when a reply is hard to cut into cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "api/data/session.h"
#include "base/json.h"
#include "plugins/feishu/keys.h"
#include "plugins/feishu/reply_cards.h"
#include "server/api/model/api/record.h"
#include "testing/e2e/events.h"
#include "testing/e2e/pairing.h"
#include "testing/e2e/plugin.h"
#include "testing/fakefeishu/fakefeishu.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/support.h"

namespace {

using namespace std::chrono_literals;

const std::string kPassedOver =
    "对话中有一条消息无法读取,已跳过;其后的回复照常转发。(A message of the conversation could not be read and was "
    "passed over; the replies after it follow as usual.)";
const std::string kPassedOverLog = "msg=\"a message of the conversation could not be read and was passed over\"";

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

class FollowerE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.SetSetting("app_id", "cli_app");
    host.SetSetting("app_secret", "secret-xyz");
    // The conversation as the host pages it by after and limit; the latest page is empty, so that
    // the binding's cursor starts at 0. Each message is kept as its JSON, which may be poison.
    host.On("sessions", "ListSessionCopyMessages", [this](const fakehost::Request& r) {
      std::lock_guard l(mu);
      std::string body = R"({"items":[)";
      bool more = false;
      if (r.QueryValue("latest") != "true") {
        std::int64_t after = r.QueryValue("after").empty() ? 0 : std::stoll(r.QueryValue("after"));
        std::size_t limit = std::stoul(r.QueryValue("limit")), n = 0;
        for (auto it = convo.upper_bound(after); it != convo.end(); ++it) {
          if (n == limit) {
            more = true;
            break;
          }
          body += (n++ ? "," : "") + it->second;
        }
      }
      return fakehost::Reply::Json(body + R"(],"more":)" + (more ? "true" : "false") + "}");
    });
  }

  void start() {
    plugin = e2e::Bridged(VELK_FEISHU_BINARY, host.SocketPath(), feishu.BaseURL() + "/");
  }

  // bind pairs ou_me with the code the status line shows.
  void bind() {
    std::string status;
    ASSERT_TRUE(testsupport::Eventually("the pairing prompt", [&] {
      for (auto& s : host.Statuses())
        if (s.find("未绑定") != std::string::npos) status = s;
      return !status.empty();
    })) << plugin->Log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status, m, std::regex("发送 ([A-Z0-9]{4}-[A-Z0-9]{4})")));
    ASSERT_TRUE(feishu.WaitConnections(1)) << plugin->Log();
    feishu.PushEvent(e2e::MessageEvent("ou_me", "om_code", m[1].str()));
    ASSERT_TRUE(testsupport::Eventually("bound", [&] {
      auto s = shown();
      return std::ranges::any_of(s, [](const std::string& t) { return t.starts_with("已绑定到你的 velk 账号"); });
    })) << plugin->Log();
  }

  void add(std::int64_t seq, std::string messageJSON) {
    std::lock_guard l(mu);
    convo[seq] = std::move(messageJSON);
  }

  // What the person was shown, in order: a text message's text, or a card's whole body.
  std::vector<std::string> shown() {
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

  // The idempotency keys of the messages created, in order.
  std::vector<std::string> uuids() {
    std::vector<std::string> out;
    for (auto& c : feishu.Calls("create"))
      if (auto doc = base::JsonDoc::Parse(c.body)) out.push_back(base::MemberString(doc->root(), "uuid"));
    return out;
  }

  fakehost::FakeHost host;
  fakefeishu::FakeFeishu feishu;
  std::unique_ptr<e2e::Plugin> plugin;
  std::mutex mu;
  std::map<std::int64_t, std::string> convo;
};

TEST_F(FollowerE2ETest, WhatCannotBeReadIsPassedOverAndTheNextReplyIsPosted) {
  start();
  bind();
  std::int64_t seq = 0;
  struct Case {
    const char* name;
    std::function<void()> poison;  // adds what follows the replies read so far
    bool passed;                   // something was passed over and the person told
  } cases[] = {
      {"200 replies of 45 KB",
       [&] {
         // 15,000 characters of three bytes: three cards a reply.
         std::string text;
         for (int i = 0; i < 15'000; ++i) text += "长";
         for (int i = 0; i < 200; ++i, ++seq) add(seq + 1, json(message(seq + 1, text)));
       },
       false},
      {"one reply of 5 MB of quotes and backslashes, 10 MB as JSON",
       [&] {
         std::string text;
         for (int i = 0; i < 2'500'000; ++i) text += "\"\\";
         ++seq;
         add(seq, json(message(seq, text)));
       },
       true},
      {"a page nested 1,100 deep",
       [&] {
         ++seq;
         std::string m = json(message(seq, "deep"));
         add(seq, m.substr(0, m.size() - 1) + R"(,"quote":)" + std::string(1'100, '[') + std::string(1'100, ']') + "}");
       },
       true},
      {"a 10 MB text from the owner",
       [&] {
         std::string text(10'000'000, 'w');
         feishu.PushEvent(e2e::MessageEvent("ou_me", "om_long", text));
         // It is carried, and then it is in the conversation.
         ASSERT_TRUE(host.WaitRequests("sessions", "SendSessionOp", 1, 20s)) << plugin->Log();
         ASSERT_EQ(host.Requests("sessions", "SendSessionOp")[0].Decode<api::SendSessionOpRequest>().GetText(), text);
         ++seq;
         add(seq, json(message(seq, text, api::MessageAuthor::PERSON)));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = shown().size();
    const std::size_t warned = lines(plugin->Log(), kPassedOverLog).size();
    c.poison();
    ++seq;
    const std::string next = "the reply after " + std::string(c.name);
    add(seq, json(message(seq, next)));
    ASSERT_TRUE(host.WaitStreams(1));
    host.Push(R"({"status":1})");  // any event wakes the follow loop

    std::vector<std::string> now;
    auto card = now.end();
    ASSERT_TRUE(testsupport::Eventually("the next reply", [&] {
      now = shown();
      now.erase(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(before));
      card = std::ranges::find_if(now, [&](const std::string& t) { return t.contains(next); });
      return card != now.end();
    }, 30s)) << plugin->Log();
    auto notice = std::ranges::find(now, kPassedOver);
    EXPECT_EQ(std::count(now.begin(), now.end(), kPassedOver), c.passed ? 1 : 0);
    if (c.passed) {
      EXPECT_LT(notice, card) << "told before the next reply";
      auto warns = lines(plugin->Log(), kPassedOverLog);
      ASSERT_EQ(warns.size(), warned + 1);
      EXPECT_TRUE(warns.back().contains(
          "error=\"client: device unavailable: malformed success response: body is not a JSON object\""))
          << warns.back();
    } else {
      // Every reply, each card of it once.
      auto keys = uuids();
      std::multiset<std::string> made(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end());
      for (int i = 1; i <= 201; ++i)
        for (int card = 0; card < (i <= 200 ? 3 : 1); ++card)
          EXPECT_EQ(made.count(feishu::derive({"piece", "m" + std::to_string(i), std::to_string(card)})), 1u) << i;
      EXPECT_EQ(made.size(), 200u * 3 + 1);
    }
  }
  plugin->CloseInput();
  EXPECT_EQ(plugin->Wait(), 0);
}

// A reply whose code block opens with a fence line thousands of characters long comes as a handful of
// cards, each within Feishu's body limit, and the reply after it follows.
TEST_F(FollowerE2ETest, ALongFenceLineCostsAHandfulOfCards) {
  start();
  bind();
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
    add(seq, json(message(seq, c.text)));
    ++seq;
    const std::string next = "the reply after " + std::string(c.name);
    add(seq, json(message(seq, next)));
    ASSERT_TRUE(host.WaitStreams(1));
    host.Push(R"({"status":1})");  // any event wakes the follow loop

    ASSERT_TRUE(testsupport::Eventually("the next reply", [&] {
      return std::ranges::any_of(shown(), [&](const std::string& t) { return t.contains(next); });
    }, 30s)) << plugin->Log();
    auto keys = uuids();
    std::size_t cards = 0;
    while (std::ranges::count(keys, feishu::derive({"piece", id, std::to_string(cards)})) == 1) ++cards;
    EXPECT_GE(cards, 2u);
    EXPECT_LE(cards, 5u);
    EXPECT_EQ(std::ranges::count(keys, feishu::derive({"piece", id, std::to_string(cards)})), 0);
    for (auto& call : feishu.Calls("create")) EXPECT_LE(call.body.size(), feishu::kBodyLimit);
  }
  plugin->CloseInput();
  EXPECT_EQ(plugin->Wait(), 0);
}

// A page whose body trickles, one byte every 2 s, as from a proxy that never lets go: the follow
// pass's call to the host ends at its deadline, and the next pass reads the page and posts the reply.
TEST_F(FollowerE2ETest, APageThatTricklesCostsOnePass) {
  start();
  bind();
  host.Next("sessions", "ListSessionCopyMessages",
            fakehost::Reply::Trickle(R"({"items":[],"more":false}                    )", 2s));
  add(1, json(message(1, "the reply after the trickle")));
  ASSERT_TRUE(host.WaitStreams(1));
  host.Push(R"({"status":1})");  // wakes the follow loop, which meets the trickle
  ASSERT_TRUE(plugin->WaitLog("msg=\"following the secretary\"", 45s)) << plugin->Log();
  EXPECT_FALSE(e2e::StatusWith(host, "回复暂未转发 (replies held up): ").empty()) << plugin->Log();
  host.Push(R"({"status":1})");
  EXPECT_TRUE(testsupport::Eventually("the reply", [&] {
    return std::ranges::any_of(shown(), [](const std::string& t) { return t.contains("the reply after the trickle"); });
  }, 20s)) << plugin->Log();
  plugin->CloseInput();
  EXPECT_EQ(plugin->Wait(), 0);
}

}  // namespace

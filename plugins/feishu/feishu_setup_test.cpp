// The channel's setup check against the fake Feishu.
#include <gtest/gtest.h>

#include "plugins/feishu/feishu.h"
#include "testing/fakefeishu/fakefeishu.h"

namespace feishu {
namespace {

using fakefeishu::Reply;

// The wording is spelled out again because feishu_setup.cpp keeps its strings in an unnamed
// namespace; change a text there and it must change here too.
const std::string kUnreachable =
    "暂时连不上飞书开放平台,稍后自动重试。(Feishu cannot be reached now; trying again shortly.)";
const std::string kBadCredentials =
    "飞书不认这组 App ID 和 App Secret:请在开放平台「凭证与基础信息」核对后重填。(Feishu refused the app ID and "
    "secret: check them under Credentials & Basic Info.)";
const std::string kConnecting = "正在连接飞书长连接…(Opening the long connection to Feishu…)";
const std::string kNoBot =
    "长连接已连上,可以保存事件订阅;还要开启机器人能力,然后发布版本。(Connected: save the event subscription; turn "
    "on the bot, then publish a version.)";
// Names arrive already joined by "、", in the order Setup runs its probes.
std::string scopes(const std::string& names) {
  return "长连接已连上,可以保存事件订阅;还缺权限 " + names +
         ",开通后发布版本。(Connected: save the event subscription; grant the scopes named, then publish a version.)";
}

// Rows follow the order in which Setup decides: token, link, then the two probes. An unset reply
// leaves the fake's own answer, with which Setup finds nothing missing. Code 230001 in the "update
// scope missing" row is a refusal that says nothing about scopes, so the create scope counts as
// granted. In "bot off after a missing scope" the first probe has already noted a scope, yet
// 230006 from the second returns at once and that list is dropped.
TEST(Setup, FirstMissingPieceWins) {
  std::optional<Reply> none;
  struct Case {
    const char* name;
    std::optional<Reply> token, create, update;
    bool up;
    std::string want;
  } cases[] = {
      {"token unanswered", Reply::Drop(), none, none, true, kUnreachable},
      {"token 500", Reply::Code(500, 0, "oops"), none, none, true, kUnreachable},
      {"token not JSON", Reply::Body(200, "<html>"), none, none, true, kUnreachable},
      {"token a 404 page", Reply::Body(404, "<html>"), none, none, true, kUnreachable},
      {"token answer without a token", Reply::Body(200, R"({"code":0,"msg":"ok"})"), none, none, true, kUnreachable},
      {"wrong credentials, link down", Reply::Code(200, 10014, "bad secret"), none, none, false, kBadCredentials},
      {"link down", none, none, none, false, kConnecting},
      {"all set", none, none, none, true, ""},
      {"both scopes missing", none, Reply::Code(400, 99991672), Reply::Code(400, 99991672), true,
       scopes("im:message:send_as_bot、im:message:update")},
      {"update scope missing", none, Reply::Code(400, 230001, "no such user"), Reply::Code(400, 99991672), true,
       scopes("im:message:update")},
      {"bot off after a missing scope", none, Reply::Code(400, 99991672), Reply::Code(400, 230006), true, kNoBot},
      {"bot off at the first probe", none, Reply::Code(400, 230006), none, true, kNoBot},
      {"probe unanswered", none, Reply::Drop(), none, true, kUnreachable},
      {"probe 502", none, Reply::Code(400, 99991672), Reply::Code(502, 0), true, kUnreachable},
      {"probe a 404 page", none, Reply::Body(404, "<html>"), none, true, kUnreachable},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and a new channel per row, so that neither a scripted reply nor a fetched token
    // carries over.
    fakefeishu::FakeFeishu fake;
    auto f = NewFeishu("cli_app", "secret", base::Logger::Discard(), fake.BaseURL());
    if (c.token) fake.Script("token", *c.token);
    if (c.create) fake.Script("create", *c.create);
    if (c.update) fake.Script("update", *c.update);
    // Listen is not run here, so the link state is set by hand; without it Setup stops before the
    // probes.
    if (c.up) f->linked(true);
    EXPECT_EQ(f->Setup(base::Context::Background()), c.want);
    if (std::string(c.name) != "all set") continue;
    // What the probes send: placeholders, read only for Feishu's answer codes.
    auto create = fake.Calls("create");
    ASSERT_EQ(create.size(), 1u);
    EXPECT_EQ(create[0].target, "/open-apis/im/v1/messages?receive_id_type=open_id");
    // The content is JSON text inside a JSON string, hence the escaped quotes. Setup passes an
    // empty last field, and the body has no uuid.
    EXPECT_EQ(create[0].body, R"({"receive_id":"ou_velk_setup_check","msg_type":"text","content":"{\"text\":\".\"}"})");
    auto update = fake.Calls("update");
    ASSERT_EQ(update.size(), 1u);
    EXPECT_EQ(update[0].target, "/open-apis/im/v1/messages/om_velk_setup_check");
    EXPECT_EQ(update[0].body, R"({"content":"{\"schema\":\"2.0\",\"body\":{\"elements\":[]}}"})");
  }
}

}  // namespace
}  // namespace feishu

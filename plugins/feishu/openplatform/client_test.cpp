/*
 * Runs the client against a local fake of Feishu and checks both what it sends and what it makes
 * of the replies. A scripted reply replaces the fake's normal one for a single call to the named
 * endpoint, and several scripted replies are used in order. The recorded calls then show how many
 * requests went out and with which token. Since the client caches its token, the token counts
 * depend on the order of calls within a test, and some tests start a new client to begin with an
 * empty cache.
 */
#include "plugins/feishu/openplatform/client.h"

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "testing/fakefeishu/fakefeishu.h"

namespace openplatform {
namespace {

using fakefeishu::FakeFeishu;
using fakefeishu::Reply;

// Gives each test its own fake. Every use of client() builds a separate client with an empty token
// cache, while the fake and its call records are shared by all clients of the test.
struct ClientTest : ::testing::Test {
  FakeFeishu fake;
  std::shared_ptr<Client> client(std::string base = "") {
    Config cfg;
    cfg.appID = "cli_app";
    cfg.appSecret = "s3cret-value";
    cfg.baseURL = base.empty() ? fake.BaseURL() : base;
    // Keeps proxy settings of the machine running the tests from diverting requests meant for the
    // fake.
    cfg.env = net::NoEnv;
    auto c = Client::New(cfg);
    EXPECT_TRUE(c);
    return *c;
  }
  // The angle brackets in the content are there for the escaping check on the request body.
  NewMessage text(std::string uuid = "k1") { return {"open_id", "ou_1", "text", R"({"text":"hi <b>"})", uuid}; }
};

TEST_F(ClientTest, CreateMessageSendsWhatFeishuReads) {
  auto c = client();
  auto a = c->CreateMessage(base::Context::Background(), text());
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->code, 0);
  EXPECT_FALSE(a->messageID.empty());

  auto tok = fake.Calls("token");
  ASSERT_EQ(tok.size(), 1u);
  EXPECT_EQ(tok[0].body, R"({"app_id":"cli_app","app_secret":"s3cret-value"})");
  auto calls = fake.Calls("create");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/open-apis/im/v1/messages?receive_id_type=open_id");
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer t-1");
  EXPECT_EQ(calls[0].body,
            R"({"receive_id":"ou_1","msg_type":"text","content":"{\"text\":\"hi \u003cb\u003e\"}","uuid":"k1"})");

  // Without a key the message carries no uuid (the setup probes send none).
  ASSERT_TRUE(c->CreateMessage(base::Context::Background(), text("")));
  EXPECT_EQ(fake.Calls("create")[1].body.find("uuid"), std::string::npos);
}

TEST_F(ClientTest, AnswersCarryStatusCodeAndHeaders) {
  auto c = client();
  // HTTP 429 is still an answer: the call succeeds as a result, and the caller finds the refusal
  // in status, code and headers. The header is looked up below in another letter case than it was
  // sent in.
  fake.Script("create", Reply::Code(429, 99991400, "too fast", {{"x-ogw-ratelimit-reset", "3"}}));
  auto a = c->CreateMessage(base::Context::Background(), text());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(a->code, 99991400);
  EXPECT_EQ(HeaderValue(a->headers, "X-Ogw-Ratelimit-Reset"), "3");

  // A 2xx body that is not JSON says nothing of what Feishu did.
  fake.Script("create", Reply::Body(200, "<html>proxy</html>"));
  auto html = c->CreateMessage(base::Context::Background(), text());
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().Text(), "message create: answer is not JSON, HTTP 200");
  // An empty body under 200 fails just as the HTML page does, since neither parses to a JSON
  // object.
  fake.Script("update", Reply::Body(200, ""));
  EXPECT_FALSE(c->UpdateMessage(base::Context::Background(), "om_1", "{}"));

  // Outside 2xx the status is the answer, with code 0 and the headers.
  fake.Script("update", Reply::Body(404, "<html>not found</html>"));
  auto page = c->UpdateMessage(base::Context::Background(), "om_1", "{}");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 404);
  EXPECT_FALSE(page->json);
  EXPECT_EQ(page->code, 0);
  // This looks at the first answer again: the 429 had a JSON body, so json stays true although the
  // status is no success.
  EXPECT_TRUE(a->json);
}

TEST_F(ClientTest, UpdateAndUpload) {
  auto c = client();
  auto u = c->UpdateMessage(base::Context::Background(), "om_a/b", R"({"schema":"2.0"})");
  ASSERT_TRUE(u) << u.error().Text();
  auto calls = fake.Calls("update");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PATCH");
  // The slash in the id must be escaped as %2F, or it would split the id into two path segments.
  EXPECT_EQ(calls[0].target, "/open-apis/im/v1/messages/om_a%2Fb");
  EXPECT_EQ(calls[0].body, R"({"content":"{\"schema\":\"2.0\"}"})");

  // The length is given because the text holds a zero byte; without it the string would end after
  // the 3 bytes of Ogg. The line break and dashes resemble a multipart boundary, which the upload
  // must carry through unchanged.
  std::string bytes("Ogg\0\r\n--x", 9);
  auto f = c->UploadFile(base::Context::Background(), {"opus", "reply.opus", 1234, bytes});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_FALSE(f->fileKey.empty());
  auto form = fake.Calls("upload").at(0).Form();
  EXPECT_EQ(form["file_type"], "opus");
  EXPECT_EQ(form["file_name"], "reply.opus");
  EXPECT_EQ(form["duration"], "1234");
  EXPECT_EQ(form["file"], bytes);
  EXPECT_EQ(form["filename"], "reply.opus");

  // A success without a file key is passed on with an empty key, unlike a token answer without a
  // token, which is an error.
  fake.Script("upload", Reply::Body(200, R"({"code":0,"data":{}})"));
  f = c->UploadFile(base::Context::Background(), {"opus", "reply.opus", std::nullopt, bytes});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->fileKey, "");
  EXPECT_EQ(fake.Calls("upload").at(1).Form().count("duration"), 0u);
}

TEST_F(ClientTest, ConcurrentCallersShareOneTokenRequest) {
  auto c = client();
  // The delay holds the first token request open long enough for the other callers to arrive while
  // it is still running; a quick reply could let them find a cached token and prove nothing about
  // sharing.
  fake.SetDelay("token", std::chrono::milliseconds(200));
  base::TaskGroup g;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    g.Go([&] {
      if (auto a = c->CreateMessage(base::Context::Background(), text()); a && a->code == 0) ++ok;
    });
  g.Wait();
  EXPECT_EQ(ok.load(), 8);
  // Eight messages, one token request: callers that arrive during the fetch wait for its result
  // instead of starting their own.
  EXPECT_EQ(fake.Count("token"), 1u);
  for (const auto& call : fake.Calls("create")) EXPECT_EQ(call.Header("Authorization"), "Bearer t-1");
}

// Checks both sides of the moment of renewal with a fake clock. With expire 3600 the token is kept
// for 3420 seconds: the call at 3419 still uses it, and the call at 3421 fetches another.
TEST_F(ClientTest, TokenIsRenewedThreeMinutesBeforeItExpires) {
  // expire as Feishu gives it, and how long the token is then kept.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {3600, 3600 - 180},
      {300, 150},  // a life under twice the margin: half of it
      {0, 30},     // none at all: not every call asks again
      {-5, 30},
      {INT64_MAX, 24 * 3600 - 180},  // seconds that would overflow as nanoseconds
  };
  for (const auto& [expire, kept] : cases) {
    SCOPED_TRACE(expire);
    base::FakeClock clock;
    auto ctx = base::Context::Background(clock);
    auto c = client();
    fake.SetTokenExpire(expire);
    // The fake counts token requests over all cases, while each case has a new client, so the
    // checks compare with the count at the start of the case.
    const std::size_t before = fake.Count("token");
    ASSERT_TRUE(c->CreateMessage(ctx, text()));
    clock.Advance(std::chrono::seconds(kept - 1));
    ASSERT_TRUE(c->CreateMessage(ctx, text()));
    EXPECT_EQ(fake.Count("token"), before + 1);
    // Two seconds on from kept - 1 is kept + 1, just past the renewal.
    clock.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(c->CreateMessage(ctx, text()));
    EXPECT_EQ(fake.Count("token"), before + 2);
    auto creates = fake.Calls("create");
    // The last two messages must carry different tokens, which shows that the fetched token is
    // also the one used.
    EXPECT_NE(creates.back().Header("Authorization"), creates[creates.size() - 2].Header("Authorization"));
  }
}

TEST_F(ClientTest, InvalidTokenIsFetchedAgainOnce) {
  auto c = client();
  fake.Script("create", Reply::Code(200, 99991663, "invalid token"));
  auto a = c->CreateMessage(base::Context::Background(), text());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 0);
  // The first message fetches a token and is refused, then a second token is fetched and the
  // message is sent again with it. The caller sees only the final success.
  EXPECT_EQ(fake.Count("token"), 2u);
  EXPECT_EQ(fake.Count("create"), 2u);

  // Only once: a second refusal of the fresh token is the answer.
  fake.Script("update", Reply::Code(200, 99991671, "expired"));
  fake.Script("update", Reply::Code(200, 99991664, "invalid"));
  auto u = c->UpdateMessage(base::Context::Background(), "om_1", "{}");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->code, 99991664);
  EXPECT_EQ(fake.Count("token"), 3u);
  EXPECT_EQ(fake.Count("update"), 2u);
}

TEST_F(ClientTest, RefusedTokenIsTheAnswer) {
  auto c = client();
  fake.Script("token", Reply::Code(200, 10014, "app secret invalid"));
  auto a = c->CreateMessage(base::Context::Background(), text());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code, 10014);
  // Without a token the message itself is never sent; the code 10014 comes from the token
  // endpoint.
  EXPECT_EQ(fake.Count("create"), 0u);
  // A refusal is not cached.
  ASSERT_TRUE(c->CreateMessage(base::Context::Background(), text()));
  EXPECT_EQ(fake.Count("token"), 2u);

  // Its advice is the call's too; a page that is no JSON answers by its status.
  c = client();
  fake.Script("token", Reply::Code(429, 99991400, "too many", {{"x-ogw-ratelimit-reset", "30"}}));
  auto slow = c->UpdateMessage(base::Context::Background(), "om_1", "{}");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 429);
  EXPECT_EQ(slow->code, 99991400);
  EXPECT_EQ(HeaderValue(slow->headers, "x-ogw-ratelimit-reset"), "30");
  // The same client can be used again here, because the 429 left no token in its cache.
  fake.Script("token", Reply::Body(502, "<html>bad gateway</html>"));
  auto page = c->UpdateMessage(base::Context::Background(), "om_1", "{}");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 502);
  EXPECT_EQ(page->code, 0);
  EXPECT_FALSE(page->json);
}

TEST_F(ClientTest, ATokenAnswerWithoutATokenIsNoAnswer) {
  auto c = client();
  // Success in all but the token: nothing Feishu refused, and nothing to send with.
  for (const char* body : {R"({"code":0,"msg":"ok"})", R"({"code":0,"tenant_access_token":7,"expire":7200})"}) {
    SCOPED_TRACE(body);
    fake.Script("token", Reply::Body(200, body));
    auto a = c->CreateMessage(base::Context::Background(), text());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "message create: tenant token: the answer holds no token");
  }
  EXPECT_EQ(fake.Count("create"), 0u);
  // Nothing was kept: the next call asks again.
  ASSERT_TRUE(c->CreateMessage(base::Context::Background(), text()));
  // Two failed requests and one that brought a token make three. The token is still t-1, as the
  // scripted replies did not use up a number of the fake.
  EXPECT_EQ(fake.Count("token"), 3u);
  EXPECT_EQ(fake.Calls("create").at(0).Header("Authorization"), "Bearer t-1");

  // A status other than 200 with code 0 is the call's answer as Feishu gave it, no code of ours.
  c = client();
  fake.Script("token", Reply::Code(403, 0, "forbidden"));
  auto u = c->UpdateMessage(base::Context::Background(), "om_1", "{}");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 403);
  EXPECT_EQ(u->code, 0);
  EXPECT_TRUE(u->json);
}

TEST_F(ClientTest, NoAnswerIsAnErrorWithoutSecrets) {
  auto c = client();
  fake.Script("token", Reply::Drop());
  auto a = c->CreateMessage(base::Context::Background(), text());
  ASSERT_FALSE(a);
  // The secret is part of the token request's body, so an error built from that request must not
  // quote it.
  EXPECT_EQ(a.error().Text().find("s3cret"), std::string::npos);

  // Nothing listens: the connection is refused.
  auto dead = client("http://127.0.0.1:1");
  // TenantToken is called directly, so the error has only its own prefix and not that of a message
  // call in front.
  auto t = dead->TenantToken(base::Context::Background());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Text().starts_with("tenant token: dial tcp 127.0.0.1:1: ")) << t.error().Text();

  // The end of the caller's context stops a call that waits for its answer.
  fake.SetDelay("update", std::chrono::seconds(30));
  // The 100 milliseconds also cover the token request, since the dropped reply above left nothing
  // cached. The error's prefix shows that the time ran out in the update itself and not while
  // fetching the token.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto u = c->UpdateMessage(ctx, "om_1", "{}");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "message update: read response: context deadline exceeded");
}

}  // namespace
}  // namespace openplatform

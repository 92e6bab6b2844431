#include "app/pkg/client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "api/common/errors.h"
#include "api/data/plugin.h"
#include "api/data/speech.h"
#include "base/signal.h"
#include "testing/fakehost/fakehost.h"
#include "testing/support/tempdir.h"

using namespace std::chrono_literals;
using fakehost::Reply;

namespace client {
namespace {

class DoTest : public ::testing::Test {
 protected:
  fakehost::FakeHost host;
  base::Context ctx = base::Context::Background();
  Client c = Client::NewSocket(host.SocketPath(), "tok-1");

  fakehost::Request last() {
    auto all = host.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? fakehost::Request{} : all.back();
  }
};

TEST_F(DoTest, DecodesTheResultAndSendsTheContractHeaders) {
  host.SetSetting("app_id", "cli_1");
  api::PluginSelfResult res;
  auto err = c.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(res.self);
  EXPECT_EQ(res.self->account_id, "acct-1");
  EXPECT_EQ(res.self->GetSettings().at("app_id"), "cli_1");

  auto r = last();
  EXPECT_EQ(r.target, "/plugin/v1/self");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Host"), "velk");
  EXPECT_EQ(r.Header("Connection"), "close");  // one connection per request
  EXPECT_FALSE(r.HasHeader("Content-Type"));  // no record, no body
  EXPECT_TRUE(r.body.empty());
}

TEST_F(DoTest, WritesTheRecordAsTheBodyAndEncodesTheQuery) {
  api::ReportPluginStatusRequest req;
  req.text = "a<b";
  api::ReportPluginStatusResult res;
  host.OnPath("POST", "/t/v1/status", [](const fakehost::Request&) { return Reply::Json("{}"); });
  Query q{{"limit", {"200"}}, {"after", {"10"}}, {"q", {"a b&c", "é"}}};
  ASSERT_FALSE(c.Do(ctx, "POST", "/t/v1/status", q, &req, res));
  auto r = last();
  EXPECT_EQ(r.target, "/t/v1/status?after=10&limit=200&q=a+b%26c&q=%C3%A9");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"text":"a\u003cb"})");
}

TEST_F(DoTest, AnEmptyTokenSendsNoAuthorization) {
  for (auto client : {Client::NewSocket(host.SocketPath(), ""), Client::NewSocketWith(host.SocketPath(), nullptr)}) {
    api::PluginSelfResult res;
    ASSERT_FALSE(client.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res));
    EXPECT_FALSE(last().HasHeader("Authorization"));
  }
}

TEST_F(DoTest, TheTokenFunctionIsAskedForEveryRequest) {
  int calls = 0;
  auto counted = Client::NewSocketWith(host.SocketPath(), [&] { return "t" + std::to_string(++calls); });
  api::PluginSelfResult res;
  ASSERT_FALSE(counted.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res));
  ASSERT_FALSE(counted.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res));
  EXPECT_EQ(last().Header("Authorization"), "Bearer t2");
}

TEST(ClientNew, DropsTrailingSlashesOfTheBase) {
  EXPECT_EQ(Client::New("http://velk//").base(), "http://velk");
  EXPECT_EQ(Client::NewSocket("/x", "t").base(), "http://velk");
}

TEST_F(DoTest, ContractErrorsKeepWhatTheHostSaid) {
  struct Case {
    int status;
    std::string body;
    api::Code code;
    std::string text, field, requestID;
    base::Duration retry;
  };
  const Case cases[] = {
      {404,
       R"({"error":{"code":2,"message":"m"},"request_id":"r1"})",
       api::Code::NOT_FOUND,
       "NOT_FOUND: m",
       "",
       "r1",
       {}},
      {400,
       R"({"error":{"code":1,"message":"m","field":"text"}})",
       api::Code::INVALID_ARGUMENT,
       "INVALID_ARGUMENT (text): m",
       "text",
       "",
       {}},
      {429, R"({"error":{"code":11,"message":"slow","retry_after_ms":1500}})", api::Code::RESOURCE_EXHAUSTED,
       "RESOURCE_EXHAUSTED: slow", "", "", 1500ms},
      {429,
       R"({"error":{"code":11,"message":"slow","retry_after_ms":0}})",
       api::Code::RESOURCE_EXHAUSTED,
       "RESOURCE_EXHAUSTED: slow",
       "",
       "",
       {}},
      {429,
       R"({"error":{"code":11,"message":"slow","retry_after_ms":-5}})",
       api::Code::RESOURCE_EXHAUSTED,
       "RESOURCE_EXHAUSTED: slow",
       "",
       "",
       {}},
      {429,
       R"({"error":{"code":11,"message":"slow","retry_after_ms":9223372036854775807}})",
       api::Code::RESOURCE_EXHAUSTED,
       "RESOURCE_EXHAUSTED: slow",
       "",
       "",
       1h},
      {500, R"({"error":{}})", api::Code::UNSPECIFIED, "UNSPECIFIED: ", "", "", {}},
      {409, R"({"ERROR":{"Code":12,"MESSAGE":"odd"}})", static_cast<api::Code>(12), "<UNSET>: odd", "", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    host.On("plugin", "GetPluginSelf", Reply::Json(tc.body, tc.status));
    api::PluginSelfResult res;
    auto err = c.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res);
    // Found through wrapping the callers add.
    auto wrapped = base::Error::Wrap("reading", err);
    const Error* e = wrapped.Find<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(err.Text(), tc.text);
    EXPECT_EQ(e->Code, tc.code);
    EXPECT_EQ(e->Status, tc.status);
    EXPECT_EQ(e->Field, tc.field);
    EXPECT_EQ(e->RequestID, tc.requestID);
    EXPECT_EQ(e->RetryAfter, tc.retry);
    EXPECT_FALSE(err.Is(ErrDeviceUnavailable()));
  }
}

TEST_F(DoTest, ContractErrorsCarryDetailsAndReason) {
  host.On(
      "plugin", "GetPluginSelf",
      Reply::Json(
          R"({"error":{"code":8,"message":"m","details":{"k":"v"},"reason":{"key":"closed","args":{"a":"1"}}}})", 409));
  api::PluginSelfResult res;
  auto err = c.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res);
  const Error* e = err.Find<Error>();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Details);
  EXPECT_EQ(e->Details->at("k"), "v");
  ASSERT_TRUE(e->Reason);
  EXPECT_EQ(e->Reason->key, "closed");
  EXPECT_EQ(e->Reason->GetArgs().at("a"), "1");
}

TEST_F(DoTest, AnAnswerThatIsNoContractErrorIsDeviceUnavailable) {
  const Reply replies[] = {
      Reply::Raw(502, "text/html", "<html><body>Bad Gateway</body></html>"),
      Reply::Raw(500, "", ""),
      Reply::Json(R"({"error":null})", 500),
      Reply::Json(R"({"message":"no error member"})", 503),
      Reply::Json(R"([1,2])", 500),
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.body);
    host.On("plugin", "GetPluginSelf", r);
    api::PluginSelfResult res;
    auto err = c.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res);
    EXPECT_EQ(err.Text(),
              "client: device unavailable: status " + std::to_string(r.status) + " without a contract error body");
    EXPECT_TRUE(err.Is(ErrDeviceUnavailable()));
    EXPECT_EQ(err.Find<Error>(), nullptr);
  }
}

TEST_F(DoTest, AConnectionClosedWithoutAnAnswerIsATransportError) {
  host.On("plugin", "GetPluginSelf", Reply::Drop());
  api::PluginSelfResult res;
  auto err = c.Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res);
  EXPECT_TRUE(err.Text().starts_with("client: device unavailable: ")) << err.Text();
  EXPECT_TRUE(err.Is(ErrDeviceUnavailable()));
}

TEST_F(DoTest, ASuccessIsNeverReadAsAContractError) {
  host.OnPath("POST", "/t/v1/status",
              [](const fakehost::Request&) { return Reply::Json(R"({"error":{"code":2,"message":"m"}})"); });
  api::ReportPluginStatusResult res;
  EXPECT_FALSE(c.Do(ctx, "POST", "/t/v1/status", {}, nullptr, res));
}

TEST_F(DoTest, ReadsAtMostEightMebibytes) {
  // A JSON object padded to exactly the limit decodes; one byte more cuts its closing brace off.
  auto padded = [](std::size_t total) { return "{" + std::string(total - 2, ' ') + "}"; };
  api::ReportPluginStatusResult res;
  host.OnPath("GET", "/t/v1/big", [&](const fakehost::Request&) { return Reply::Json(padded(kMaxAnswer)); });
  EXPECT_FALSE(c.Do(ctx, "GET", "/t/v1/big", {}, nullptr, res));

  host.OnPath("GET", "/t/v1/bigger", [&](const fakehost::Request&) { return Reply::Json(padded(kMaxAnswer + 1)); });
  EXPECT_EQ(c.Do(ctx, "GET", "/t/v1/bigger", {}, nullptr, res).Text(),
            "client: device unavailable: malformed success response: body is not a JSON object");

  // A contract error that long is no contract error any more.
  std::string longError = R"({"error":{"code":2,"message":"m"})" + std::string(kMaxAnswer, ' ') + "}";
  host.OnPath("GET", "/t/v1/long-error", [&](const fakehost::Request&) { return Reply::Json(longError, 404); });
  EXPECT_EQ(c.Do(ctx, "GET", "/t/v1/long-error", {}, nullptr, res).Text(),
            "client: device unavailable: status 404 without a contract error body");
}

TEST_F(DoTest, HoldSeesTheRequestAndItsRefusalStopsIt) {
  std::string seen;
  auto sentinel = base::Error::New("held back");
  auto held =
      c.WithHold([&](const base::Context&, std::string_view method, std::string_view target, std::string_view body) {
        seen = std::string(method) + " " + std::string(target) + " " + std::string(body);
        return sentinel;
      });
  api::ReportPluginStatusRequest req;
  req.text = "x";
  api::ReportPluginStatusResult res;
  auto err = held.Do(ctx, "POST", "/plugin/v1/self/status", {{"a", {"1"}}}, &req, res);
  EXPECT_TRUE(err.Is(sentinel));
  EXPECT_EQ(err.Text(), "held back");
  EXPECT_EQ(seen, R"(POST /plugin/v1/self/status?a=1 {"text":"x"})");
  EXPECT_TRUE(host.Requests().empty());
}

TEST_F(DoTest, RequestsThatCannotBeBuiltOrEncodedAreNotSent) {
  api::ReportPluginStatusResult res;
  auto err = c.Do(ctx, "GE T", "/plugin/v1/self", {}, nullptr, res);
  EXPECT_TRUE(err.Text().starts_with("client: build request: ")) << err.Text();

  // An address may carry credentials: its errors never quote it.
  for (const char* base : {"http://user:secret@ho st", "velk://user:secret@host", "http://user:secret@host:0"}) {
    err = Client::New(base, NewUnixHttp(host.SocketPath())).Do(ctx, "GET", "/plugin/v1/self", {}, nullptr, res);
    EXPECT_TRUE(err.Text().starts_with("client: build request: ")) << err.Text();
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }

  api::TranscribeResult nan;  // float64 that JSON cannot carry
  nan.seconds = std::nan("");
  err = c.Do(ctx, "POST", "/plugin/v1/self/status", {}, &nan, res);
  EXPECT_TRUE(err.Text().starts_with("client: encode request: ")) << err.Text();
  EXPECT_TRUE(host.Requests().empty());
}

TEST(DoTransport, NothingListeningIsDeviceUnavailableWithTheDialFailureAsText) {
  auto dir = testsupport::TempDir::ForSockets("client-test");
  auto c = Client::NewSocket(dir.File("none.sock"), "secret-token");
  api::PluginSelfResult res;
  auto err = c.Do(base::Context::Background(), "GET", "/plugin/v1/self", {}, nullptr, res);
  EXPECT_TRUE(err.Text().starts_with("client: device unavailable: dial unix ")) << err.Text();
  EXPECT_TRUE(err.Is(ErrDeviceUnavailable()));
  EXPECT_EQ(err.Find<Error>(), nullptr);
  EXPECT_EQ(err.Text().find("secret-token"), std::string::npos);
}

// A TCP listener on 127.0.0.1 whose accept queue is full: a further connect hangs.
class fullListener {
 public:
  fullListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 0);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~fullListener() {
    close(filler_);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, filler_ = -1, port_ = 0;
};

// The real transport, telling when the head of an answer arrived.
class headSeen final : public Http {
 public:
  explicit headSeen(std::shared_ptr<const Http> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<net::Streamed>> Send(const base::Context& ctx, const net::Url& to,
                                                   const net::Request& req) const override {
    auto r = inner_->Send(ctx, to, req);
    seen.Send();
    return r;
  }
  mutable base::Signal seen;

 private:
  std::shared_ptr<const Http> inner_;
};

// Each way a call can get stuck, ended by cancellation and by the deadline.
TEST(DoTransport, TheContextsEndStopsEveryStepAsATransportError) {
  struct Step {
    const char* name;
    std::function<void(fakehost::FakeHost&)> script;              // before the call
    std::function<void(fakehost::FakeHost&, headSeen&)> reached;  // blocks until the call is stuck there
    bool tcp = false;
    bool bigBody = false;
    const char* exact = nullptr;  // the whole text after "client: device unavailable: ", else a suffix
  };
  const Step steps[] = {
      // Nothing tells when a connect has begun to hang; a moment's wait lets it begin.
      {"connect", nullptr, [](fakehost::FakeHost&, headSeen&) { std::this_thread::sleep_for(50ms); }, true},
      {"send", [](fakehost::FakeHost& h) { h.HoldConnections(true); },
       [](fakehost::FakeHost& h, headSeen&) { h.WaitHeld(1); }, false, true},
      {"answer", [](fakehost::FakeHost& h) { h.On("plugin", "ReportPluginStatus", Reply::Stall()); },
       [](fakehost::FakeHost& h, headSeen&) { h.WaitHeld(1); }},
      {"body",
       [](fakehost::FakeHost& h) { h.On("plugin", "ReportPluginStatus", Reply::Stream(200, "application/json")); },
       [](fakehost::FakeHost&, headSeen& t) { t.seen.Wait(base::Context::Background()); }, false, false,
       "read response: "},
  };
  for (const auto& step : steps) {
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(std::string(step.name) + (deadline ? " deadline" : " cancel"));
      fakehost::FakeHost host;
      fullListener full;
      if (step.script) step.script(host);
      auto transport = std::make_shared<headSeen>(step.tcp ? NewTcpHttp() : NewUnixHttp(host.SocketPath()));
      auto c = Client::New(step.tcp ? "http://127.0.0.1:" + std::to_string(full.port()) : "http://velk", transport);
      base::FakeClock clock;
      auto [ctx, cancel] = deadline ? base::WithTimeout(base::Context::Background(clock), 1s)
                                    : base::WithCancel(base::Context::Background(clock));
      api::ReportPluginStatusRequest req;
      req.text = step.bigBody ? std::string(32 << 20, 'x') : "x";
      base::Error err;
      std::thread call([&, ctx = ctx] {
        api::ReportPluginStatusResult res;
        err = c.Do(ctx, "POST", "/plugin/v1/self/status", {}, &req, res);
      });
      step.reached(host, *transport);
      if (deadline)
        clock.Advance(1s);
      else
        cancel();
      call.join();
      std::string why = deadline ? "context deadline exceeded" : "context canceled";
      if (step.exact) {
        EXPECT_EQ(err.Text(), "client: device unavailable: " + std::string(step.exact) + why);
      } else {
        EXPECT_TRUE(err.Text().starts_with("client: device unavailable: ")) << err.Text();
        EXPECT_TRUE(err.Text().ends_with(": " + why)) << err.Text();
      }
      EXPECT_TRUE(err.Is(ErrDeviceUnavailable()));
      EXPECT_FALSE(err.Is(base::Canceled()));
      EXPECT_FALSE(err.Is(base::DeadlineExceeded()));
      host.ReleaseStalls();
    }
  }
}

}  // namespace
}  // namespace client

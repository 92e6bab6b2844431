/*
 * Runs HttpClient against local servers and a local proxy, checking both what arrives on the wire
 * and the Response or error text the caller gets. Server callbacks hand what they saw to the test
 * body through a mutex-guarded copy, an atomic count or a Signal. Error texts are compared because
 * their opening words tell which step failed: choosing the proxy, checking the request or reading
 * the response.
 */
#include "app/pkg/net/http.h"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <thread>

#include "app/pkg/net/internal/conn.h"
#include "base/signal.h"
#include "base/strings.h"
#include "testing/support/raw.h"

namespace net {
namespace {

using namespace std::chrono_literals;
namespace test = testsupport;
using test::http::request;
using test::http::string_body;
using Server = test::RawServer;

// The 10s time-out set here is the one the fake clock is advanced by in the time-out test, so the
// two must change together.
HttpClient client(const std::string& base, std::size_t maxBody = 8 << 20, Env env = NoEnv) {
  auto c = HttpClient::New(base, HttpOptions{10s, maxBody, std::move(env)});
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

TEST(HttpClient, SendsOneRequestOnItsOwnConnectionAndReadsTheWholeAnswer) {
  // Declared before the server, so that they are destroyed after it: its callback holds references
  // to both.
  std::mutex m;
  request<string_body> seen;
  Server s([&](test::tcp::socket& sock) {
    test::Answer(sock, 201, "answer", [&](const request<string_body>& req) {
      std::lock_guard l(m);
      seen = req;
    });
  });
  // The base ends in a slash and the target begins with one; they must join as /pre/x?a=1, without
  // a double slash.
  auto c = client(s.Address("http") + "/pre/");
  auto r = c.Do(base::Context::Background(), {"POST", "/x?a=1", {{"X-K", "v"}}, "body"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "answer");
  EXPECT_EQ(HeaderValue(r->headers, "content-type"), "application/json");
  std::lock_guard l(m);
  EXPECT_EQ(seen.target(), "/pre/x?a=1");
  EXPECT_EQ(seen[test::http::field::host], "127.0.0.1:" + std::to_string(s.Port()));
  EXPECT_EQ(seen[test::http::field::connection], "close");
  EXPECT_EQ(seen["X-K"], "v");
  EXPECT_EQ(seen.body(), "body");
}

TEST(HttpClient, ABodyOverTheLimitIsAnError) {
  std::string body(100, 'x');
  Server s([&](test::tcp::socket& sock) { test::Answer(sock, 200, body); });
  // The limit is inclusive: 100 bytes pass under a limit of 100 and fail under 99.
  EXPECT_TRUE(client(s.Address("http"), 100).Do(base::Context::Background(), {"GET", "/", {}, ""}));
  auto r = client(s.Address("http"), 99).Do(base::Context::Background(), {"GET", "/", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read response: body limit exceeded");
}

TEST(HttpClient, PlainRequestsGoThroughTheProxyWithItsDecodedCredentials) {
  test::Proxy proxy;
  // The escapes keep the separators unambiguous: u%3Ame is the user u:me and p%40ss the password
  // p@ss. Decoding must come after the split, and the header then encodes u:me:p@ss.
  std::string address = proxy.Address("u%3Ame:p%40ss");
  auto c = client("http://open.feishu.invalid/pre", 8 << 20,  // never resolved: the proxy is asked
                  [address](const char* name) { return std::string(name) == "http_proxy" ? address : ""; });
  auto r = c.Do(base::Context::Background(), {"GET", "/x?q=1", {}, ""});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, R"({"via":"proxy"})");
  auto seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy gets the absolute URL as target, as it has to learn the host from it; the prefix is
  // already joined in.
  EXPECT_EQ(seen[0].target(), "http://open.feishu.invalid/pre/x?q=1");
  EXPECT_EQ(seen[0][test::http::field::host], "open.feishu.invalid");
  EXPECT_EQ(seen[0][test::http::field::proxy_authorization], "Basic " + base::Base64("u:me:p@ss"));

  // A proxy the client cannot speak to is never gone around.
  auto refused = HttpClient::New("https://open.feishu.cn", HttpOptions{10s, 8 << 20, [](const char* name) {
                                   return std::string(name) == "HTTPS_PROXY" ? "socks5://127.0.0.1:1080" : "";
                                 }});
  // The refusal comes from New itself, before any request is made.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), R"(proxy in HTTPS_PROXY: unsupported scheme "socks5")");
}

// Each way an exchange can get stuck, ended by cancellation and by the time-out.
TEST(HttpClient, TheEndOfTheContextOrTheTimeOutEndsTheExchangeAtOnce) {
  base::Signal reached;
  Server::Serve stallAnswer = [&](test::tcp::socket& s) {
    test::http::request_parser<string_body> p;
    test::beast::flat_buffer buf;
    ErrorCode ec;
    // Only the head is read and nothing is written back, so the client is left waiting for a
    // status line.
    test::http::read_header(s, buf, p, ec);
    reached.Send();
    test::WaitForEnd(s);
  };
  Server::Serve stallBody = [&](test::tcp::socket& s) {
    test::http::request_parser<string_body> p;
    test::beast::flat_buffer buf;
    ErrorCode ec;
    test::http::read_header(s, buf, p, ec);
    // The head promises 10 bytes and 4 follow, so the client has a valid head but waits for 6
    // more.
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf")), ec);
    reached.Send();
    test::WaitForEnd(s);
  };
  for (const Server::Serve* serve : {&stallAnswer, &stallBody}) {
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(deadline ? "deadline" : "cancel");
      Server s(*serve);
      base::FakeClock clock;
      auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
      base::Result<Response> r = base::Fail(base::Error());
      // ctx is copied into the thread, while r is written through a reference and may be read only
      // after join.
      std::thread call([&, ctx = ctx] { r = client(s.Address("http")).Do(ctx, {"GET", "/", {}, ""}); });
      // Ending the context only after the server has the request makes the failure fall in the
      // reading step, as the expected texts require.
      ASSERT_TRUE(reached.Wait(base::Context::Background()));
      // The context runs on the fake clock, so moving it by the full time-out ends the call
      // without a real wait.
      if (deadline)
        clock.Advance(10s);
      else
        cancel();
      call.join();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(),
                deadline ? "read response: context deadline exceeded" : "read response: context canceled");
    }
  }
}

TEST(HttpClient, ErrorsCarryNeitherQueryNorHeaderNorBody) {
  std::atomic<int> requests{0};
  Server s([&](test::tcp::socket& sock) {
    if (test::ReadRequest(sock)) ++requests;
    ErrorCode ec;
    // Shutting down after the request was read makes the client fail while reading the response.
    sock.shutdown(test::tcp::socket::shutdown_both, ec);  // no answer
  });
  auto c = client(s.Address("http"));
  auto r = c.Do(base::Context::Background(), {"POST", "/x?ticket=s3cret-q", {{"Authorization", "s3cret-h"}}, "s3cret-b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("read response: ")) << r.error().Text();
  // The query, header and body values share one prefix, so a single search covers all three.
  EXPECT_EQ(r.error().Text().find("s3cret"), std::string::npos) << r.error().Text();
  EXPECT_EQ(requests.load(), 1);

  // What would break the request's head is refused before anything is sent.
  for (const Request& bad : {Request{"POST", "/x", {{"X-K", "v\r\nX-Injected: 1"}}, ""},
                             Request{"POST", "/x", {{"Bad Name", "v"}}, ""}, Request{"GE T", "/x", {}, ""},
                             Request{"GET", "/x y", {}, ""}}) {
    auto refused = c.Do(base::Context::Background(), bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Text().starts_with("invalid request: ")) << refused.error().Text();
  }
  // Still 1, from the first call: none of the four malformed requests reached the server.
  EXPECT_EQ(requests.load(), 1);
}

}  // namespace
}  // namespace net

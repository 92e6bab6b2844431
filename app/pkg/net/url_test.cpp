#include "app/pkg/net/url.h"

#include <gtest/gtest.h>

#include <map>

namespace net {
namespace {

TEST(Url, Parse) {
  auto u = ParseUrl("wss://msg.example.com/ws/v2?device_id=7&service_id=33");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "msg.example.com");
  EXPECT_EQ(u->port, "443");
  EXPECT_EQ(u->Host(), "msg.example.com");
  EXPECT_EQ(u->target, "/ws/v2?device_id=7&service_id=33");
  EXPECT_EQ(Query(u->target, "service_id"), "33");
  EXPECT_EQ(Query(u->target, "missing"), "");

  u = ParseUrl("http://user:pw@127.0.0.1:8080?x=a%20b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->HostPort(), "127.0.0.1:8080");
  EXPECT_EQ(u->Host(), "127.0.0.1:8080");
  EXPECT_EQ(u->target, "/?x=a%20b");
  EXPECT_EQ(Query(u->target, "x"), "a b");

  u = ParseUrl("http://[::1]:9/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->HostPort(), "[::1]:9");
  EXPECT_EQ(u->Host(), "[::1]:9");

  u = ParseUrl("HTTPS://Open.Feishu.cn:443/a#part");  // a fragment never goes on the wire
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->Host(), "Open.Feishu.cn");
  EXPECT_EQ(u->target, "/a");
}

TEST(Url, QueryValuesAreFormDecodedInOrder) {
  using V = std::vector<std::string>;
  std::string_view t = "/p?a=1&b&a=x+y%26&&c%3D=2&a=";
  EXPECT_EQ(QueryValues(t, "a"), (V{"1", "x y&", ""}));
  EXPECT_EQ(QueryValues(t, "b"), V{""}) << "a key without a value";
  EXPECT_EQ(QueryValues(t, "c="), V{"2"}) << "the key is decoded too";
  EXPECT_EQ(Query(t, "a"), "1");
  EXPECT_TRUE(QueryValues("/p", "a").empty());
  EXPECT_TRUE(QueryValues("/p?", "").empty());
}

TEST(Url, MalformedAddressesAreRefused) {
  for (const char* s : {
           "open.feishu.cn",
           "ftp://open.feishu.cn",
           "http://host:8o/",
           "http://host:99999/",
           "http://host:0/",
           "http://:80/",
           "http:///path",
           "https://a.b:1]:80",  // not a host "a.b:1]"
           "http://a[b]/",
           "http://a:b:c/",  // an IPv6 address needs its brackets
           "http://[::1/",
           "http://[::1]x/",
           "http://[not-v6]/",
           "http://h/a b",
           "http://h/\r\nX-Injected: 1",
       }) {
    EXPECT_FALSE(ParseUrl(s)) << s;
  }
  // The address, which may carry credentials, stays out of the error.
  auto bad = ParseUrl("http://user:s3cret@host:8o/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad port");
}

TEST(Url, UserAndPasswordArePercentDecoded) {
  auto u = ParseUrl("http://us%40er:p%40ss%3Aw%25@proxy:3128");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->host, "proxy");
  EXPECT_EQ(u->User(), "us@er");
  EXPECT_EQ(u->Password(), "p@ss:w%");
  u = ParseUrl("http://p@ss@proxy:3128");  // the last "@" ends the user information
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "proxy");
  EXPECT_EQ(u->User(), "p@ss");
  EXPECT_EQ(u->Password(), "");
}

TEST(Url, Loopback) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopback(h)) << h;
  for (const char* h : {"127.evil.example", "127.0.0.1.example", "x.localhost", "localhost.example", "128.0.0.1",
                        "::2", "0.0.0.0", ""})
    EXPECT_FALSE(IsLoopback(h)) << h;
}

TEST(Url, ProxyFromEnvironment) {
  struct Case {
    const char* target;
    std::map<std::string, std::string> env;
    const char* proxy;  // host:port of the proxy chosen, "" for none
    const char* error = "";
  } cases[] = {
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}}, "p:3128"},
      {"https://open.feishu.cn", {{"https_proxy", "p2:8080"}}, "p2:8080"},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}}, "up:1"},
      {"https://open.feishu.cn", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://open.feishu.cn", {{"HTTP_PROXY", "http://p:3128"}}, "p:3128"},
      {"ws://msg.feishu.cn", {{"HTTP_PROXY", "http://p:3128"}}, "p:3128"},
      {"wss://msg.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}}, "p:3128"},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "example.com, feishu.cn"}}, ""},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", ".feishu.cn"}}, ""},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "en.feishu.cn"}}, "p:3128"},
      {"https://notfeishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "feishu.cn"}}, "p:3128"},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "*"}}, ""},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "feishu.cn:443"}}, ""},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "feishu.cn:8443"}}, "p:3128"},
      {"https://[2001:db8::1]", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "[2001:db8::1]:443"}}, ""},
      {"https://[2001:db8::1]", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "2001:db8::1"}}, ""},
      // Entries with nothing left once the port or brackets are gone name no host at all.
      {"https://open.feishu.cn.", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", ":443"}}, "p:3128"},
      {"https://open.feishu.cn.", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "[]"}}, "p:3128"},
      {"https://open.feishu.cn.", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", " , .,[]:443"}}, "p:3128"},
      // Only real loopback addresses go around the proxy.
      {"http://127.0.0.1:9000", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://127.8.0.1:9000", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://localhost:9000", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://[::1]:9000", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"https://127.evil.example", {{"HTTPS_PROXY", "http://p:3128"}}, "p:3128"},
      {"https://x.localhost", {{"HTTPS_PROXY", "http://p:3128"}}, "p:3128"},
      // A proxy that cannot be used is an error, never a reason to go around it.
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "socks5://p:1080"}}, "", R"(proxy in HTTPS_PROXY: unsupported scheme "socks5")"},
      {"wss://msg.feishu.cn", {{"https_proxy", "HTTPS://p:443"}}, "", R"(proxy in https_proxy: unsupported scheme "https")"},
      {"http://open.feishu.cn", {{"HTTP_PROXY", "http://u:s3cret@p:80x"}}, "", "proxy in HTTP_PROXY: bad port"},
      {"http://127.0.0.1", {{"HTTP_PROXY", "socks5://p:1080"}}, ""},  // never asked for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = ParseUrl(c.target);
    ASSERT_TRUE(t) << t.error().Text();
    auto p = ProxyFor(*t, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    if (*c.error) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p ? (*p)->HostPort() : "", c.proxy);
  }
}

}  // namespace
}  // namespace net

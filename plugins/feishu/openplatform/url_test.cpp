/*
 * Checks address parsing, the encodings and the choice of proxy by comparing results with fixed
 * expectations. Nothing here touches the network or the real environment: the proxy cases pass
 * their own variables through the lookup function that ProxyFor takes.
 */
#include "plugins/feishu/openplatform/url.h"

#include <gtest/gtest.h>

#include <map>

namespace openplatform {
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

  // Covers userinfo, a port that is not the default, and a query right after the authority, which
  // must gain a leading slash. Host keeps the port here because 8080 is not the default for http.
  u = ParseUrl("http://user:pw@127.0.0.1:8080?x=a%20b");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->HostPort(), "127.0.0.1:8080");
  EXPECT_EQ(u->Host(), "127.0.0.1:8080");
  EXPECT_EQ(u->target, "/?x=a%20b");
  EXPECT_EQ(Query(u->target, "x"), "a b");

  // The host is stored without brackets, and HostPort has to restore them.
  u = ParseUrl("http://[::1]:9/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->HostPort(), "[::1]:9");

  // Three refusals: no scheme, a scheme outside the four supported, and a port with the letter o
  // in it.
  EXPECT_FALSE(ParseUrl("open.feishu.cn"));
  EXPECT_FALSE(ParseUrl("ftp://open.feishu.cn"));
  EXPECT_FALSE(ParseUrl("http://host:8o/"));
}

TEST(Url, Encodings) {
  // The accented letter is two bytes in UTF-8, C3 A9, and each is escaped by itself.
  EXPECT_EQ(EscapePathSegment("om_a/b c?é"), "om_a%2Fb%20c%3F%C3%A9");
  EXPECT_EQ(EscapePathSegment("a-_.~$&+:=@z"), "a-_.~$&+:=@z");
  EXPECT_EQ(Base64(""), "");
  // One, two and three input bytes cover two, one and no padding characters.
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("{}"), "e30=");
}

// Besides the plain choices, the table pins precedence (upper case over lower), NO_PROXY matching
// at label borders, and loopback targets that bypass a configured proxy.
TEST(Url, ProxyFromEnvironment) {
  struct Case {
    const char* target;
    std::map<std::string, std::string> env;
    const char* proxy;  // host:port of the proxy chosen, "" for none
  } cases[] = {
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}}, "p:3128"},
      {"https://open.feishu.cn", {{"https_proxy", "p2:8080"}}, "p2:8080"},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}}, "up:1"},
      {"https://open.feishu.cn", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://open.feishu.cn", {{"HTTP_PROXY", "http://p:3128"}}, "p:3128"},
      {"wss://msg.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}}, "p:3128"},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "example.com, feishu.cn"}}, ""},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"no_proxy", ".feishu.cn"}}, ""},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "en.feishu.cn"}}, "p:3128"},
      {"https://notfeishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "feishu.cn"}}, "p:3128"},
      {"https://open.feishu.cn", {{"HTTPS_PROXY", "http://p:3128"}, {"NO_PROXY", "*"}}, ""},
      {"http://127.0.0.1:9000", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://localhost:9000", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://[::1]:9000", {{"HTTP_PROXY", "http://p:3128"}}, ""},
  };
  for (const auto& c : cases) {
    auto t = ParseUrl(c.target);
    ASSERT_TRUE(t) << c.target;
    // A name missing from the map reads as an empty string, the same answer OsEnv gives for an
    // unset variable.
    auto p = ProxyFor(*t, [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    });
    EXPECT_EQ(p ? p->HostPort() : "", c.proxy) << c.target;
  }
}

}  // namespace
}  // namespace openplatform

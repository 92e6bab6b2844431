#include "app/pkg/net/dial.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include "app/pkg/net/internal/conn.h"
#include "testing/support/raw.h"

namespace net {
namespace {

// Small writes back to back (a frame's acknowledgement after the frame before) must not wait for
// the peer's delayed acknowledgement, some 40 ms, as Nagle's rule would have them.
TEST(Dial, TcpConnectionsSendSmallWritesAtOnce) {
  testsupport::RawServer s([](testsupport::tcp::socket&) {});
  auto u = ParseUrl(s.Address("http"));
  ASSERT_TRUE(u);
  auto c = Dial(base::Context::Background(), *u, std::nullopt);
  ASSERT_TRUE(c) << c.error().Text();
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(StreamOf(**c).socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
}

}  // namespace
}  // namespace net

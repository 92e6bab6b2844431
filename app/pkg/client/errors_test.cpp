/*
 * Checks both ways transportError can go: an ordinary cause is flattened to text, while a contract
 * error found inside it comes out unchanged.
 */
#include "app/pkg/client/errors.h"

#include <gtest/gtest.h>

#include "api/common/errors.h"
#include "app/pkg/client/client.h"
#include "base/context.h"

namespace client {
namespace {

TEST(TransportError, KeepsTheCauseAsTextOnly) {
  // The braces in the path would break the message if the text were ever used as a format.
  auto cause = base::Error::Wrapf(base::Error::New("dial unix /tmp/{a}.sock: context canceled"), "{}", "dial unix /tmp/{a}.sock: context canceled");
  auto err = transportError(cause);
  EXPECT_EQ(err.Text(), "client: device unavailable: dial unix /tmp/{a}.sock: context canceled");
  EXPECT_TRUE(err.Is(ErrDeviceUnavailable()));
  EXPECT_FALSE(err.Is(cause));
}

TEST(TransportError, GivesAContractErrorInsideTheCauseItself) {
  Error e;
  e.Code = api::Code::UNAVAILABLE;
  e.Message = "later";
  e.Status = 503;
  // The "proxy" wrapper must be gone from the result.
  auto err = transportError(base::Error::Wrap("proxy", e.Err()));
  EXPECT_EQ(err.Text(), "UNAVAILABLE: later");
  ASSERT_NE(err.Find<Error>(), nullptr);
  EXPECT_EQ(err.Find<Error>()->Status, 503);
  EXPECT_FALSE(err.Is(ErrDeviceUnavailable()));
}

}  // namespace
}  // namespace client

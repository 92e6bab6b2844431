#pragma once
// What the record tests share.
#include <gtest/gtest.h>

#include <string>

#include "server/api/model/api/record.h"

namespace rectest {

// enc is the record's JSON, or "" with a test failure when it cannot be written.
inline std::string enc(const rec::Record& r) {
  auto s = rec::Encode(r);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : "";
}

}  // namespace rectest

/*
 * Pins DeriveKey to fixed values, since any change to its hashing would change existing keys.
 */
#include "base/key.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DeriveKey, PinnedKeysKeepTheirPartsApart) {
  // SHA-256 over "audio\0om_1\0" "0\0", first 16 bytes.
  EXPECT_EQ(DeriveKey({"audio", "om_1", "0"}), "7cfa3216d4afc61acf3123561aa9a0e5");
  EXPECT_EQ(DeriveKey({"abc"}), "dc1114cd074914bd872cc1f9a23ec910");
  EXPECT_EQ(DeriveKey({"a", "bc"}), "aa795aa4bbb6117911ef062e271bcb05");
  // Without texts not even a zero byte is hashed, so this is the digest of empty input.
  EXPECT_EQ(DeriveKey({}), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_NE(DeriveKey({"ab", "c"}), DeriveKey({"a", "bc"})) << "each text ends with its own zero byte";
  EXPECT_NE(DeriveKey({"a", ""}), DeriveKey({"a"}));
}

}  // namespace
}  // namespace base

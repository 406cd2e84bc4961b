/*
 * Checks the Base64 and form encoders against fixed vectors, covering padding, both alphabets and
 * rejected input.
 */
#include "auth/encoding.h"

#include <gtest/gtest.h>

namespace relay::auth {
namespace {

TEST(Base64, EncodesBothAlphabetsAndDecodesUrlSafeText) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  // FB FF splits into the six-bit values 62, 63 and 60. The alphabets differ only at 62 and 63, so
  // two bytes test both differences.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlEncode("fo"), "Zm8");

  EXPECT_EQ(Base64UrlDecode("-_8").value(), "\xfb\xff");
  EXPECT_EQ(Base64UrlDecode("Zm8=").value(), "fo");
  EXPECT_EQ(Base64UrlDecode("Zm9v").value(), "foo");
  EXPECT_FALSE(Base64UrlDecode("Zm9v+").has_value());
  // A lone character carries six bits, too few for a byte.
  EXPECT_FALSE(Base64UrlDecode("Z").has_value());
  EXPECT_FALSE(Base64UrlDecode("Zm 9").has_value());
}

TEST(FormEncode, EscapesEverythingButUnreservedBytes) {
  // A space becomes "+", so a literal "+" has to go out as %2B.
  EXPECT_EQ(
      FormEncode(
          {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"a b", "x+y/z=&~._-"}}),
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&a+b=x%2By%2Fz%3D%26~._-");
  EXPECT_EQ(FormEscape("\xc3\xa9\n"), "%C3%A9%0A");
}

}  // namespace
}  // namespace relay::auth

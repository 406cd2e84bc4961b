/*
 * Checks that quoting gives a C-style literal in which valid UTF-8 stays readable and stray bytes
 * become hex escapes.
 */
#include "https/quote.h"

#include <gtest/gtest.h>

namespace relay::https {
namespace {

TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  EXPECT_EQ(Quote("https://h/p?q=1"), R"("https://h/p?q=1")");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // The lead byte lacks its continuation.
  EXPECT_EQ(Quote("bad\xc3"), R"("bad\xc3")");
  EXPECT_EQ(Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");  // a surrogate is not text
}

}  // namespace
}  // namespace relay::https

/*
 * Checks that Quote puts text in double quotes and escapes quotes, backslashes, control bytes and
 * invalid UTF-8, while valid UTF-8 passes unchanged.
 */
#include <gtest/gtest.h>

#include "common/quote.h"

namespace relay {
namespace {

TEST(Quote, EscapesLikeADoubleQuotedLiteral) {
  EXPECT_EQ(Quote("https://h/p?q=1"), R"("https://h/p?q=1")");
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("bad\xc3"), R"("bad\xc3")");
  EXPECT_EQ(Quote("\xed\xa0\x80"), R"("\xed\xa0\x80")");  // a surrogate is not text
}

TEST(Quote, NamesValuesInErrors) {
  EXPECT_EQ(Quote("user"), "\"user\"");
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("\t\n\r\x01\x7f"), "\"\\t\\n\\r\\x01\\x7f\"");
  EXPECT_EQ(Quote("\xc3\xa9"), "\"\xc3\xa9\"");  // valid UTF-8 stays
  // Invalid bytes are escaped one by one, so the text still shows which bytes came in.
  EXPECT_EQ(Quote("\xff\xc3"), "\"\\xff\\xc3\"");
}

}  // namespace
}  // namespace relay

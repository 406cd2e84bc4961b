/*
 * Checks both directions of percent-coding for paths, where a plus sign stands for itself and not
 * for a space.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace relay::http {
namespace {

TEST(PathUnescape, DecodesAndRejectsMalformedEscapes) {
  EXPECT_EQ(PathUnescape("/a%20b%2Fc+d").value(), "/a b/c+d");
  // Decoding works on bytes, so the result need not be valid UTF-8.
  EXPECT_EQ(PathUnescape("%e9").value(), "\xe9");
  EXPECT_FALSE(PathUnescape("/a%2").has_value());
  EXPECT_FALSE(PathUnescape("/a%").has_value());
  EXPECT_FALSE(PathUnescape("/a%zz").has_value());
}

TEST(EscapePath, KeepsThePathCharacters) {
  EXPECT_EQ(EscapePath("/a b/$&+,:;=@-._~"), "/a%20b/$&+,:;=@-._~");
  EXPECT_EQ(EscapePath("/\xe9?#%"), "/%E9%3F%23%25");
}

}  // namespace
}  // namespace relay::http

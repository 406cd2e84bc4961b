#include "http/headers.h"

#include <gtest/gtest.h>

namespace relay::http {
namespace {

TEST(CanonicalHeaderName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"X-CSRF-Token", "X-Csrf-Token"},
      {"accept", "Accept"},             {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"bad name", "bad name"},         {"x-", "X-"},
      {"-x", "-X"},                     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.want) << c.in;
}

TEST(Headers, SetReplacesEveryLineAtThePlaceOfTheFirst) {
  Headers h;
  h.Add("vary", "a");
  h.Add("X-Other", "1");
  h.Add("Vary", "b");
  h.Set("VARY", "c");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->name, "Vary");
  EXPECT_EQ(h.Get("vary"), "c");
  EXPECT_EQ(h.Values("Vary").size(), 1u);
  h.Remove("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace relay::http

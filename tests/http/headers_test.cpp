/*
 * Drives the header list through its own calls, giving names in mixed case and reading them back
 * in one canonical form. Lines keep the order in which they were added, and lookups ignore case.
 * Whole lists are compared with ==, which takes in names, values and order, so one expectation
 * covers the entire result of an operation. No test shares state with another.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

namespace relay::http {
namespace {

// A letter at the start or after a hyphen becomes upper case and the others lower, so
// "X-CSRF-Token" gives "X-Csrf-Token". "bad name" holds a space, which no header name may, and
// comes back unchanged.
TEST(CanonicalHeaderName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-CSRF-Token", "X-Csrf-Token"},
      {"accept", "Accept"},
      {"WWW-AUTHENTICATE", "Www-Authenticate"},
      {"bad name", "bad name"},
      {"x-", "X-"},
      {"-x", "-X"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalHeaderName(c.in), c.want) << c.in;
}

TEST(Headers, SetReplacesEveryLineAtThePlaceOfTheFirst) {
  Headers h;
  h.Add("vary", "a");
  h.Add("X-Other", "1");
  h.Add("Vary", "b");
  h.Set("VARY", "c");
  // Three lines become two: "c" takes the place of the first Vary and the second Vary goes.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->name, "Vary");
  EXPECT_EQ(h.Get("vary"), "c");
  EXPECT_EQ(h.Values("Vary").size(), 1u);
  h.Remove("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  // Get gives empty text for a missing name, so it can't tell that apart from a line with an empty
  // value.
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(Headers, ListOfLinesIsAddedInOrderInCanonicalForm) {
  const Headers h = {{"content-type", "a"}, {"X-Id", "1"}, {"x-id", "2"}, {"bad name", "b"}};
  std::vector<HeaderField> lines(h.begin(), h.end());
  EXPECT_EQ(lines, (std::vector<HeaderField>{
                       {"Content-Type", "a"}, {"X-Id", "1"}, {"X-Id", "2"}, {"bad name", "b"}}));
  EXPECT_TRUE(h.IsFirstOfName(*h.begin()));
  EXPECT_TRUE(h.IsFirstOfName(*(h.begin() + 1)));
  EXPECT_FALSE(h.IsFirstOfName(*(h.begin() + 2)));  // same name, same text: still not the first
  // Both lines are equal in name and value, so the answer has to come from which element is
  // passed, not from its content. A copy of a line would not do.
  Headers same_text = {{"X-A", "v"}, {"X-A", "v"}};
  EXPECT_FALSE(same_text.IsFirstOfName(*(same_text.begin() + 1)));
}

// Lines of one list go to another as they are: their names are not brought to canonical form
// again, and their text is moved.
TEST(Headers, LinesMoveBetweenListsWithTheirText) {
  Headers from = {{"Vary", "Accept"}, {"X-Long", std::string(100, 'x')}, {"Etag", "\"1\""}};
  // A hundred characters don't fit inside the string object, so the text sits on the heap and its
  // address survives a move.
  const char* long_text = from.Get("X-Long").data();
  Headers to = {{"vary", "Origin"}, {"X-Other", "o"}, {"VARY", "again"}};
  // Set replaces both old Vary lines at the place of the first and appends the names that are new
  // to the list.
  for (HeaderField& line : from.TakeLines()) to.Set(std::move(line));
  EXPECT_TRUE(from.empty());
  EXPECT_EQ(to, (Headers{{"Vary", "Accept"},
                         {"X-Other", "o"},
                         {"X-Long", std::string(100, 'x')},
                         {"Etag", "\"1\""}}));
  EXPECT_EQ(to.Get("X-Long").data(), long_text);
  Headers added;
  added.Add(HeaderField{"X-Long", std::string(to.Get("X-Long"))});
  EXPECT_EQ(added.begin()->name, "X-Long");
}

TEST(Headers, RemoveIfAndTheLastValue) {
  Headers h = {{"Connection", "close"}, {"X-Kept", "a"}, {"Keep-Alive", "5"}};
  // True from the predicate means that the line goes.
  h.RemoveIf([](const HeaderField& f) { return f.name != "X-Kept"; });
  EXPECT_EQ(h, (Headers{{"X-Kept", "a"}}));
  h.last_value().append(" b");
  EXPECT_EQ(h.Get("X-Kept"), "a b");
  // The names match once canonical, so the difference must come from the value, "a b" against "a".
  EXPECT_NE(h, (Headers{{"x-kept", "a"}}));
}

}  // namespace
}  // namespace relay::http

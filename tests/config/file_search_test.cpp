/*
 * Checks how paths are cleaned, which directories are searched for the config file and in what
 * order, and how the error lists them.
 */
#include "config/file_search.h"

#include <gtest/gtest.h>

namespace relay::config {
namespace {

// A ".." removes the segment before it and stops at the root, while "..." is an ordinary name.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},          {"/a/b", "/a/b"},     {"/a/b/", "/a/b"},
      {"//a///b", "/a/b"}, {"/a/./b/.", "/a/b"}, {"/a/b/../c", "/a/c"},
      {"/..", "/"},        {"/a/../../b", "/b"}, {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(SearchDirectories, ConfigThenWorkingDirectory) {
  EXPECT_EQ(SearchDirectories("/srv/app"),
            (std::vector<std::string>{"/srv/app/config", "/srv/app"}));
  // Joining at the root must not double the slash.
  EXPECT_EQ(SearchDirectories("/"), (std::vector<std::string>{"/config", "/"}));
}

TEST(NotFoundError, QuotesTheDirectoryList) {
  EXPECT_EQ(NotFoundError({"/a/config", "/a"}).message(),
            R"(Config File "config" Not Found in "[/a/config /a]")");
  // Quotes in a directory name are escaped, because the list itself stands in quotes.
  EXPECT_EQ(NotFoundError({"/we\"ird/config", "/we\"ird"}).message(),
            R"(Config File "config" Not Found in "[/we\"ird/config /we\"ird]")");
}

}  // namespace
}  // namespace relay::config

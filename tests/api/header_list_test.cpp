#include "api/header_list.h"

#include <gtest/gtest.h>

namespace relay::api {
namespace {

TEST(ParseHeaderList, Table) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {"content-type,x-csrf-token", {"Content-Type", "X-Csrf-Token"}},
      {"Accept, Content-Type", {"Accept", "Content-Type"}},
      {"X-CSRF-TOKEN", {"X-Csrf-Token"}},
      {"", {}},
      {"  ,, ", {}},
      {"a, ,b", {"A", "B"}},
      {"a,", {"A"}},
      {"abc", {"Abc"}},
      {"x_custom.1", {"X_custom.1"}},
      {"-a", {"-A"}},
      // Dropped bytes still clear the casing flag.
      {"a;b", {"Ab"}},
      {"a\tb", {"Ab"}},
      {"x\xc3\xa9y", {"Xy"}},
      // A dropped last byte still ends the name.
      {"ab;", {"Ab"}},
      // An empty name leaves the flag as it was, here cleared by the ";".
      {";,b", {"b"}},
      {", b", {"B"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHeaderList(c.value), c.want) << '"' << c.value << '"';
}

}  // namespace
}  // namespace relay::api

#include "common/quote.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"config", R"("config")"},
      {"[/a b /c]", R"("[/a b /c]")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // valid UTF-8 stays
      {"bad\xc3(", R"("bad\xc3(")"},          // a broken sequence does not
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // nor does an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace relay

#include "signin/base64url.h"

#include <gtest/gtest.h>

namespace relay::signin {
namespace {

TEST(Base64Url, DecodesOnlyTheCanonicalUnpaddedForm) {
  struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"Zg", std::string("f")},
      {"Zm8", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"-_8", std::string("\xfb\xff")},
      {"Zg==", std::nullopt},    // padding
      {"Zm9v+/", std::nullopt},  // the other alphabet
      {"Zm 9v", std::nullopt},   // a blank
      {"Z", std::nullopt},       // six bits: no byte
      {"Zh", std::nullopt},      // unused bits set: a second text for "f"
      {"Zm9", std::nullopt},     // the same for "fo"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeBase64Url(c.text), c.bytes);
    if (c.bytes) {
      EXPECT_EQ(EncodeBase64Url(*c.bytes), c.text);
    }
  }
}

}  // namespace
}  // namespace relay::signin

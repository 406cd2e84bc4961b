/*
 * Checks how the sign-in token is read from a request, where the mode decides which header counts.
 */
#include "api/middleware/sign_in.h"

#include <gtest/gtest.h>

namespace relay::api::middleware {
namespace {

TEST(RequestToken, TakesTheTokenFromTheModesHeader) {
  // An empty token means that none was found. The scheme matches in any letter case but needs a
  // blank after it, so "Bearerabc" yields nothing. Blanks around the token are dropped, and a
  // header belonging to the other mode is ignored.
  struct {
    const char* name;
    const char* value;
    signin::Mode mode;
    std::string token;
  } cases[] = {
      {"Authorization", "Bearer abc.def.ghi", signin::Mode::kOidc, "abc.def.ghi"},
      {"Authorization", "bearer   abc.def.ghi ", signin::Mode::kOidc, "abc.def.ghi"},
      {"Authorization", "Basic dXNlcjpwdw==", signin::Mode::kOidc, ""},
      {"Authorization", "Bearer", signin::Mode::kOidc, ""},
      {"Authorization", "Bearerabc", signin::Mode::kOidc, ""},
      {"X-Goog-Iap-Jwt-Assertion", "abc.def.ghi", signin::Mode::kOidc, ""},
      {"X-Goog-IAP-JWT-Assertion", " abc.def.ghi", signin::Mode::kIap, "abc.def.ghi"},
      {"Authorization", "Bearer abc.def.ghi", signin::Mode::kIap, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.value);
    server::Request request;
    request.headers.Add(c.name, c.value);
    EXPECT_EQ(RequestToken(request, c.mode), c.token);
  }
}

}  // namespace
}  // namespace relay::api::middleware

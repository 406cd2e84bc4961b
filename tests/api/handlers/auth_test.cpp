#include "api/handlers/auth.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "server/run_handler.h"

namespace relay::api::handlers {
namespace {

class StubBody : public server::BodyReader {
 public:
  asio::awaitable<Status> ReadAll(std::string& out) override {
    ++reads;
    out.append("{\"user\":\"x\"}");
    co_return Status{};
  }
  int reads = 0;
};

TEST(AuthHandler, AnswersFixedMessagesWithoutReadingTheRequestOrLogging) {
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  log::Logger logger(log::Level::kDebug, ::fileno(log_file));
  std::shared_ptr<AuthHandler> auth = NewAuthHandler(logger);
  server::Handler login = [auth](server::ResponseWriter& w, server::Request& r) {
    return auth->Login(w, r);
  };
  server::Handler logout = [auth](server::ResponseWriter& w, server::Request& r) {
    return auth->Logout(w, r);
  };

  struct Case {
    const server::Handler* handler;
    std::string body;
  };
  const Case cases[] = {
      {&login, "{\"message\":\"Login functionality will be implemented in a future version\"}\n"},
      {&logout, "{\"message\":\"Logout functionality will be implemented in a future version\"}\n"},
  };
  EXPECT_EQ(cases[0].body.size(), 74u);
  EXPECT_EQ(cases[1].body.size(), 75u);
  for (const Case& c : cases) {
    for (bool with_body : {false, true}) {
      StubBody body;
      server::Request r = server::testing::MakeRequest("POST", "/auth/login");
      if (with_body) {
        r.body_reader = &body;
        r.content_length = 12;
      }
      auto served = server::testing::Serve(*c.handler, r);
      EXPECT_EQ(served.reply.written_status(), 200);
      EXPECT_EQ(served.reply.headers().Get("Content-Type"), "application/json");
      EXPECT_EQ(served.reply.body(), c.body);
      EXPECT_EQ(body.reads, 0);
    }
  }
  EXPECT_EQ(std::ftell(log_file), 0L);
  std::fclose(log_file);
}

}  // namespace
}  // namespace relay::api::handlers

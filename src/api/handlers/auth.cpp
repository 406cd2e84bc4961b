/*
 * Answers login and logout with fixed texts through the shared JSON reply helper; neither method
 * reads the request or keeps state.
 */
#include "api/handlers/auth.h"

#include "api/handlers/json_reply.h"
#include "api/texts.h"

namespace relay::api::handlers {

asio::awaitable<void> AuthHandler::Login(server::ResponseWriter& w, server::Request& /*r*/) const {
  WriteJsonReply(w, {{texts::kAuthMessageKey, texts::kLoginMessage}});
  // Nothing is awaited here; `co_return` is what makes the function a coroutine.
  co_return;
}

asio::awaitable<void> AuthHandler::Logout(server::ResponseWriter& w, server::Request& /*r*/) const {
  WriteJsonReply(w, {{texts::kAuthMessageKey, texts::kLogoutMessage}});
  co_return;
}

std::shared_ptr<AuthHandler> NewAuthHandler(const log::Logger& logger) {
  return std::make_shared<AuthHandler>(logger);
}

}  // namespace relay::api::handlers

#pragma once

#include <memory>

#include "common/asio.h"
#include "logger/logger.h"
#include "server/request.h"
#include "server/response_writer.h"

namespace relay::api::handlers {

// Placeholders for a login and a logout that do not exist yet: both answer a fixed JSON message
// and ignore the request. Safe for concurrent use.
class AuthHandler {
 public:
  // `logger` must outlive the handler.
  explicit AuthHandler(const log::Logger& logger) : logger_(&logger) {}

  asio::awaitable<void> Login(server::ResponseWriter& w, server::Request& r) const;
  asio::awaitable<void> Logout(server::ResponseWriter& w, server::Request& r) const;

 private:
  [[maybe_unused]] const log::Logger* logger_;  // for the real implementation; nothing logs yet
};

std::shared_ptr<AuthHandler> NewAuthHandler(const log::Logger& logger);

}  // namespace relay::api::handlers

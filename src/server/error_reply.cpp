/*
 * Replaces whatever reply was being prepared with a one-line plain-text error.
 */
#include "server/error_reply.h"

#include <string>

namespace relay::server {

void WriteErrorReply(ResponseWriter& w, int status, std::string_view message) {
  http::Headers& h = w.header();
  // A length set earlier for another body would misframe this one.
  h.Remove("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  // One extra byte for the newline.
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  w.Write(std::move(body));
}

}  // namespace relay::server

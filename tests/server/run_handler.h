#pragma once

// Drives a handler to completion on a private event loop, the way the server would.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.h"
#include "server/buffered_response.h"
#include "server/handler.h"
#include "server/request.h"
#include "http/url.h"

namespace relay::server::testing {

using HeaderLines = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A request as the server would hand it over, for a target such as "/a%20b?x=1".
inline Request MakeRequest(std::string_view method, std::string_view target,
                           HeaderLines headers = {}) {
  Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.raw_path = target.substr(0, q);
  if (q != std::string_view::npos) {
    r.has_query = true;
    r.raw_query = target.substr(q + 1);
  }
  r.path = http::PathUnescape(r.raw_path).value();
  r.host = "relay.test";
  for (const auto& [name, value] : headers) r.headers.Add(name, value);
  r.remote_addr = "192.0.2.10:54321";
  return r;
}

// Runs `handler` for `r` into `w`; returns the exception that escaped it, if any.
inline std::exception_ptr Run(const Handler& handler, Request& r, ResponseWriter& w) {
  asio::io_context io;
  std::exception_ptr escaped;
  asio::co_spawn(io, handler(w, r), [&](std::exception_ptr e) { escaped = e; });
  io.run();
  return escaped;
}

struct Served {
  BufferedResponse reply;
  std::exception_ptr escaped;
};

inline Served Serve(const Handler& handler, Request& r) {
  Served s;
  s.escaped = Run(handler, r, s.reply);
  return s;
}

}  // namespace relay::server::testing

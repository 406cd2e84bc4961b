#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "server/handler.h"
#include "server/routing_state.h"

namespace relay::server {

// The methods a router knows, compared byte for byte. A route "for any method" holds all nine.
inline constexpr std::array<std::string_view, 9> kRouterMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "TRACE"};

// Routes requests by method and path to handlers, behind its own chain of middlewares.
//
// A pattern begins with "/" and is either a literal path, matching only that path, or a prefix
// ending in "/" followed by "*", matching every path that begins with the prefix and capturing
// the rest under the name "*". A literal pattern beats a catch-all; of two catch-alls the longer
// prefix wins. Paths are compared byte for byte, never cleaned.
//
// Everything is set up on one thread before the first request; afterwards the router is
// read-only and serves requests concurrently. Set-up mistakes (a bad pattern, an unknown method,
// a middleware after the first route) throw std::invalid_argument or std::logic_error.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Appends a middleware to the chain; the first one installed is the outermost. Only before the
  // first route: the chain is composed once, when the first route is added.
  void Use(Middleware middleware);

  // A route for all nine methods.
  void Handle(std::string_view pattern, Handler handler);
  // A route for one method; call again with the same pattern to add further methods.
  void Method(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler);
  void Post(std::string_view pattern, Handler handler);

  // Hands `prefix`, `prefix` + "/" and every path below `prefix` + "/" (all nine methods) to
  // `sub`, which routes by the rest of the path (always beginning with "/") after running its
  // own chain. `prefix` begins with "/"; one ending in "/" mounts only what lies below it.
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);

  // The handler that runs the chain and then routes. It keeps the router alive. Used as the
  // top-level handler, it attaches a routing state from this router's pool to the request for
  // as long as the request is handled; when the request already carries one (a parent router
  // attached it), it uses that.
  Handler handler() const;

  // Routing states waiting in this router's pool for the next request.
  size_t idle_routing_states() const;

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace relay::server

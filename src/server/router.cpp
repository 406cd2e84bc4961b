/*
 * Matches requests to handlers through two tables, one of exact paths and one of prefixes sorted
 * longest first, each entry with one slot per method. Set-up goes through Router into the shared
 * Core, and the first route added fixes the middleware chain with Route at its centre. A request
 * enters at ServeTop, which lends it a routing state if it has none, then passes the chain and
 * reaches Route. A mounted router is an ordinary handler there: EnterFromMount rewrites the path
 * in that same state and runs the child's own chain and tables.
 */
#include "server/router.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "http/url.h"
#include "server/error_reply.h"
#include "server/texts.h"

namespace relay::server {
namespace {

// Has the same value as MethodIndex's result for an unknown method, so a negative index must be
// rejected before Add is called, or the handler would fill all nine slots.
constexpr int kAnyMethod = -1;

int MethodIndex(std::string_view method) {
  for (size_t i = 0; i < kRouterMethods.size(); ++i) {
    if (kRouterMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

// The handlers of one pattern, one slot per known method.
struct Endpoints {
  std::array<Handler, kRouterMethods.size()> by_method;

  bool Holds(int method) const { return static_cast<bool>(by_method[method]); }

  // Adds to what earlier patterns left in `out`, skipping names already there: GET and POST from
  // one pattern, then POST and PUT from the next, give GET, POST, PUT.
  void AppendAllowed(std::vector<std::string>& out) const {
    for (size_t i = 0; i < by_method.size(); ++i) {
      if (!by_method[i]) continue;
      if (std::find(out.begin(), out.end(), kRouterMethods[i]) != out.end()) continue;
      out.emplace_back(kRouterMethods[i]);
    }
  }
};

bool IsCatchAll(std::string_view pattern) { return pattern.ends_with('*'); }

void CheckPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("routing pattern must begin with \"/\": \"" + std::string(pattern) +
                                "\"");
  }
  size_t star = pattern.find('*');
  if (star != std::string_view::npos && (star != pattern.size() - 1 || pattern[star - 1] != '/')) {
    throw std::invalid_argument("\"*\" may only end a routing pattern, right after \"/\": \"" +
                                std::string(pattern) + "\"");
  }
}

// The path to route by when no override is set: the path as sent when it is not the standard
// encoding of the decoded path (an encoded "/" must not split a segment), else the decoded one.
std::string_view RequestRoutingPath(const Request& r) {
  std::string_view path = r.path;
  // "/a%2Fb" decodes to "/a/b", whose standard encoding differs from what was sent, so the raw
  // text is routed. The returned view points into the request or a literal and must not outlive
  // the request.
  if (!r.raw_path.empty() && r.raw_path != http::EscapePath(r.path)) path = r.raw_path;
  return path.empty() ? std::string_view("/") : path;
}

// Clears the request's pointer to a pooled state before the state goes back to the pool.
class DetachRouting {
 public:
  explicit DetachRouting(Request& r) : r_(r) {}
  DetachRouting(const DetachRouting&) = delete;
  DetachRouting& operator=(const DetachRouting&) = delete;
  ~DetachRouting() { r_.routing = nullptr; }

 private:
  Request& r_;
};

}  // namespace

class Router::Core {
 public:
  void Use(Middleware middleware) {
    if (composed_) {
      throw std::logic_error("middlewares must be installed before the first route is added");
    }
    if (!middleware) throw std::invalid_argument("empty middleware");
    chain_.push_back(std::move(middleware));
  }

  // The arguments are checked first, so that a rejected pattern or handler neither closes the
  // chain to further middlewares nor leaves an empty entry. A later handler for the same pattern
  // and method replaces the earlier one.
  void Add(int method, std::string_view pattern, Handler handler) {
    CheckPattern(pattern);
    if (!handler) throw std::invalid_argument("empty handler for \"" + std::string(pattern) + "\"");
    if (!composed_) Compose();
    Endpoints& endpoints =
        IsCatchAll(pattern) ? CatchAll(pattern.substr(0, pattern.size() - 1)) : Literal(pattern);
    if (method == kAnyMethod) {
      for (Handler& slot : endpoints.by_method) slot = handler;
    } else {
      endpoints.by_method[method] = std::move(handler);
    }
  }

  bool HasPattern(std::string_view pattern) const {
    if (!IsCatchAll(pattern)) return literals_.contains(pattern);
    std::string_view prefix = pattern.substr(0, pattern.size() - 1);
    return std::any_of(catch_alls_.begin(), catch_alls_.end(),
                       [&](const auto& entry) { return entry.first == prefix; });
  }

  // Entry from outside: the server, or a parent that is not a Router.
  asio::awaitable<void> ServeTop(ResponseWriter& w, Request& r) {
    if (r.routing != nullptr) {
      co_await Serve(w, r);
      co_return;
    }
    RoutingStatePool::Lease lease = pool_.Acquire();
    r.routing = lease.get();
    DetachRouting detach(r);  // runs before the lease gives the state back
    co_await Serve(w, r);
  }

  // Entry from the parent's mount step.
  asio::awaitable<void> EnterFromMount(ResponseWriter& w, Request& r, bool pattern_captures) const {
    RoutingState& state = *r.routing;
    state.route_path_override.assign("/");
    if (pattern_captures && !state.captures.empty()) {
      state.route_path_override.append(state.captures.back().second);
    }
    // The capture that led here is the parent's business; the sub-router captures afresh.
    if (!state.captures.empty() && state.captures.back().first == "*") {
      // Must follow the append above, which still reads this value. The entry is emptied, not
      // removed, so a nested mount adds its own "*" behind it and Capture finds the newest.
      state.captures.back().second.clear();
    }
    co_await Serve(w, r);
  }

  size_t idle() const { return pool_.idle(); }

 private:
  // Wraps from the last middleware to the first: A then B gives A(B(Route)). The inner handler
  // holds a plain `this`, because an owning pointer stored in composed_ would make the core keep
  // itself alive.
  void Compose() {
    Handler handler = [this](ResponseWriter& w, Request& r) { return Route(w, r); };
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      handler = (*it)(std::move(handler));
      if (!handler) throw std::invalid_argument("a middleware returned no handler");
    }
    composed_ = std::move(handler);
  }

  Endpoints& Literal(std::string_view pattern) {
    auto it = literals_.find(pattern);
    if (it == literals_.end()) it = literals_.emplace(std::string(pattern), Endpoints{}).first;
    return it->second;
  }

  Endpoints& CatchAll(std::string_view prefix) {
    for (auto& entry : catch_alls_) {
      if (entry.first == prefix) return entry.second;
    }
    // Longest prefix first, so that the most specific catch-all is tried first.
    auto at = std::find_if(catch_alls_.begin(), catch_alls_.end(),
                           [&](const auto& entry) { return entry.first.size() < prefix.size(); });
    return catch_alls_.emplace(at, std::string(prefix), Endpoints{})->second;
  }

  asio::awaitable<void> Serve(ResponseWriter& w, Request& r) const {
    // Without a route there is no composed chain, so this 404 bypasses the middlewares, while the
    // one in Route passes through them.
    if (!composed_) {
      WriteErrorReply(w, 404, texts::kNotFound);
      co_return;
    }
    co_await composed_(w, r);
  }

  asio::awaitable<void> Route(ResponseWriter& w, Request& r) const {
    if (r.routing == nullptr)
      throw std::logic_error("request reached a route without routing state");
    RoutingState& state = *r.routing;
    // Set at the first level reached and kept for the mounted routers below, which therefore
    // ignore a later change to r.method.
    if (state.route_method.empty()) state.route_method = r.method;
    const int method = MethodIndex(state.route_method);
    // Besides answering early, this keeps a negative index away from Holds and by_method.
    if (method < 0) {
      w.WriteHeader(405);
      co_return;
    }
    const std::string_view path = state.route_path_override.empty()
                                      ? RequestRoutingPath(r)
                                      : std::string_view(state.route_path_override);

    // A parent's look-up says nothing about this router's table.
    state.method_not_allowed = false;
    state.allowed_methods.clear();

    const Handler* found = nullptr;
    auto literal = literals_.find(path);
    if (literal != literals_.end()) {
      if (literal->second.Holds(method)) {
        found = &literal->second.by_method[method];
      } else {
        state.method_not_allowed = true;
        literal->second.AppendAllowed(state.allowed_methods);
      }
    }
    if (found == nullptr) {
      for (const auto& [prefix, endpoints] : catch_alls_) {
        if (!path.starts_with(prefix)) continue;
        if (endpoints.Holds(method)) {
          state.captures.emplace_back("*", path.substr(prefix.size()));
          found = &endpoints.by_method[method];
          break;
        }
        state.method_not_allowed = true;
        endpoints.AppendAllowed(state.allowed_methods);
      }
    }

    if (found != nullptr) {
      // `path` may be a view of route_path_override, which a mount step rewrites, so it must not
      // be read once the handler has started.
      co_await (*found)(w, r);
      co_return;
    }
    if (state.method_not_allowed) {
      for (const std::string& allowed : state.allowed_methods) w.header().Add("Allow", allowed);
      w.WriteHeader(405);
      co_return;
    }
    WriteErrorReply(w, 404, texts::kNotFound);
  }

  std::vector<Middleware> chain_;
  Handler composed_;  // empty until the first route is added
  std::map<std::string, Endpoints, std::less<>> literals_;
  std::vector<std::pair<std::string, Endpoints>> catch_alls_;  // prefix without "*"
  RoutingStatePool pool_;
};

Router::Router() : core_(std::make_shared<Core>()) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) { core_->Use(std::move(middleware)); }

void Router::Handle(std::string_view pattern, Handler handler) {
  core_->Add(kAnyMethod, pattern, std::move(handler));
}

void Router::Method(std::string_view method, std::string_view pattern, Handler handler) {
  int index = MethodIndex(method);
  if (index < 0) {
    throw std::invalid_argument("unknown HTTP method \"" + std::string(method) + "\"");
  }
  core_->Add(index, pattern, std::move(handler));
}

void Router::Get(std::string_view pattern, Handler handler) {
  Method("GET", pattern, std::move(handler));
}

void Router::Post(std::string_view pattern, Handler handler) {
  Method("POST", pattern, std::move(handler));
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  if (!sub) throw std::invalid_argument("mounting no router");
  if (sub.get() == this) throw std::invalid_argument("a router cannot be mounted in itself");
  if (prefix.empty() || prefix.front() != '/' || prefix.find('*') != std::string_view::npos) {
    throw std::invalid_argument("mount prefix must begin with \"/\" and hold no \"*\": \"" +
                                std::string(prefix) + "\"");
  }
  std::string base(prefix);
  if (base.back() != '/') base.push_back('/');
  if (core_->HasPattern(base + "*")) {
    throw std::logic_error("a router is already mounted at \"" + std::string(prefix) + "\"");
  }

  std::shared_ptr<Core> child = sub->core_;
  auto step = [child](bool pattern_captures) -> Handler {
    return [child, pattern_captures](ResponseWriter& w, Request& r) {
      return child->EnterFromMount(w, r, pattern_captures);
    };
  };
  if (prefix.back() != '/') {
    core_->Add(kAnyMethod, prefix, step(false));
    // The catch-all would match this path too, but as a literal it adds no empty "*" capture.
    core_->Add(kAnyMethod, base, step(false));
  }
  core_->Add(kAnyMethod, base + "*", step(true));
}

Handler Router::handler() const {
  std::shared_ptr<Core> core = core_;
  // The coroutine refers to the core by a plain pointer, so this handler must stay alive until the
  // awaitable has finished.
  return [core](ResponseWriter& w, Request& r) { return core->ServeTop(w, r); };
}

size_t Router::idle_routing_states() const { return core_->idle(); }

}  // namespace relay::server

/*
 * Checks routing from the request's path to the handler that runs, by way of middleware, mounted
 * sub-routers and the pooled state that carries captures. Tests register handlers that reply with
 * their own name and capture, take the router's root handler and drive it with Serve on a private
 * event loop, so the reply tells which route won. Registration comes first: middleware, then
 * routes, then handler(). The last tests look at the pool itself, to see that states are returned
 * after failures and not shared by requests that overlap.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/run_handler.h"

namespace relay::server {
namespace {

using testing::MakeRequest;
using testing::Serve;

// Answers with its name and the "*" capture, so that a test sees which route ran.
Handler Named(std::string name) {
  // The coroutine reads `name` through the closure object, not from a copy of its own, so the
  // Handler must outlive the awaitable it returns.
  return [name = std::move(name)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.header().Set("X-Route", name);
    // `routing` is used without a check, so this handler works behind a router and not when called
    // directly.
    w.Write(std::string(r.routing->Capture("*")));
    co_return;
  };
}

// Keeps one entry per header line, in header order. The values are copied into strings so that the
// result outlives the reply, which may be a temporary.
std::vector<std::string> AllowLines(const BufferedResponse& reply) {
  std::vector<std::string> out;
  for (std::string_view v : reply.headers().Values("Allow")) out.emplace_back(v);
  return out;
}

TEST(Router, PicksTheRoutingPathAndCapturesTheRest) {
  Router router;
  router.Handle("/files/*", Named("files"));
  Handler root = router.handler();

  struct Case {
    std::string target;
    std::string capture;
  };
  // The capture begins after the pattern's slash, so "/files//x" leaves "/x" and "/files/" leaves
  // nothing.
  const Case cases[] = {
      {"/files/a/b", "a/b"},       {"/files/", ""}, {"/files//x", "/x"},
      {"/files/a%20b", "a b"},      // the standard encoding: routed decoded
      {"/files/a%2Fb", "a%2Fb"},    // an encoded slash keeps the encoded form
      {"/files/a%2fb", "a%2fb"},    // so does lower-case hex
      {"/files/%61b", "%61b"},      // and an escape that needs none
      {"/files/./../x", "./../x"},  // nothing is cleaned
  };
  for (const Case& c : cases) {
    Request r = MakeRequest("GET", c.target);
    auto served = Serve(root, r);
    EXPECT_EQ(served.reply.headers().Get("X-Route"), "files") << c.target;
    EXPECT_EQ(served.reply.body(), c.capture) << c.target;
  }
}

TEST(Router, LiteralBeatsCatchAllAndLongerPrefixBeatsShorter) {
  Router router;
  router.Handle("/*", Named("root-catch-all"));
  router.Handle("/a/*", Named("a-catch-all"));
  router.Handle("/a/b/*", Named("ab-catch-all"));
  router.Get("/a/b", Named("ab-literal"));
  Handler root = router.handler();

  const std::pair<std::string, std::string> cases[] = {
      {"/a/b", "ab-literal"},     {"/a/b/", "ab-catch-all"}, {"/a/bc", "a-catch-all"},
      {"/a/b/c", "ab-catch-all"}, {"/a", "root-catch-all"},  {"/", "root-catch-all"},
      {"/A/b", "root-catch-all"},  // case matters
  };
  for (const auto& [target, route] : cases) {
    Request r = MakeRequest("GET", target);
    EXPECT_EQ(Serve(root, r).reply.headers().Get("X-Route"), route) << target;
  }
  // A literal without the method gives way to a catch-all that holds it.
  Request post = MakeRequest("POST", "/a/b");
  EXPECT_EQ(Serve(root, post).reply.headers().Get("X-Route"), "a-catch-all");
}

TEST(Router, UnknownMethodIs405WithoutAllowBeforeThePathIsLookedAt) {
  Router router;
  router.Get("/x", Named("x"));
  Handler root = router.handler();
  // Methods are compared exactly: lower case, an empty name and a trailing blank are all unknown.
  for (const char* method : {"get", "PROPFIND", "", "GET "}) {
    for (const char* target : {"/x", "/nowhere"}) {
      Request r = MakeRequest(method, target);
      auto served = Serve(root, r);
      EXPECT_EQ(served.reply.status(), 405) << method << " " << target;
      // The route "/x" could offer GET here. That it does not, and that "/nowhere" gets 405 and
      // not 404, shows that the method is judged first.
      EXPECT_FALSE(served.reply.headers().Has("Allow"));
      EXPECT_TRUE(served.reply.body().empty());
    }
  }
}

TEST(Router, MethodNotHeldIs405WithOneAllowLinePerMethod) {
  Router router;
  // Registered before GET on purpose: the Allow lines below still list GET first, so they do not
  // follow the order of registration.
  router.Post("/x", Named("x-post"));
  router.Get("/x", Named("x-get"));
  router.Get("/y", Named("y"));
  Handler root = router.handler();

  Request r = MakeRequest("DELETE", "/x");
  auto served = Serve(root, r);
  EXPECT_EQ(served.reply.status(), 405);
  EXPECT_EQ(AllowLines(served.reply), (std::vector<std::string>{"GET", "POST"}));
  EXPECT_FALSE(served.reply.headers().Has("Content-Type"));
  EXPECT_TRUE(served.reply.body().empty());

  // A GET route does not answer HEAD; the method has to be registered separately.
  Request head = MakeRequest("HEAD", "/y");
  EXPECT_EQ(AllowLines(Serve(root, head).reply), (std::vector<std::string>{"GET"}));

  // Every known method reaches a route registered for it.
  for (std::string_view method : kRouterMethods) {
    // A fresh router for each method, so that no route left from an earlier round can answer.
    Router any;
    any.Method(method, "/m", Named(std::string(method)));
    Request m = MakeRequest(method, "/m");
    EXPECT_EQ(Serve(any.handler(), m).reply.headers().Get("X-Route"), method);
  }
}

TEST(Router, NoRouteIsThePlainTextNotFoundReply) {
  Router router;
  // A middleware's headers stay, except a Content-Length it set.
  router.Use([](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      w.header().Set("Vary", "Origin");
      w.header().Set("Content-Length", "99");
      co_await next(w, r);
    };
  });
  router.Get("/x", Named("x"));
  Request r = MakeRequest("GET", "/y");
  // The not-found reply is made inside the chain, after the middleware has set its headers. It
  // therefore has to remove the length 99, which would be wrong for its own 19-byte body.
  auto served = Serve(router.handler(), r);
  EXPECT_EQ(served.reply.status(), 404);
  EXPECT_EQ(served.reply.body(), "404 page not found\n");
  EXPECT_EQ(served.reply.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(served.reply.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.reply.headers().Get("Vary"), "Origin");
  EXPECT_FALSE(served.reply.headers().Has("Content-Length"));
}

TEST(Router, ChainIsComposedOnceOutermostFirst) {
  Router router;
  int compositions = 0;
  // Shared by value among the middleware closures, so the log lives as long as any of them.
  auto trace = std::make_shared<std::string>();
  // The outer body runs when the chain is composed and is counted; the inner coroutine runs once
  // per request and writes the trace.
  auto step = [&compositions, trace](char mark) -> Middleware {
    return [&compositions, trace, mark](Handler next) -> Handler {
      ++compositions;
      return [trace, mark, next = std::move(next)](ResponseWriter& w,
                                                   Request& r) -> asio::awaitable<void> {
        trace->push_back(mark);
        co_await next(w, r);
        // Turns the mark into its capital, so 'a' on the way in is paired with 'A' on the way out.
        // Two nested steps give "abBA" for one request.
        trace->push_back(static_cast<char>(mark - 'a' + 'A'));
      };
    };
  };
  router.Use(step('a'));
  router.Use(step('b'));
  router.Get("/x", Named("x"));
  router.Get("/y", Named("y"));
  // Two steps and two routes still make two compositions, not four: the chain is built once for
  // the router, not once per route.
  EXPECT_EQ(compositions, 2);
  // Middleware has to be added before the routes; afterwards Use throws, and the count below
  // confirms that nothing was composed for it.
  EXPECT_THROW(router.Use(step('c')), std::logic_error);

  Handler root = router.handler();
  for (const char* target : {"/x", "/nowhere", "/y"}) {
    Request r = MakeRequest("GET", target);
    Serve(root, r);
  }
  EXPECT_EQ(compositions, 2);
  EXPECT_EQ(*trace, "abBAabBAabBA");  // 404s pass the chain too
}

TEST(Router, MountedRouterRoutesTheRestAfterItsOwnChain) {
  auto sub = std::make_shared<Router>();
  auto seen = std::make_shared<std::vector<std::string>>();
  sub->Use([seen](Handler next) -> Handler {
    return [seen, next = std::move(next)](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      // Runs before the sub-router has matched anything: the override already holds the rest of
      // the path, while the mount's own "*" capture reads as empty. The bar separates the two in
      // the log.
      seen->push_back(r.routing->route_path_override + "|" + std::string(r.routing->Capture("*")));
      co_await next(w, r);
    };
  });
  sub->Handle("/*", Named("sub"));
  sub->Get("/exact", Named("sub-exact"));
  Router router;
  router.Mount("/m", sub);
  Handler root = router.handler();

  struct Case {
    const char* target;
    const char* route;
    const char* capture;
    const char* seen_by_chain;
  };
  // Both "/m" and "/m/" reach the sub-router as "/". For "/m//" the rest is "//", of which the
  // sub-router's catch-all captures the second slash.
  const Case cases[] = {
      {"/m", "sub", "", "/|"},
      {"/m/", "sub", "", "/|"},
      {"/m/exact", "sub-exact", "", "/exact|"},
      {"/m/a/b", "sub", "a/b", "/a/b|"},
      {"/m//", "sub", "/", "//|"},
  };
  for (const Case& c : cases) {
    seen->clear();
    Request r = MakeRequest("GET", c.target);
    auto served = Serve(root, r);
    EXPECT_EQ(served.reply.headers().Get("X-Route"), c.route) << c.target;
    EXPECT_EQ(served.reply.body(), c.capture) << c.target;
    // The log was cleared for this request, so a single entry also proves that the sub-router's
    // chain ran exactly once.
    EXPECT_EQ(*seen, std::vector<std::string>{c.seen_by_chain}) << c.target;
  }
  // The sub-router's misses are its own 404 and 405.
  Request post = MakeRequest("POST", "/m/exact");
  // "/exact" holds GET alone, so inside the sub-router the POST falls to the catch-all.
  EXPECT_EQ(Serve(root, post).reply.headers().Get("X-Route"), "sub");
  // Shares the letters of "/m" but not a segment boundary, so the mount must not take it.
  Request other = MakeRequest("GET", "/mx");
  EXPECT_EQ(Serve(root, other).reply.status(), 404);
}

TEST(Router, NestedMountsEachCaptureTheirOwnRest) {
  auto inner = std::make_shared<Router>();
  inner->Handle("/*", Named("inner"));
  auto middle = std::make_shared<Router>();
  middle->Mount("/b", inner);
  Router outer;
  outer.Mount("/a", middle);
  // The outer mount leaves "/b/c/d", the middle one "/c/d", and the inner catch-all captures
  // "c/d". A capture kept from an outer level would show up as a longer body.
  Request r = MakeRequest("GET", "/a/b/c/d");
  auto served = Serve(outer.handler(), r);
  EXPECT_EQ(served.reply.body(), "c/d");
  Request bare = MakeRequest("GET", "/a/b");
  EXPECT_EQ(Serve(outer.handler(), bare).reply.body(), "");
}

TEST(Router, EmptyRoutersAnswer404) {
  auto empty = std::make_shared<Router>();
  Router router;
  // A mount with no routes behind it still takes the request and answers with the usual not-found
  // text.
  router.Mount("/e", empty);
  Request r = MakeRequest("GET", "/e/x");
  EXPECT_EQ(Serve(router.handler(), r).reply.body(), "404 page not found\n");
  Router nothing;
  Request n = MakeRequest("GET", "/");
  EXPECT_EQ(Serve(nothing.handler(), n).reply.status(), 404);
}

TEST(Router, RejectsSetUpMistakes) {
  Router router;
  EXPECT_THROW(router.Get("x", Named("x")), std::invalid_argument);
  EXPECT_THROW(router.Get("", Named("x")), std::invalid_argument);
  // A star has to be a whole segment and the last one: here it is glued to a name, in the next
  // line something follows it.
  EXPECT_THROW(router.Get("/a*", Named("x")), std::invalid_argument);
  EXPECT_THROW(router.Get("/*/a", Named("x")), std::invalid_argument);
  EXPECT_THROW(router.Method("get", "/x", Named("x")), std::invalid_argument);
  EXPECT_THROW(router.Get("/x", Handler()), std::invalid_argument);
  EXPECT_THROW(router.Mount("/m", nullptr), std::invalid_argument);
  EXPECT_THROW(router.Mount("m", std::make_shared<Router>()), std::invalid_argument);
  router.Mount("/m", std::make_shared<Router>());
  // The pattern is well formed but already taken, hence logic_error where malformed arguments give
  // invalid_argument.
  EXPECT_THROW(router.Mount("/m", std::make_shared<Router>()), std::logic_error);
}

TEST(Router, RoutingStateIsPooledAndDetached) {
  Router router;
  // Raw pointers kept for comparing identity after the requests are over.
  std::vector<RoutingState*> states;
  router.Handle("/*", [&states](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    states.push_back(r.routing);
    // What an earlier request left must be gone.
    EXPECT_EQ(r.routing->captures.size(), 1u);
    if (r.path == "/abort") throw AbortHandler();
    if (r.path == "/fail") throw std::runtime_error("fail");
    w.WriteHeader(204);
    co_return;
  });
  Handler root = router.handler();

  for (const char* target : {"/one", "/abort", "/two", "/fail", "/three"}) {
    Request r = MakeRequest("GET", target);
    auto served = Serve(root, r);
    // The Request outlives the loan of the state, so the pointer must be cleared, even when the
    // handler left by an exception.
    EXPECT_EQ(r.routing, nullptr) << target;
    // One idle state after each request means that it went back to the pool on the throwing paths
    // too.
    EXPECT_EQ(router.idle_routing_states(), 1u) << target;
  }
  ASSERT_EQ(states.size(), 5u);
  // Five requests in sequence, one state: each took what the one before had returned.
  for (RoutingState* s : states) EXPECT_EQ(s, states.front());
}

TEST(Router, ConcurrentRequestsHoldDistinctStates) {
  Router router;
  asio::io_context io;
  // Never expires by itself; the cancel in the "/go" request is what opens the gate.
  asio::steady_timer gate(io, asio::steady_timer::time_point::max());
  std::vector<RoutingState*> states;
  router.Handle("/*", [&](ResponseWriter&, Request& r) -> asio::awaitable<void> {
    states.push_back(r.routing);
    if (r.path == "/wait") {
      boost::system::error_code ec;
      // redirect_error puts the cancellation into `ec`, so that the wait ends normally and not
      // with an exception.
      co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } else {
      gate.cancel();
    }
  });
  Handler root = router.handler();
  Request first = MakeRequest("GET", "/wait");
  Request second = MakeRequest("GET", "/go");
  BufferedResponse w1, w2;
  int done = 0;
  // "/wait" has to be started first. A cancel with nobody waiting has no effect, and a later wait
  // on this timer would keep run() from returning.
  asio::co_spawn(io, root(w1, first), [&](std::exception_ptr) { ++done; });
  asio::co_spawn(io, root(w2, second), [&](std::exception_ptr) { ++done; });
  io.run();
  EXPECT_EQ(done, 2);
  ASSERT_EQ(states.size(), 2u);
  // The first request was suspended with its state in hand when the second asked for one, so the
  // pool had to supply another.
  EXPECT_NE(states[0], states[1]);
  EXPECT_EQ(router.idle_routing_states(), 2u);
}

}  // namespace
}  // namespace relay::server

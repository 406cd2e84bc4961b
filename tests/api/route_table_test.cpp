// The router assembled as the service assembles it (client address, recovery, trailing slash,
// then a stand-in for the request log; /health, /dicomWeb and /auth), driven case by case.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/handlers/auth.h"
#include "api/handlers/healthcheck.h"
#include "api/middleware/client_address.h"
#include "api/middleware/recovery.h"
#include "api/middleware/trailing_slash.h"
#include "api/stderr_capture.h"
#include "server/router.h"
#include "server/run_handler.h"
#include "logger/logger.h"

namespace relay::api {
namespace {

using server::testing::MakeRequest;

// What the stand-in request log saw when the rest of the chain returned.
struct Record {
  std::string remote_addr;
  std::string path;
  int status;
};

// Builds a new router for every test, so records and pooled states start out empty. Requests go in
// through Serve(), and what the inner steps saw is read back from `records_` and `states_`.
class RouteTable : public ::testing::Test {
 protected:
  // `records_` and `states_` have initialisers of their own, so they already exist when this body
  // runs and the lambdas can copy the pointers.
  RouteTable() : logger_(log::Level::kInfo, -1) {
    auto top = std::make_shared<server::Router>();
    // Steps run in the order they are added, outermost first. The address is therefore settled
    // before the log reads it, and the log stands inside recovery, so a failure passes through the
    // log before it is caught.
    top->Use(middleware::ClientAddress());
    top->Use(middleware::Recoverer());
    top->Use(middleware::StripSlashes());
    top->Use([records = records_](server::Handler next) -> server::Handler {
      return [records, next = std::move(next)](server::ResponseWriter& w,
                                               server::Request& r) -> asio::awaitable<void> {
        // A reference cast throws when the type does not fit, so no step added above may hand on a
        // wrapped writer.
        server::BufferedResponse& reply = dynamic_cast<server::BufferedResponse&>(w);
        co_await next(w, r);
        // Reached only when the rest of the chain returned normally. An exception from `next`
        // skips it, which is why failed requests leave no record.
        records->push_back({r.remote_addr, r.path, reply.status()});
      };
    });
    top->Get("/health", handlers::HealthCheck);
    top->Get("/test/panic", [](server::ResponseWriter&, server::Request&) -> asio::awaitable<void> {
      throw middleware::Panic("handler gave up");
      co_return;
    });
    top->Get("/test/abort", [](server::ResponseWriter&, server::Request&) -> asio::awaitable<void> {
      throw server::AbortHandler();
      co_return;
    });

    auto dicom = std::make_shared<server::Router>();
    // This step belongs to the sub-router, so its header appears only on replies from below
    // /dicomWeb and proves that mounted steps run.
    dicom->Use([](server::Handler next) -> server::Handler {
      return [next = std::move(next)](server::ResponseWriter& w,
                                      server::Request& r) -> asio::awaitable<void> {
        w.header().Set("X-Audit", "seen");
        co_await next(w, r);
      };
    });
    dicom->Handle(
        "/*",
        [states = states_](server::ResponseWriter& w, server::Request& r) -> asio::awaitable<void> {
          // The pointer is kept only to compare identities later. The state goes back to the pool
          // after the request, so its contents must not be read through this.
          states->push_back(r.routing);
          w.header().Set("X-Route", "dicom");
          w.header().Set("X-Path", r.path);
          w.Write("capture:" + std::string(r.routing->Capture("*")));
          co_return;
        });
    top->Mount("/dicomWeb", dicom);

    auto auth = std::make_shared<server::Router>();
    // Both route lambdas hold a share of the handler, which keeps it alive after the constructor
    // returns.
    std::shared_ptr<handlers::AuthHandler> auth_handler = handlers::NewAuthHandler(logger_);
    auth->Post("/login", [auth_handler](server::ResponseWriter& w, server::Request& r) {
      return auth_handler->Login(w, r);
    });
    auth->Post("/logout", [auth_handler](server::ResponseWriter& w, server::Request& r) {
      return auth_handler->Logout(w, r);
    });
    top->Mount("/auth", auth);

    // The router itself is kept as well as its handler, because the tests ask it how many routing
    // states lie idle.
    top_ = top;
    root_ = top->handler();
  }

  server::testing::Served Serve(std::string_view method, std::string_view target,
                              server::testing::HeaderLines headers = {}) {
    server::Request r = MakeRequest(method, target, headers);
    return server::testing::Serve(root_, r);
  }

  // Declared first and so destroyed last, after the router whose handlers were built with it.
  log::Logger logger_;
  std::shared_ptr<std::vector<Record>> records_ = std::make_shared<std::vector<Record>>();
  std::shared_ptr<std::vector<server::RoutingState*>> states_ =
      std::make_shared<std::vector<server::RoutingState*>>();
  std::shared_ptr<server::Router> top_;
  server::Handler root_;
};

constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kLogin =
    "{\"message\":\"Login functionality will be implemented in a future version\"}\n";
constexpr const char* kLogout =
    "{\"message\":\"Logout functionality will be implemented in a future version\"}\n";

TEST_F(RouteTable, RoutesAndRefusesAsListed) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;   // exact, or "health" for the health reply
    const char* allow;  // "" when there must be no Allow line
  };
  // A GET route does not answer HEAD, and the 405 names the allowed method. "get" and PROPFIND are
  // not methods the router knows, so they get 405 without an Allow line, even below /dicomWeb,
  // where the route takes any known method. "/health//" loses one slash and still finds no route.
  const Case cases[] = {
      {"GET", "/health", 200, "health", ""},
      {"GET", "/health/", 200, "health", ""},
      {"GET", "/health//", 404, kNotFound, ""},
      {"GET", "//health", 404, kNotFound, ""},
      {"HEAD", "/health", 405, "", "GET"},
      {"POST", "/health", 405, "", "GET"},
      {"OPTIONS", "/health", 405, "", "GET"},
      {"HEAD", "/health/", 405, "", "GET"},
      {"get", "/health", 405, "", ""},
      {"PROPFIND", "/dicomWeb/studies", 405, "", ""},
      {"GET", "/", 404, kNotFound, ""},
      {"GET", "/dicomWebX", 404, kNotFound, ""},
      {"GET", "/dicomweb/studies", 404, kNotFound, ""},
      {"GET", "/Health", 404, kNotFound, ""},
      {"GET", "/dicomWeb", 200, "capture:", ""},
      {"TRACE", "/dicomWeb/x", 200, "capture:x", ""},
      {"DELETE", "/dicomWeb/studies/1.2.3", 200, "capture:studies/1.2.3", ""},
      {"POST", "/auth/login", 200, kLogin, ""},
      {"POST", "/auth/login/", 200, kLogin, ""},
      {"POST", "/auth/logout", 200, kLogout, ""},
      {"POST", "/auth/logout/", 200, kLogout, ""},
      {"GET", "/auth/login", 405, "", "POST"},
      {"HEAD", "/auth/logout", 405, "", "POST"},
      {"POST", "/auth", 404, kNotFound, ""},
      {"POST", "/auth/", 404, kNotFound, ""},
      {"POST", "/auth/login/x", 404, kNotFound, ""},
      {"POST", "/auth/Login", 404, kNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto served = Serve(c.method, c.target);
    const server::BufferedResponse& reply = served.reply;
    EXPECT_FALSE(served.escaped);
    EXPECT_EQ(reply.status(), c.status);
    // The health reply carries a timestamp, so only its fixed beginning can be compared.
    if (std::string_view(c.body) == "health") {
      EXPECT_TRUE(reply.body().starts_with("{\"status\":\"ok\",\"timestamp\":\"")) << reply.body();
    } else {
      EXPECT_EQ(reply.body(), c.body);
    }
    std::vector<std::string_view> allow = reply.headers().Values("Allow");
    if (*c.allow == '\0') {
      EXPECT_TRUE(allow.empty());
    } else {
      EXPECT_EQ(allow, std::vector<std::string_view>{c.allow});
    }
    if (c.status == 405) {
      EXPECT_FALSE(reply.headers().Has("Content-Type"));
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.headers().Get("X-Content-Type-Options"), "nosniff");
    }
    // Every reply passed the request log.
    ASSERT_FALSE(records_->empty());
    // Compares the log's view with the reply, so that refusals from the router, 404 and 405
    // included, are shown to pass through the log with their real status.
    EXPECT_EQ(records_->back().status, c.status);
  }
  // One record for each case: none was skipped and none was written twice.
  EXPECT_EQ(records_->size(), std::size(cases));
}

TEST_F(RouteTable, DicomWebCaptureIsThePathBelowThePrefix) {
  struct Case {
    const char* target;
    const char* capture;
  };
  // An escaped slash stays "%2F" in the capture, as in "a%2Fb". With a trailing slash the routing
  // path comes from the decoded path, so "a%2Fb/" gives "a/b". One slash at most is removed, dot
  // segments are left as they are, and the query is no part of the capture.
  const Case cases[] = {
      {"/dicomWeb/studies/1.2.3/series", "studies/1.2.3/series"},
      {"/dicomWeb/studies/", "studies"},
      {"/dicomWeb", ""},
      {"/dicomWeb/", ""},
      {"/dicomWeb//", ""},
      {"/dicomWeb/a%2Fb", "a%2Fb"},
      {"/dicomWeb/a%20b", "a b"},
      {"/dicomWeb/a%2Fb/", "a/b"},
      {"/dicomWeb//studies", "/studies"},
      {"/dicomWeb/studies/../x", "studies/../x"},
      {"/dicomWeb/studies?x=1", "studies"},
  };
  for (const Case& c : cases) {
    auto served = Serve("GET", c.target);
    EXPECT_EQ(served.reply.body(), std::string("capture:") + c.capture) << c.target;
    EXPECT_EQ(served.reply.headers().Get("X-Audit"), "seen") << c.target;
    // The handler still sees the request's own path, slash and all.
    server::Request sent = MakeRequest("GET", c.target);
    EXPECT_EQ(served.reply.headers().Get("X-Path"), sent.path) << c.target;
  }
  for (std::string_view method : server::kRouterMethods) {
    auto served = Serve(method, "/dicomWeb/studies");
    EXPECT_EQ(served.reply.body(), "capture:studies") << method;
  }
  // One pooled routing state served every request, shared with the sub-router.
  ASSERT_FALSE(states_->empty());
  // The requests run one after another, so each can reuse the state that the last one gave back. A
  // different pointer would mean a second state had been made.
  for (server::RoutingState* s : *states_) EXPECT_EQ(s, states_->front());
  EXPECT_EQ(top_->idle_routing_states(), 1u);
}

TEST_F(RouteTable, ClientAddressReachesTheRequestLog) {
  struct Case {
    server::testing::HeaderLines headers;
    const char* seen;
  };
  // The first entry of X-Forwarded-For is taken. A header that is present but holds no plain
  // address, such as "fe80::1%eth0" with its zone, leaves the connection's address in place, and
  // an unusable X-Real-IP does not fall through to X-Forwarded-For.
  const Case cases[] = {
      {{{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "203.0.113.7"},
      {{{"X-Real-IP", "not-an-address"}, {"X-Forwarded-For", "203.0.113.7"}}, "192.0.2.10:54321"},
      {{{"True-Client-IP", "fe80::1%eth0"}}, "192.0.2.10:54321"},
      {{{"True-Client-IP", "2001:db8::7"}}, "2001:db8::7"},
  };
  for (const Case& c : cases) {
    // The reply does not matter here; the address is read from the record that the request leaves
    // behind.
    Serve("GET", "/health", c.headers);
    ASSERT_FALSE(records_->empty());
    EXPECT_EQ(records_->back().remote_addr, c.seen);
  }
}

TEST_F(RouteTable, FailingHandlerGives500AndNoRequestRecord) {
  // Capturing must begin before the first request, as the report is written while the request is
  // being served.
  testing::StderrCapture capture;
  auto served = Serve("GET", "/test/panic");
  auto upgrade = Serve("GET", "/test/panic", {{"Connection", "Upgrade"}});
  std::string report = testing::WithoutColour(capture.Take());

  EXPECT_FALSE(served.escaped);
  EXPECT_EQ(served.reply.written_status(), 500);
  EXPECT_TRUE(served.reply.body().empty());
  EXPECT_FALSE(upgrade.escaped);
  EXPECT_EQ(upgrade.reply.written_status(), 0);  // the server completes it as 200
  EXPECT_TRUE(records_->empty());
  // One report per failure.
  size_t first = report.find("\n panic: handler gave up\n \n -> ");
  ASSERT_NE(first, std::string::npos) << report;
  // Searching from one past the first match finds the second request's report. It shows that an
  // upgrade request is reported too, although it gets no status.
  EXPECT_NE(report.find("\n panic: handler gave up\n", first + 1), std::string::npos);
  // The failure passed through the handler and the log step, and the routing state still went back
  // to the pool.
  EXPECT_EQ(top_->idle_routing_states(), 1u);
}

TEST_F(RouteTable, AbortLeavesTheChainAndStillReturnsTheRoutingState) {
  testing::StderrCapture capture;
  auto served = Serve("GET", "/test/abort");
  // Recovery lets this exception through, so it has to be present here before it can be rethrown
  // and its type checked.
  ASSERT_TRUE(served.escaped);
  EXPECT_THROW(std::rethrow_exception(served.escaped), server::AbortHandler);
  EXPECT_TRUE(capture.Take().empty());
  EXPECT_TRUE(records_->empty());
  // A state lost on the way out would make this 0.
  EXPECT_EQ(top_->idle_routing_states(), 1u);
  // The router must still work after an abort. This request takes the returned state and gives it
  // back, so the count stays at 1 and does not grow to 2.
  EXPECT_EQ(Serve("GET", "/health").reply.status(), 200);
  EXPECT_EQ(top_->idle_routing_states(), 1u);
}

}  // namespace
}  // namespace relay::api

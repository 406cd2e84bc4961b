/*
 * Wraps a handler so that each request is first sorted into preflight or ordinary. A preflight is
 * answered here and the wrapped handler is never run; an ordinary request gets its headers first
 * and then goes on. Both paths ask the same shared, constant `CorsPolicy`, and both add `Vary`
 * before they ask it, so a refusal carries it too.
 */
#include "api/cors.h"

#include <memory>
#include <utility>

#include "api/cors_policy.h"
#include "api/header_list.h"

namespace relay::api {
namespace {

// An OPTIONS request without a value in this header is an ordinary one and goes on to the next
// handler.
bool IsPreflight(const server::Request& request) {
  return request.method == "OPTIONS" &&
         !request.headers.Get("Access-Control-Request-Method").empty();
}

// Changes only a to z, whatever the locale; other bytes pass through as they are.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void AnswerPreflight(const CorsPolicy& policy, server::ResponseWriter& w,
                     const server::Request& request) {
  http::Headers& h = w.header();
  // Each on its own line: caches key on all three.
  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");

  const std::string_view origin = request.headers.Get("Origin");
  const std::string_view method = request.headers.Get("Access-Control-Request-Method");
  // A request without an origin gets no permissions, even under a policy that allows all origins.
  if (!origin.empty() && policy.IsOriginAllowed(origin) && CorsPolicy::IsMethodAllowed(method)) {
    const std::vector<std::string> names =
        ParseHeaderList(request.headers.Get("Access-Control-Request-Headers"));
    // One name outside the list withholds all the permission headers, not just that name.
    if (CorsPolicy::AreHeadersAllowed(names)) {
      h.Set("Access-Control-Allow-Origin", policy.allows_all_origins() ? "*" : origin);
      // The policy ignores letter case, so a request for "put" is allowed and answered as "PUT".
      h.Set("Access-Control-Allow-Methods", UpperAscii(method));
      // An empty list passes the check above; the header is then left out rather than sent empty.
      // Two names come out as "Accept, Content-Type".
      if (!names.empty()) {
        std::string joined;
        for (const std::string& name : names) {
          if (!joined.empty()) joined.append(", ");
          joined.append(name);
        }
        h.Set("Access-Control-Allow-Headers", joined);
      }
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Max-Age", CorsPolicy::kMaxAgeSeconds);
    }
  }
  // A refused preflight is answered the same way, only without permissions.
  w.WriteHeader(200);
}

void AddActualRequestHeaders(const CorsPolicy& policy, server::ResponseWriter& w,
                             const server::Request& request) {
  http::Headers& h = w.header();
  // Added before the early return, so a cache also keeps replies without permissions apart by
  // origin.
  h.Add("Vary", "Origin");
  const std::string_view origin = request.headers.Get("Origin");
  if (origin.empty() || !policy.IsOriginAllowed(origin) ||
      !CorsPolicy::IsMethodAllowed(request.method)) {
    return;
  }
  h.Set("Access-Control-Allow-Origin", policy.allows_all_origins() ? "*" : origin);
  h.Set("Access-Control-Expose-Headers", CorsPolicy::kExposedHeaders);
  h.Set("Access-Control-Allow-Credentials", "true");
}

// `policy` and `next` belong to the step's handler, which lives in the chain for as long as the
// server runs.
asio::awaitable<void> Apply(const CorsPolicy& policy, const server::Handler& next,
                            server::ResponseWriter& w, server::Request& request) {
  if (IsPreflight(request)) {
    AnswerPreflight(policy, w, request);
    co_return;
  }
  // Must come before `next`: the handler may send the header block, and later additions would miss
  // the reply.
  AddActualRequestHeaders(policy, w, request);
  co_await next(w, request);
}

}  // namespace

server::Middleware Cors(const std::vector<std::string>& allowed_origins) {
  // The middleware and every handler it wraps share this one policy through the captured pointer,
  // which also keeps it alive.
  auto policy = std::make_shared<const CorsPolicy>(allowed_origins);
  return [policy](server::Handler next) -> server::Handler {
    return [policy, next = std::move(next)](server::ResponseWriter& w, server::Request& request) {
      return Apply(*policy, next, w, request);
    };
  };
}

}  // namespace relay::api

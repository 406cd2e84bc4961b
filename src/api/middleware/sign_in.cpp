/*
 * Lets a request through to the inner steps only when the verifier allows its token. Apply takes
 * the token from the header that the mode names, awaits the decision, and then either logs and
 * refuses the request or strips the credentials and runs the rest under the audit step. The
 * request ID must be set by an earlier step for the denial record to carry it.
 */
#include "api/middleware/sign_in.h"

#include <utility>

#include "api/middleware/logging.h"
#include "api/middleware/request_id.h"
#include "api/texts.h"
#include "http/headers.h"
#include "server/error_reply.h"

namespace relay::api::middleware {
namespace {

using Outcome = signin::Decision::Outcome;

constexpr std::string_view kChallenge = R"(Bearer realm="dicomweb-relay")";
constexpr std::string_view kRetryAfterSeconds = "30";

// A reason as a quoted-string's content: the reasons are the verifier's own short texts and
// claim names from the configuration, kept to printable ASCII without quotes or backslashes.
std::string QuotedContent(std::string_view text) {
  // Dropping quotes, backslashes and control characters keeps the reason from ending the quoted
  // string or the header line early: a"b becomes ab.
  std::string out;
  for (char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}

std::string Challenge(std::string_view error, std::string_view reason) {
  // With "invalid_token" and "expired" the result is: Bearer realm="dicomweb-relay",
  // error="invalid_token", error_description="expired". Only the reason is filtered, so `error`
  // must be a plain literal.
  std::string out(kChallenge);
  out.append(R"(, error=")").append(error).append(R"(", error_description=")");
  out.append(QuotedContent(reason)).append("\"");
  return out;
}

void Refuse(server::ResponseWriter& w, const signin::Decision& decision) {
  http::Headers& h = w.header();
  // The viewer reads the challenge to sign in again, cross-origin too.
  if (h.Has("Access-Control-Expose-Headers")) {
    h.Set("Access-Control-Expose-Headers", "Link, WWW-Authenticate");
  }
  switch (decision.outcome) {
    case Outcome::kNoToken:
      h.Set("WWW-Authenticate", kChallenge);
      server::WriteErrorReply(w, 401, texts::kSignInRequired);
      return;
    case Outcome::kInvalid:
      h.Set("WWW-Authenticate", Challenge("invalid_token", decision.reason));
      server::WriteErrorReply(w, 401, texts::kInvalidToken);
      return;
    case Outcome::kInsufficient:
      h.Set("WWW-Authenticate", Challenge("insufficient_scope", decision.reason));
      server::WriteErrorReply(w, 403, texts::kInsufficientScope);
      return;
    // Apply does not call Refuse for kAllowed; if it ever came here, the answer would still be a
    // refusal.
    case Outcome::kUnavailable:
    case Outcome::kAllowed:
      h.Set("Retry-After", kRetryAfterSeconds);
      server::WriteErrorReply(w, 503, texts::kSignInUnavailable);
      return;
  }
}

// `verifier`, `logger` and `next` belong to the step's handler, which lives in the chain for as
// long as the server runs.
asio::awaitable<void> Apply(const signin::Verifier& verifier, signin::Mode mode,
                            const log::Logger& logger, const server::Handler& next,
                            server::ResponseWriter& w, server::Request& request) {
  // An empty token is passed on too, leaving that case to the verifier. The temporary string lives
  // until the co_await completes, so a view of it stays valid while Verify is suspended.
  const signin::Decision decision = co_await verifier.Verify(RequestToken(request, mode));
  if (decision.outcome != Outcome::kAllowed) {
    logger.Warn(texts::kLogAccessDenied,
                {log::Text("reason", decision.reason), log::Text("method", request.method),
                 log::Text("path", request.path),
                 log::Text("request_id", request.headers.Get(kRequestIdHeader))});
    Refuse(w, decision);
    co_return;
  }
  // The viewer's credentials stay here: the store gets the service's own token.
  request.headers.Remove(signin::kAuthorizationHeader);
  // Both headers go whatever the mode, so a credential in the one that was not checked is not
  // passed on either.
  request.headers.Remove(signin::kIapHeader);
  // Awaited here because `decision` lives in this frame and the audit step holds only a view of
  // the user name.
  co_await AuditRequest(logger, next, w, request, decision.user);
}

}  // namespace

std::string RequestToken(const server::Request& request, signin::Mode mode) {
  // This mode does not fall back to the Authorization header.
  if (mode == signin::Mode::kIap) {
    return std::string(http::TrimBlanks(request.headers.Get(signin::kIapHeader)));
  }
  const std::string_view value =
      http::TrimBlanks(request.headers.Get(signin::kAuthorizationHeader));
  constexpr std::string_view kScheme = "Bearer";
  // The length test rejects a bare "Bearer" and makes the index below it valid. The scheme ignores
  // case and needs a blank after it: "bearer  abc" gives "abc", "BearerX abc" gives an empty
  // token.
  if (value.size() <= kScheme.size() ||
      !http::EqualsIgnoreCase(value.substr(0, kScheme.size()), kScheme) ||
      (value[kScheme.size()] != ' ' && value[kScheme.size()] != '\t')) {
    return {};
  }
  return std::string(http::TrimBlanks(value.substr(kScheme.size())));
}

// `verifier` and `logger` are captured by reference and must outlive the middleware and its
// handlers.
server::Middleware SignIn(const signin::Verifier& verifier, signin::Mode mode,
                          const log::Logger& logger) {
  return [&verifier, mode, &logger](server::Handler next) -> server::Handler {
    return [&verifier, mode, &logger, next = std::move(next)](server::ResponseWriter& w,
                                                              server::Request& request) {
      return Apply(verifier, mode, logger, next, w, request);
    };
  };
}

}  // namespace relay::api::middleware

/*
 * Replaces the store's base by the service's own in the URLs of a held reply, in headers and body.
 * The constructor settles the store's base and, when configured, the public one; Apply then gets a
 * rewriter for each reply through ForRequest and ServiceBase and passes it to RewriteHeaders and
 * RewriteBody. An empty store_base_ is the off switch, which both Apply and ForRequest test first.
 * The fields are not changed after construction, so calls for different replies share only
 * settings.
 */
#include "api/handlers/store_url_rewrite.h"

#include <utility>

#include "api/texts.h"
#include "http/limits.h"
#include "store_urls/reply_body.h"

namespace relay::api::handlers {
namespace {

// A Host that may stand in a URL: a name or address and an optional port, nothing else.
bool IsUrlHost(std::string_view host) {
  // The Host "a:8080" passes and "a/b" does not: characters such as '/', '@' and '?' would let the
  // viewer's header add a path, user info or a query to the base made in ServiceBase.
  if (host.empty()) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void NotRewritten(const log::Logger& logger, std::string_view reason) {
  logger.Debug(texts::kLogStoreUrlsNotRewritten, {log::Text("reason", reason)});
}

}  // namespace

// The bound is tested before the cast, as a negative setting would otherwise turn into a huge
// unsigned one; zero and below give the default.
StoreUrlRewrite::StoreUrlRewrite(const config::Config& cfg)
    : max_decoded_(cfg.server.max_response_body_bytes > 0
                       ? static_cast<uint64_t>(cfg.server.max_response_body_bytes)
                       : http::kDefaultMaxBodyBytes) {
  if (!cfg.google.rewrite_store_urls) return;
  store_base_ = store_urls::UrlBase::Parse(store::DicomWebBase(cfg.google));
  // Trailing slashes go because ServiceBase appends "/dicomWeb" with its own; a setting of slashes
  // alone ends up empty, so the request's Host is used instead.
  std::string_view base = cfg.server.public_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  public_base_ = std::string(base);
}

std::optional<std::string> StoreUrlRewrite::ServiceBase(const server::Request& request,
                                                        std::string_view scheme) const {
  std::string base;
  if (!public_base_.empty()) {
    base = public_base_;
  } else {
    if (!IsUrlHost(request.host)) return std::nullopt;
    base.append(scheme).append("://").append(request.host);
  }
  base.append("/dicomWeb");
  return base;
}

std::string_view RequestScheme(const server::Request& request) {
  return request.tls ? "https" : "http";
}

std::optional<store_urls::UrlRewriter> StoreUrlRewrite::ForRequest(
    const server::Request& request, const log::Logger& logger) const {
  if (!store_base_) return std::nullopt;
  std::optional<std::string> service = ServiceBase(request, RequestScheme(request));
  if (!service) {
    if (logger.Enabled(log::Level::kDebug)) {
      NotRewritten(logger, "no usable Host header and no server.public_base_url");
    }
    return std::nullopt;
  }
  return store_urls::UrlRewriter(*store_base_, std::move(*service));
}

void StoreUrlRewrite::RewriteHeaders(http::Headers& headers, const store_urls::UrlRewriter& urls) {
  for (const std::string_view name : {"Location", "Content-Location"}) {
    if (std::optional<std::string> url = urls.Rewrite(http::TrimBlanks(headers.Get(name)))) {
      headers.Set(name, *url);
    }
  }
}

void StoreUrlRewrite::RewriteBody(std::string& body, http::Headers& headers,
                                  const store_urls::UrlRewriter& urls,
                                  const log::Logger& logger) const {
  // Without debug records no one reads why a body stayed, so a JSON body that cannot name the
  // store is passed over without the full check.
  const bool explain = logger.Enabled(log::Level::kDebug);
  store_urls::BodyRewrite rewrite =
      store_urls::RewriteReplyBody(body, headers.Get("Content-Type"),
                                   headers.Get("Content-Encoding"), urls, max_decoded_, explain);
  if (rewrite.body) {
    body = std::move(*rewrite.body);
    // The size is read after the new body is in place, since a rewritten URL can differ in length;
    // a reply that came without the line does not gain one.
    if (headers.Has("Content-Length")) headers.Set("Content-Length", std::to_string(body.size()));
  } else if (!rewrite.reason.empty() && explain) {
    NotRewritten(logger, rewrite.reason);
  }
}

void StoreUrlRewrite::Apply(store::Response& reply, const server::Request& request,
                            const log::Logger& logger) const {
  if (!store_base_) return;
  const bool body_may_hold =
      store_urls::IsRewritableType(reply.headers.Get("Content-Type")) && !reply.body.empty();
  // Leaves before ForRequest, so that a reply with no place for a URL does not cause a debug
  // record about its Host.
  if (!body_may_hold && !reply.headers.Has("Location") && !reply.headers.Has("Content-Location")) {
    return;
  }
  std::optional<store_urls::UrlRewriter> urls = ForRequest(request, logger);
  if (!urls) return;
  RewriteHeaders(reply.headers, *urls);
  if (body_may_hold) RewriteBody(reply.body, reply.headers, *urls, logger);
}

}  // namespace relay::api::handlers

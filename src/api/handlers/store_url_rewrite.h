#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "logger/logger.h"
#include "server/request.h"
#include "store/client.h"
#include "store_urls/url_base.h"

namespace relay::api::handlers {

// The store's absolute URLs in a reply (BulkDataURI, RetrieveURL, part Content-Location,
// Location) turned into URLs on the service's own base, so that a viewer can follow them
// without a Google token. Built once from the configuration; keeps nothing between replies.
class StoreUrlRewrite {
 public:
  // Off when google.rewrite_store_urls is false. The store's base is the one store::Client
  // calls; the service's is server.public_base_url, or else built from each request.
  explicit StoreUrlRewrite(const config::Config& cfg);

  bool enabled() const { return store_base_.has_value(); }

  // Rewrites the held `reply` in place: its Location and Content-Location lines and, for DICOM
  // JSON, DICOM XML and multipart/related, its body (Content-Length follows). A reply that has
  // to go out as it came, although its type may hold URLs, gets a debug record saying why.
  void Apply(store::Response& reply, const server::Request& request,
             const log::Logger& logger) const;

  // The service's DICOMweb base for `request`: the public base or `scheme`://Host, then
  // "/dicomWeb"; nullopt when neither is usable.
  std::optional<std::string> ServiceBase(const server::Request& request,
                                         std::string_view scheme) const;

  // The rewriter for one reply to `request`; nullopt (and a debug record) when the service's
  // base cannot be told. The rewrite must outlive it.
  std::optional<store_urls::UrlRewriter> ForRequest(const server::Request& request,
                                                    const log::Logger& logger) const;
  // Rewrites the Location and Content-Location lines that name the store.
  static void RewriteHeaders(http::Headers& headers, const store_urls::UrlRewriter& urls);
  // Rewrites a held body of `content_type` and encoding, `headers` being the reply's (its
  // Content-Length follows); the debug record when the body has to go as it came.
  void RewriteBody(std::string& body, http::Headers& headers, const store_urls::UrlRewriter& urls,
                   const log::Logger& logger) const;

 private:
  std::optional<store_urls::UrlBase> store_base_;
  std::string public_base_;  // without a trailing "/"; empty: from the request
  uint64_t max_decoded_;
};

// The scheme the viewer used for `request`: "https" when it came over TLS, else "http".
std::string_view RequestScheme(const server::Request& request);

}  // namespace relay::api::handlers

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store_urls/url_base.h"

namespace relay::store_urls {

// What became of one reply body.
struct BodyRewrite {
  // Set: the new body, in the same Content-Encoding as the old one.
  std::optional<std::string> body;
  // Without a new body: why not, for a debug record. Empty when there was nothing to do (a type
  // that holds no URL values, an empty body, no value naming the store).
  std::string reason;
};

// Whether a reply of this Content-Type is one whose URLs are rewritten: DICOM JSON, DICOM XML,
// multipart/related (whose parts are looked at one by one).
bool IsRewritableType(std::string_view content_type);

// Rewrites the store's URLs in a reply body of `content_type`, sent with `content_encoding`
// (empty or "identity": as it is; "gzip": decoded, at most `max_decoded` bytes, rewritten and
// encoded again; any other: left alone). A body that does not parse as its type is left alone.
// `explain`: whether the reason must be told for every body that is not its type; when false
// (no one would read it), a JSON document that cannot name the store is passed over unread.
// Never throws for any input.
BodyRewrite RewriteReplyBody(std::string_view body, std::string_view content_type,
                             std::string_view content_encoding, const UrlRewriter& urls,
                             uint64_t max_decoded, bool explain = true);

}  // namespace relay::store_urls

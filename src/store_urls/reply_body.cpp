#include "store_urls/reply_body.h"

#include "common/ascii.h"
#include "common/error.h"
#include "http/headers.h"
#include "store_urls/gzip_codec.h"
#include "store_urls/json_urls.h"
#include "store_urls/media_type.h"
#include "store_urls/multipart_urls.h"
#include "store_urls/xml_urls.h"

namespace relay::store_urls {
namespace {

// The identity (not encoded) body rewritten into `out`: how many ranges were replaced, or why
// the body could not be read as its type.
Result<size_t> RewriteIdentity(std::string_view body, std::string_view content_type,
                               const UrlRewriter& urls, bool explain, std::string& out) {
  switch (KindOf(content_type)) {
    case BodyKind::kDicomJson:
      // A document that cannot name the store goes as it came, unread, unless a malformed one
      // must be told: whether it is JSON at all changes nothing in what is sent.
      if (!explain && !JsonMayNameBase(body, urls.from())) return size_t{0};
      return RewriteJsonUrls(body, urls, out);
    case BodyKind::kDicomXml:
      return RewriteXmlUrls(body, urls, out);
    case BodyKind::kMultipart: {
      const std::optional<std::string> boundary = MediaTypeParameter(content_type, "boundary");
      if (!boundary) return Error("multipart Content-Type without a boundary");
      return RewriteMultipartUrls(body, *boundary, urls, out);
    }
    case BodyKind::kOther:
      break;
  }
  return size_t{0};
}

}  // namespace

bool IsRewritableType(std::string_view content_type) {
  return KindOf(content_type) != BodyKind::kOther;
}

BodyRewrite RewriteReplyBody(std::string_view body, std::string_view content_type,
                             std::string_view content_encoding, const UrlRewriter& urls,
                             uint64_t max_decoded, bool explain) {
  BodyRewrite result;
  if (body.empty() || !IsRewritableType(content_type)) return result;
  const std::string encoding = AsciiLower(http::TrimBlanks(content_encoding));
  const bool gzip = encoding == "gzip" || encoding == "x-gzip";
  if (!gzip && !encoding.empty() && encoding != "identity") {
    result.reason = "Content-Encoding " + std::string(content_encoding) + " is not gzip";
    return result;
  }
  std::string decoded;
  std::string_view identity = body;
  if (gzip) {
    Result<std::string> plain = GunzipWhole(body, max_decoded);
    if (!plain) {
      result.reason = plain.error().Wrap("gzip body").message();
      return result;
    }
    decoded = std::move(plain).value();
    identity = decoded;
  }
  std::string out;
  Result<size_t> n = RewriteIdentity(identity, content_type, urls, explain, out);
  if (!n) {
    result.reason = n.error().message();
    return result;
  }
  if (*n == 0) return result;
  if (!gzip) {
    result.body = std::move(out);
    return result;
  }
  Result<std::string> encoded = GzipWhole(out);
  if (!encoded) {
    result.reason = encoded.error().message();
    return result;
  }
  result.body = std::move(encoded).value();
  return result;
}

}  // namespace relay::store_urls

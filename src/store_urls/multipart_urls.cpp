/*
 * Rewrites URLs in a multipart body held whole in memory, both in Content-Location headers and
 * inside DICOM JSON or XML parts. RewriteMultipartUrls walks from delimiter to delimiter; for each
 * part, ReadPartHeaders collects header edits and RewritePartBody produces the new content, and
 * both are spliced in body order. `out` is assigned only after the close delimiter has been
 * reached, so a malformed body returns an error and leaves it untouched.
 */
#include "store_urls/multipart_urls.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "http/headers.h"
#include "store_urls/json_urls.h"
#include "store_urls/media_type.h"
#include "store_urls/spliced_text.h"
#include "store_urls/xml_urls.h"

namespace relay::store_urls {
namespace {

// Replaces the bytes from begin up to but not including end. Offsets count from the start of the
// whole multipart body, not of the part.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

// The header block of one part (lines with their CRLF): the edits its Content-Location needs,
// and where its Content-Type and Content-Length values are.
struct PartHeaders {
  std::vector<Edit> edits;
  std::string_view content_type;
  std::optional<Edit> content_length;  // the value's place; text unset
};

PartHeaders ReadPartHeaders(std::string_view body, size_t begin, size_t end,
                            const UrlRewriter& urls) {
  PartHeaders h;
  size_t line = begin;
  while (line < end) {
    size_t eol = body.find("\r\n", line);
    if (eol == std::string_view::npos || eol > end) eol = end;
    const std::string_view text = body.substr(line, eol - line);
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = http::TrimBlanks(text.substr(0, colon));
      const std::string_view value = http::TrimBlanks(text.substr(colon + 1));
      const size_t value_at =
          value.empty() ? eol : line + static_cast<size_t>(value.data() - text.data());
      if (http::EqualsIgnoreCase(name, "Content-Location")) {
        if (std::optional<std::string> rewritten = urls.Rewrite(value)) {
          h.edits.push_back({value_at, value_at + value.size(), std::move(*rewritten)});
        }
      } else if (http::EqualsIgnoreCase(name, "Content-Type")) {
        // A later Content-Type line replaces an earlier one. With none the view stays empty,
        // KindOf gives kOther and the part body is left alone.
        h.content_type = value;
      } else if (http::EqualsIgnoreCase(name, "Content-Length")) {
        h.content_length = Edit{value_at, value_at + value.size(), {}};
      }
    }
    line = eol + 2;
  }
  return h;
}

// The part body rewritten when it is a DICOM JSON or XML document that names the base.
std::optional<std::string> RewritePartBody(std::string_view part, std::string_view content_type,
                                           const UrlRewriter& urls) {
  std::string out;
  Result<size_t> n = size_t{0};
  switch (KindOf(content_type)) {
    case BodyKind::kDicomJson:
      // This plain byte search spares a full JSON parse for parts that cannot name the base.
      if (!JsonMayNameBase(part, urls.from())) return std::nullopt;
      n = RewriteJsonUrls(part, urls, out);
      break;
    case BodyKind::kDicomXml:
      n = RewriteXmlUrls(part, urls, out);
      break;
    case BodyKind::kMultipart:
    case BodyKind::kOther:
      return std::nullopt;
  }
  // A part that fails to parse is treated like one with nothing to change: its body stays as it
  // came, and the other parts are still rewritten.
  if (!n.ok() || *n == 0) return std::nullopt;
  return out;
}

}  // namespace

Result<size_t> RewriteMultipartUrls(std::string_view body, std::string_view boundary,
                                    const UrlRewriter& urls, std::string& out) {
  if (boundary.empty()) return Error("multipart body without a boundary");
  const std::string delimiter = "\r\n--" + std::string(boundary);
  const std::string_view dash_boundary = std::string_view(delimiter).substr(2);
  size_t p = 0;
  if (!body.starts_with(dash_boundary)) {
    p = body.find(delimiter);
    if (p == std::string_view::npos) return Error("multipart body without its boundary");
    // Steps over the CRLF, because each round of the loop expects p at the "--" of a boundary.
    p += 2;
  }
  SplicedText spliced(body);
  while (true) {
    p += dash_boundary.size();
    if (body.substr(p).starts_with("--")) break;  // the close delimiter
    while (p < body.size() && (body[p] == ' ' || body[p] == '\t')) ++p;
    if (!body.substr(p).starts_with("\r\n")) return Error("multipart delimiter without CRLF");
    const size_t headers_begin = p + 2;
    size_t headers_end = headers_begin;  // past the last header line's CRLF
    size_t part_begin = headers_begin + 2;
    if (!body.substr(headers_begin).starts_with("\r\n")) {
      const size_t blank = body.find("\r\n\r\n", headers_begin);
      if (blank == std::string_view::npos) return Error("multipart part without a header end");
      // If the only header is "A: 1" at offset 100, blank is 104, headers_end 106 and part_begin
      // 108.
      headers_end = blank + 2;
      part_begin = blank + 4;
    }
    const size_t part_end = body.find(delimiter, part_begin);
    if (part_end == std::string_view::npos) {
      return Error("multipart body without its close delimiter");
    }
    PartHeaders h = ReadPartHeaders(body, headers_begin, headers_end, urls);
    std::optional<std::string> part =
        RewritePartBody(body.substr(part_begin, part_end - part_begin), h.content_type, urls);
    // The length needs correcting only when the body was rewritten. Its line may stand before
    // Content-Location, so the edits are sorted back into body order before they are spliced.
    if (part && h.content_length) {
      h.content_length->text = std::to_string(part->size());
      h.edits.push_back(std::move(*h.content_length));
      std::sort(h.edits.begin(), h.edits.end(),
                [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    }
    for (const Edit& e : h.edits) spliced.Replace(e.begin, e.end, e.text);
    if (part) spliced.Replace(part_begin, part_end, *part);
    // The CRLF before a boundary belongs to the delimiter, so it is left out of the part's bytes
    // and length and skipped here.
    p = part_end + 2;
  }
  const size_t replaced = spliced.replaced();
  if (replaced > 0) out = spliced.Finish();
  return replaced;
}

}  // namespace relay::store_urls

/*
 * Sorts Content-Type values into the kinds of body the rewriters handle, by the text before the
 * first ';', and finds single parameters by scanning what follows it from left to right.
 */
#include "store_urls/media_type.h"

#include "common/ascii.h"
#include "http/headers.h"

namespace relay::store_urls {

// With no ';' the whole value is the type, since substr clamps a length of npos. An empty or
// unlisted type gives kOther.
BodyKind KindOf(std::string_view content_type) {
  const std::string type =
      AsciiLower(http::TrimBlanks(content_type.substr(0, content_type.find(';'))));
  if (type == "application/dicom+json") return BodyKind::kDicomJson;
  if (type == "application/dicom+xml") return BodyKind::kDicomXml;
  if (type == "multipart/related") return BodyKind::kMultipart;
  return BodyKind::kOther;
}

std::optional<std::string> MediaTypeParameter(std::string_view content_type,
                                              std::string_view name) {
  size_t p = content_type.find(';');
  while (p != std::string_view::npos && p < content_type.size()) {
    ++p;
    while (p < content_type.size() && (content_type[p] == ' ' || content_type[p] == '\t')) ++p;
    const size_t eq = content_type.find_first_of("=;", p);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = http::TrimBlanks(content_type.substr(p, eq - p));
    // A piece with no '=', such as "a" in "x/y; a; b=1", is skipped and the scan goes on from its
    // ';'.
    if (content_type[eq] == ';') {
      p = eq;
      continue;
    }
    std::string value;
    size_t q = eq + 1;
    while (q < content_type.size() && (content_type[q] == ' ' || content_type[q] == '\t')) ++q;
    if (q < content_type.size() && content_type[q] == '"') {
      ++q;
      while (q < content_type.size() && content_type[q] != '"') {
        // The backslash is dropped and the byte after it kept, so an escaped quote does not end
        // the value.
        if (content_type[q] == '\\' && q + 1 < content_type.size()) ++q;
        value.push_back(content_type[q++]);
      }
      if (q >= content_type.size()) return std::nullopt;  // unterminated quote
      // Searching from the closing quote keeps a ';' inside the quotes from counting as a
      // separator.
      p = content_type.find(';', q);
    } else {
      const size_t end = content_type.find(';', q);
      value = std::string(http::TrimBlanks(content_type.substr(q, end - q)));
      p = end;
    }
    if (http::EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace relay::store_urls

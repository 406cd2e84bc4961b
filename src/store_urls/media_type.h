#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay::store_urls {

// The document kinds whose URL values can be rewritten.
enum class BodyKind { kOther, kDicomJson, kDicomXml, kMultipart };

// The kind named by a Content-Type value ("application/dicom+json; charset=utf-8",
// "multipart/related; type=...; boundary=..."), letter case ignored.
BodyKind KindOf(std::string_view content_type);

// The value of parameter `name` (letter case ignored) of a Content-Type value, a quoted one
// unquoted; nullopt when absent.
std::optional<std::string> MediaTypeParameter(std::string_view content_type, std::string_view name);

}  // namespace relay::store_urls

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store_urls/url_base.h"

namespace relay::store_urls {

// Rewrites, in an XML document (DICOM's native XML: BulkData uri="…", <Value>…</Value>), every
// attribute value and every text between tags whose decoded text (entities and character
// references resolved; leading blanks of a text skipped) begins with the rewriter's base. Only
// the base part is written anew; the rest keeps its entities, and every other byte stays as it
// is. Comments, processing instructions, CDATA sections and the document type are passed over.
// Fills `out` and returns the number of values rewritten (`out` is left alone when that is 0);
// a document that is not well-formed (unbalanced tags, a bad entity, a stray "<") is an error.
Result<size_t> RewriteXmlUrls(std::string_view xml, const UrlRewriter& urls, std::string& out);

}  // namespace relay::store_urls

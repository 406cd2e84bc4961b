#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store_urls/url_base.h"

namespace relay::store_urls {

// Rewrites a multipart body (RFC 2046 framing with `boundary`): the Content-Location line of
// every part that names the rewriter's base, and the URL values of every part whose
// Content-Type is DICOM JSON or XML (a part's own Content-Length follows; a malformed part is
// left as it is). No other part body is touched, and preamble, delimiters, padding and epilogue
// stay as they are. Fills `out` and returns the number of ranges replaced (`out` is left alone
// when that is 0); a body without the boundary's framing, or without its close delimiter, is an
// error.
Result<size_t> RewriteMultipartUrls(std::string_view body, std::string_view boundary,
                                    const UrlRewriter& urls, std::string& out);

}  // namespace relay::store_urls

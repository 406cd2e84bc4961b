#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "store_urls/url_base.h"

namespace relay::store_urls {

// Rewrites, in a JSON document, every string value (member names are left alone) whose decoded
// text begins with the rewriter's base. Only the base part of such a value is written anew;
// the rest of the value keeps its escapes, and every byte outside those values stays as it is.
// Fills `out` and returns the number of values rewritten (`out` is left alone when that is 0);
// a document that is not JSON is an error naming where and why.
Result<size_t> RewriteJsonUrls(std::string_view json, const UrlRewriter& urls, std::string& out);

// Whether a JSON text may hold a string value that begins with `base`; false only when none
// can: the text has no "\u" escape and lacks the literal bytes of the base's path. Such a text
// can be passed over without reading it as JSON: RewriteJsonUrls would change nothing in it
// (though it would also tell whether it is JSON at all).
bool JsonMayNameBase(std::string_view json, const UrlBase& base);

}  // namespace relay::store_urls

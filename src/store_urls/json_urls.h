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

}  // namespace relay::store_urls

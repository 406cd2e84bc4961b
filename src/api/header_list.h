#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relay::api {

// Splits an Access-Control-Request-Headers value into header names. Letters are cased as in a
// canonical name (upper after the start or a "-", lower otherwise); digits, "-", "_" and "."
// are kept; every other byte is dropped. Blanks and commas separate names.
std::vector<std::string> ParseHeaderList(std::string_view value);

}  // namespace relay::api

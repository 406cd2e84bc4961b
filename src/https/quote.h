#pragma once

#include <string>
#include <string_view>

namespace relay::https {

// The text in double quotes with backslash escapes: `"` and `\` escaped, control bytes and
// bytes that are not valid UTF-8 written as \xHH (or \n, \t, ...), printable text as it is.
std::string Quote(std::string_view text);

}  // namespace relay::https

#pragma once

#include <string>
#include <string_view>

namespace relay::http {

// The standard reason phrase of a status code, or the empty text for a code that has none.
std::string_view StatusText(int code);

// "404 Not Found"; just the number for a code without a known phrase.
std::string StatusLine(int code);

}  // namespace relay::http

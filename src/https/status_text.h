#pragma once

#include <string>
#include <string_view>

namespace relay::https {

// The standard reason phrase of an HTTP status code ("Not Found"), or "" for an unknown code.
std::string_view ReasonPhrase(int status);

// "404 Not Found"; just the number for a code without a known phrase.
std::string StatusLine(int status);

}  // namespace relay::https

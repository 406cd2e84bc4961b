#pragma once

#include <string_view>

namespace relay::http {

// The standard reason phrase of a status code, or the empty text for a code that has none.
std::string_view StatusText(int code);

}  // namespace relay::http

#pragma once

#include <string>
#include <string_view>

namespace relay {

// `text` in double quotes, with a backslash before every double quote and backslash, the
// usual escapes for control characters (\n, \t, ...) and \xNN for other control bytes and for
// bytes that are not valid UTF-8. Printable UTF-8 stays as it is.
std::string Quote(std::string_view text);

}  // namespace relay

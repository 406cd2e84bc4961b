#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay::http {

// Decodes every "%XX" of a path. Fails (nullopt) on a "%" not followed by two hex digits.
// "+" stays "+".
std::optional<std::string> PathUnescape(std::string_view escaped);

// The standard percent-encoding of a decoded path: ASCII letters, digits and
// - . _ ~ $ & + , / : ; = @ stay; every other byte becomes "%XX" (upper-case hex).
std::string EscapePath(std::string_view decoded);

// True when every byte of `s` may stand unescaped in a path as sent: RFC 3986 unreserved
// characters and sub-delimiters, ":", "@", "/", "%" and the brackets.
bool IsValidEscapedPath(std::string_view s);

// The form encoding of a query or form value (application/x-www-form-urlencoded): ASCII
// letters, digits and - . _ ~ stay, a space becomes "+", every other byte "%XX" (upper case).
void AppendQueryEscaped(std::string& out, std::string_view value);
std::string QueryEscape(std::string_view value);

int HexValue(char c);  // 0..15, or -1

}  // namespace relay::http

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relay::signin {

// Decodes unpadded base64url (RFC 4648 section 5), strictly: only the URL-safe alphabet, no
// '=' padding, no blanks, and the unused low bits of the last character zero, so that each
// byte string has exactly one text. nullopt for anything else.
std::optional<std::string> DecodeBase64Url(std::string_view text);

// The unpadded base64url text of `bytes`.
std::string EncodeBase64Url(std::string_view bytes);

}  // namespace relay::signin

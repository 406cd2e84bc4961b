#pragma once

#include <string>
#include <string_view>

namespace relay::api::handlers {

// Parses a raw query into values by key and encodes it again: keys in byte order, the values of
// one key in the order sent, every byte but ASCII letters, digits and "-._~" escaped, a space
// written "+". Pieces holding ";" or a malformed "%" escape are dropped; empty pieces are
// skipped; a key without "=" gets the empty value.
std::string ReencodeQuery(std::string_view raw_query);

}  // namespace relay::api::handlers

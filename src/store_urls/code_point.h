#pragma once

#include <cstdint>
#include <string>

namespace relay::store_urls {

// Appends the UTF-8 form of `cp` (a lone surrogate too: the decoded text is only compared).
void AppendUtf8(std::string& out, uint32_t cp);

}  // namespace relay::store_urls

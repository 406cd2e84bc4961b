#pragma once

#include <cstddef>
#include <string_view>

namespace relay {

// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4), or 0 when the first
// byte does not start one: overlong forms, surrogates and code points above U+10FFFF are refused.
size_t Utf8SequenceLength(std::string_view bytes);

}  // namespace relay

#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace relay::config {

// Reads an integer literal from text: an optional sign, then decimal digits, or a base prefix
// 0x (hexadecimal), 0o or a bare leading 0 (octal), 0b (binary), in either letter case. Single
// underscores may stand between digits or right after the prefix. No blanks; the value must
// fit a signed 64-bit integer. The error names the reason: `parsing "abc": invalid syntax` or
// `parsing "...": value out of range`. The empty text is not a literal; callers that accept it
// decide its meaning.
Result<int64_t> ParseIntLiteral(std::string_view text);

}  // namespace relay::config

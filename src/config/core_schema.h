#pragma once

#include <optional>
#include <string_view>

#include "config/value.h"

namespace relay::config {

// Types a plain (unquoted, untagged) scalar by the YAML 1.2 core schema: null (~, null, Null,
// NULL, empty), bool (true/True/TRUE, false/False/FALSE), int (decimal with optional sign,
// 0o octal, 0x hexadecimal), float (decimal with optional fraction and exponent, .inf forms
// with optional sign, .nan forms); anything else is text.
Value ResolvePlainScalar(std::string_view raw);

// The scalar's value under one of the core schema's own tags ("null", "bool", "int", "float",
// "str"), or nullopt when the text is not a valid value of that type. A !!float accepts the
// int forms too.
std::optional<Value> ResolveTaggedScalar(std::string_view type, std::string_view raw);

}  // namespace relay::config

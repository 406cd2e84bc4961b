#pragma once

#include <string>
#include <string_view>

namespace relay::config {

// The decimal form, without leading zeros, of a non-empty run of digits valid in `base`
// (2 to 16, either letter case). Works for any length: integers written in a configuration
// file may exceed every machine type, and their text must still come out exact.
std::string DigitsToDecimal(std::string_view digits, int base);

// The shortest decimal text that reads back as `d`, without an exponent ("100000000000000000000"
// for 1e20, "0.0000001" for 1e-7). Infinities and NaN: "+Inf", "-Inf", "NaN".
std::string ShortestFixed(double d);

}  // namespace relay::config

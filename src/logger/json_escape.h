#pragma once

#include <string>
#include <string_view>

namespace relay::log {

// Appends `text` to `out` as the body of a JSON string (no quotes), byte by byte:
// `"` and `\` get a backslash, newline/carriage return/tab become \n \r \t, other control bytes
// \u00xx, well-formed UTF-8 is copied and every byte that does not start a well-formed sequence
// becomes \ufffd. Everything else (0x7f, '/', '<', '>', '&' included) is copied unchanged.
void AppendJsonEscaped(std::string& out, std::string_view text);

// The same, between double quotes.
inline void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendJsonEscaped(out, text);
  out.push_back('"');
}

}  // namespace relay::log

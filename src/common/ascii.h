#pragma once

#include <string>
#include <string_view>

namespace relay {

// ASCII letters in lower case; every other byte as it is (never locale-dependent).
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace relay

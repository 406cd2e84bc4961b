/*
 * Parses a signed 64-bit integer by stripping the sign, then the base prefix, and folding the
 * remaining digits into an unsigned magnitude that gets its sign at the end. Failures quote the
 * whole original text, sign and prefix included.
 */
#include "config/int_literal.h"

#include <string>

#include "common/quote.h"
#include "config/texts.h"

namespace relay::config {

namespace {

int DigitIn(char c, int base) {
  // 99 is above every base used here, so a character that is neither digit nor letter yields -1,
  // just as "8" does in base 8.
  int v = 99;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error Failure(std::string_view text, std::string_view reason) {
  std::string message(texts::kParsingPrefix);
  message.append(Quote(text)).append(texts::kParsingSeparator).append(reason);
  return Error(std::move(message));
}

}  // namespace

Result<int64_t> ParseIntLiteral(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Failure(text, texts::kInvalidSyntax);

  int base = 10;
  // A base prefix counts as a digit for the underscore rule ("0x_1F" is fine), and so does the
  // leading 0 of an octal literal ("0_17").
  bool after_digit = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'x' || Lower(s[1]) == 'o' || Lower(s[1]) == 'b')) {
    base = Lower(s[1]) == 'x' ? 16 : Lower(s[1]) == 'o' ? 8 : 2;
    s.remove_prefix(2);
    after_digit = true;
    if (s.empty()) return Failure(text, texts::kInvalidSyntax);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone "0" is too short to get here and stays decimal; "017" reads as 15, and "08" is a
    // syntax error.
    base = 8;
    s.remove_prefix(1);
    after_digit = true;
  }

  // Syntax first, then range, so that the reason does not depend on where an overflow begins.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!after_digit) return Failure(text, texts::kInvalidSyntax);
      after_digit = false;
      continue;
    }
    const int d = DigitIn(c, base);
    if (d < 0) return Failure(text, texts::kInvalidSyntax);
    after_digit = true;
    if (overflow) continue;
    // Tests value * base + d against the limit without forming a product that could wrap. With
    // limit 9223372036854775807, base 10 and d = 8 the bound is 922337203685477579, so
    // 922337203685477580 followed by 8 overflows, while followed by 7 it fits.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!after_digit) return Failure(text, texts::kInvalidSyntax);
  if (overflow) return Failure(text, texts::kOutOfRange);
  // Negating while still unsigned covers the magnitude 2^63, which has no positive int64_t
  // counterpart.
  if (negative) return static_cast<int64_t>(~value + 1);
  return static_cast<int64_t>(value);
}

}  // namespace relay::config

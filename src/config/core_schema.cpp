/*
 * Decides the type of a YAML scalar from its text. ResolvePlainScalar tries null, bool, int and
 * float in that order and falls back to text, while ResolveTaggedScalar tries the type its tag
 * names. Integers are carried as decimal digits, so a number too large for 64 bits is still an
 * integer here and its range is left to whoever reads the value. The raw text travels along with
 * each typed result.
 */
#include "config/core_schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "config/number_text.h"

namespace relay::config {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <typename Pred>
bool AllOf(std::string_view s, Pred pred) {
  // No characters means no match, so a lone "+" or "-" is not taken for an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool IsNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Other spellings, such as "yes", "on" or "tRUE", are no bools and end as text when untagged.
std::optional<bool> AsBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// A sign goes with decimal digits only. "0x1F" gives "31" and "0o17" gives "15", but "-0x1F" fails
// the prefix tests and then the digit test, and so ends as text when untagged.
std::optional<Value> AsInt(std::string_view raw) {
  std::string_view s = raw;
  bool negative = false;
  std::string decimal;
  if (s.size() > 2 && s.substr(0, 2) == "0o" && AllOf(s.substr(2), IsOctal)) {
    decimal = DigitsToDecimal(s.substr(2), 8);
  } else if (s.size() > 2 && s.substr(0, 2) == "0x" && AllOf(s.substr(2), IsHex)) {
    decimal = DigitsToDecimal(s.substr(2), 16);
  } else {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    if (!AllOf(s, IsDigit)) return std::nullopt;
    decimal = DigitsToDecimal(s, 10);
  }
  // Zero takes no minus: "-0" gives "0", so a reader can test for zero by comparing with "0".
  if (negative && decimal != "0") decimal.insert(0, 1, '-');
  return Value::Int(std::move(decimal), std::string(raw));
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool MatchesFloat(std::string_view s) {
  // Walks the grammar above with one index. At least one digit is needed beside the point: "1."
  // and ".5" match, "." and "e5" do not.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const bool int_digits = i > int_start;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t frac_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (!int_digits && i == frac_start) return false;
  } else if (!int_digits) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  // Anything left over refuses the text, as in "1.2.3", where the walk stops at the second point.
  return i == s.size();
}

// Whether a matched float text that the exact conversion reported out of range lies above
// a double's range (rather than below it): its decimal exponent, counted from the first
// significant digit, is positive.
bool Overflows(std::string_view s) {
  // Counts the digits before the point from the first non-zero one, or takes away the zeros right
  // after the point, then adds the exponent. "123e400" gives 3 + 400, above the range;
  // "0.001e-400" gives -2 - 400, below it.
  long magnitude = 0;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  while (i < s.size() && s[i] == '0') ++i;
  bool significant = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    significant = true;
    ++magnitude;
  }
  if (!significant && i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] == '0'; ++i) --magnitude;
  }
  const size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    size_t j = e + 1;
    const bool negative = j < s.size() && s[j] == '-';
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    long exponent = 0;
    // The cap keeps a very long exponent from overflowing: one step from it gives at most
    // 1,000,000,009, which fits even a 32-bit long.
    for (; j < s.size(); ++j) exponent = std::min(exponent * 10 + (s[j] - '0'), 100'000'000L);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

std::optional<Value> AsFloat(std::string_view raw) {
  if (raw == ".inf" || raw == ".Inf" || raw == ".INF" || raw == "+.inf" || raw == "+.Inf" ||
      raw == "+.INF") {
    return Value::Float(std::numeric_limits<double>::infinity(), std::string(raw));
  }
  if (raw == "-.inf" || raw == "-.Inf" || raw == "-.INF") {
    return Value::Float(-std::numeric_limits<double>::infinity(), std::string(raw));
  }
  if (raw == ".nan" || raw == ".NaN" || raw == ".NAN") {
    return Value::Float(std::numeric_limits<double>::quiet_NaN(), std::string(raw));
  }
  if (!MatchesFloat(raw)) return std::nullopt;
  std::string_view s = raw;
  // std::from_chars accepts a leading minus but not a plus.
  if (s[0] == '+') s.remove_prefix(1);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // On this error from_chars leaves d as it was, so the result is chosen here: "1e999" becomes
  // infinity and "1e-999" zero, with the minus applied afterwards.
  if (ec == std::errc::result_out_of_range) {
    d = Overflows(s) ? std::numeric_limits<double>::infinity() : 0.0;
    if (s[0] == '-') d = -d;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return Value::Float(d, std::string(raw));
}

}  // namespace

Value ResolvePlainScalar(std::string_view raw) {
  if (IsNull(raw)) return Value::Null(std::string(raw));
  if (auto b = AsBool(raw)) return Value::Bool(*b, std::string(raw));
  // Int has to come before float, because "12" matches the float form as well and would lose its
  // integer type.
  if (auto i = AsInt(raw)) return std::move(*i);
  if (auto f = AsFloat(raw)) return std::move(*f);
  return Value::Text(std::string(raw));
}

std::optional<Value> ResolveTaggedScalar(std::string_view type, std::string_view raw) {
  if (type == "str") return Value::Text(std::string(raw));
  if (type == "null") {
    if (IsNull(raw)) return Value::Null(std::string(raw));
    return std::nullopt;
  }
  if (type == "bool") {
    if (auto b = AsBool(raw)) return Value::Bool(*b, std::string(raw));
    return std::nullopt;
  }
  if (type == "int") return AsInt(raw);
  if (type == "float") {
    if (auto f = AsFloat(raw)) return f;
    // AsFloat already takes plain decimal integers, so this step is there for octal and
    // hexadecimal: "0x10" gives 16.0.
    if (auto i = AsInt(raw)) {
      // Parsing the canonical decimal form rounds correctly at any size.
      double d = 0;
      const std::string& dec = i->decimal;
      const auto [ptr, ec] = std::from_chars(dec.data(), dec.data() + dec.size(), d);
      (void)ptr;
      if (ec == std::errc::result_out_of_range) {
        // A whole number can leave the range only by being too large, so the sign alone picks the
        // infinity.
        d = dec.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
      }
      return Value::Float(d, std::string(raw));
    }
    return std::nullopt;
  }
  // A type name other than the five above is read as text.
  return Value::Text(std::string(raw));
}

}  // namespace relay::config

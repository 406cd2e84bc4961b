#include "config/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace relay::config {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

std::string DigitsToDecimal(std::string_view digits, int base) {
  // Little-endian base-10^9 limbs; each input digit multiplies by `base` and adds the digit.
  constexpr uint32_t kLimb = 1'000'000'000;
  std::vector<uint32_t> limbs{0};
  for (char c : digits) {
    uint64_t carry = static_cast<uint64_t>(DigitValue(c));
    for (auto& limb : limbs) {
      const uint64_t x = static_cast<uint64_t>(limb) * static_cast<uint64_t>(base) + carry;
      limb = static_cast<uint32_t>(x % kLimb);
      carry = x / kLimb;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out = std::to_string(limbs.back());
  for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
    const std::string part = std::to_string(*it);
    out.append(9 - part.size(), '0').append(part);
  }
  return out;
}

std::string ShortestFixed(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits and the smallest subnormal, 5e-324, needs 324
  // fraction digits; 400 bytes hold either with room for the sign and point.
  std::array<char, 400> buf{};
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";  // cannot happen with this buffer size
  return std::string(buf.data(), end);
}

}  // namespace relay::config

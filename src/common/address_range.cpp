/*
 * Parses IP addresses and CIDR ranges into 16-byte arrays and tests whether a range holds an
 * address. Both parsers copy the text into a zero-filled buffer for inet_pton and turn IPv4-mapped
 * IPv6 into plain IPv4, so that Contains need compare only the family flag and the leading prefix
 * bits.
 */
#include "common/address_range.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/quote.h"

namespace relay {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsV4Mapped(const std::array<uint8_t, 16>& bytes) {
  return std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes.begin());
}

// Whether the first `prefix` bits of `a` and `b` agree.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const int rest = prefix % 8;
  // Needed for a full-length IPv6 prefix too: at 128, `whole` is 16 and a[16] would be out of
  // bounds.
  if (rest == 0) return true;
  // For a prefix of 20, two whole bytes are compared above and `rest` is 4, so the mask is 0xf0.
  const auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Three digits at most keep the value under 1000, so it cannot overflow; the caller checks it
// against the address width. "0" is accepted, "08" is not.
std::optional<int> ParsePrefix(std::string_view text) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // The longest IPv6 text form, "ffff:...:ffff:255.255.255.255", has 45 characters.
  std::array<char, INET6_ADDRSTRLEN> copy{};
  if (text.empty() || text.size() >= copy.size()) return std::nullopt;
  // inet_pton stops at the first NUL, so without this check the text after one would be ignored.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(copy.data(), text.data(), text.size());
  IpAddress out;
  // inet_pton takes no zone suffix and, for IPv4, only the strict dotted-decimal form.
  if (inet_pton(AF_INET, copy.data(), out.bytes.data()) == 1) {
    out.v4 = true;
    return out;
  }
  if (inet_pton(AF_INET6, copy.data(), out.bytes.data()) != 1) return std::nullopt;
  if (IsV4Mapped(out.bytes)) {
    std::array<uint8_t, 16> v4{};
    std::copy(out.bytes.begin() + 12, out.bytes.end(), v4.begin());
    out.bytes = v4;
    out.v4 = true;
  }
  return out;
}

Result<AddressRange> AddressRange::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  const std::string_view address_text = text.substr(0, slash);
  // The mapped form is parsed as IPv6 here, so that its prefix counts IPv6 bits.
  std::array<char, INET6_ADDRSTRLEN> copy{};
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  bool parsed = false;
  if (!address_text.empty() && address_text.size() < copy.size() &&
      address_text.find('\0') == std::string_view::npos) {
    std::memcpy(copy.data(), address_text.data(), address_text.size());
    if (inet_pton(AF_INET, copy.data(), bytes.data()) == 1) {
      v4 = true;
      parsed = true;
    } else {
      parsed = inet_pton(AF_INET6, copy.data(), bytes.data()) == 1;
    }
  }
  if (!parsed) {
    return Error(Quote(text) + " is not an IP address or a CIDR range (such as 10.0.0.0/8)");
  }
  const int bits = v4 ? 32 : 128;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::optional<int> length = ParsePrefix(text.substr(slash + 1));
    if (!length || *length > bits) {
      return Error(Quote(text) + " has an invalid prefix length (0 to " + std::to_string(bits) +
                   ")");
    }
    prefix = *length;
  }
  std::array<uint8_t, 16> masked{};
  for (int i = 0; i < prefix; ++i) {
    const auto bit = static_cast<uint8_t>(0x80 >> (i % 8));
    masked[i / 8] |= static_cast<uint8_t>(bytes[i / 8] & bit);
  }
  if (masked != bytes) {
    return Error(Quote(text) + " has bits set beyond its /" + std::to_string(prefix) + " prefix");
  }
  AddressRange range;
  range.prefix_ = prefix;
  if (!v4 && IsV4Mapped(bytes) && prefix >= 96) {
    // Held as the IPv4 range it maps, as mapped addresses are.
    std::copy(bytes.begin() + 12, bytes.end(), range.base_.bytes.begin());
    range.base_.v4 = true;
    range.prefix_ = prefix - 96;
  } else {
    range.base_.bytes = bytes;
    range.base_.v4 = v4;
  }
  return range;
}

// Families never match each other: ::/0 contains no IPv4 address, nor a mapped one that
// IpAddress::Parse turned into IPv4.
bool AddressRange::Contains(const IpAddress& address) const {
  return address.v4 == base_.v4 && SamePrefix(address.bytes, base_.bytes, prefix_);
}

}  // namespace relay

/*
 * Converts paths and query values between their raw and percent-encoded forms, byte by byte and
 * without regard to character encoding. Paths and queries have separate encoders because they keep
 * different bytes and treat a space differently. Decoding can fail, encoding cannot.
 */
#include "http/url.h"

namespace relay::http {
namespace {

// Narrower than the set below: '!', '*', quotes, parentheses and brackets are legal in a path but
// still get encoded. '%' is left out too, so a literal one becomes "%25" and survives decoding.
bool StaysInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// '%' is accepted on its own, without a look at the digits after it; PathUnescape is what rejects
// a broken escape. '?' and '#' are refused, as they would end the path.
bool MayStandInEscapedPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '/':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsValidEscapedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (!MayStandInEscapedPath(c)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PathUnescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the '%' is at 1 and 1 + 2 reaches the size 3,
    // so it fails.
    if (i + 2 >= escaped.size()) return std::nullopt;
    int hi = HexValue(escaped[i + 1]);
    int lo = HexValue(escaped[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a '/', which can then no longer be told from a separator.
    // Output is not scanned again, so "%2541" yields "%41".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view decoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decoded.size());
  // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15: 0xE9 splits into 14 and 9,
  // written "%E9".
  for (unsigned char c : decoded) {
    if (StaysInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void AppendQueryEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A literal '+' takes the branch below and becomes "%2B", so it stays distinct from a space.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendQueryEscaped(out, value);
  return out;
}

}  // namespace relay::http

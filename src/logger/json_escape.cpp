#include "logger/json_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "common/utf8.h"

namespace relay::log {
namespace {

// Bytes copied as they are without a closer look: printable ASCII but '"' and '\'.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Whether any of the eight bytes in `word` is not plain: below 0x20, 0x80 or above, '"' or '\'.
// (Bit tricks: a byte below n shows up in (x - n) & ~x, a byte equal to c as one below 1 in x^c.)
bool HasSpecialByte(uint64_t word) {
  const uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  const uint64_t is_quote = (quote - kOnes) & ~quote;
  const uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash | word) & kHighBits) != 0;
}

// Skips plain bytes from `i`, eight at a time while it can.
size_t SkipPlain(const unsigned char* bytes, size_t i, size_t size) {
  while (size - i >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    if (HasSpecialByte(word)) break;
    i += 8;
  }
  while (i < size && kPlain[bytes[i]]) ++i;
  return i;
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Copies runs of bytes that need no escaping in one append each; most text is such a run.
  size_t run_start = 0;
  size_t i = 0;
  auto flush_run = [&] {
    if (i > run_start) out.append(text.data() + run_start, i - run_start);
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    i = SkipPlain(bytes, i, text.size());
    if (i == text.size()) break;
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      if (size_t n = Utf8SequenceLength(text.substr(i)); n != 0) {
        i += n;
        continue;
      }
    }
    flush_run();
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escaped, sizeof escaped);
        } else {
          out.append("\\ufffd");
        }
    }
    ++i;
    run_start = i;
  }
  flush_run();
}

}  // namespace relay::log

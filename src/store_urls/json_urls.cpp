#include "store_urls/json_urls.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <optional>
#include <vector>

#include "store_urls/code_point.h"
#include "store_urls/spliced_text.h"

namespace relay::store_urls {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p`, or nullopt.
std::optional<uint32_t> Hex4(std::string_view s, size_t p) {
  if (p + 4 > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const int h = HexValue(s[p + i]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  return v;
}

// Decodes the escape or byte at raw[i] onto `out`; returns the raw bytes it took. `raw` is a
// string's content already checked by the scanner.
size_t DecodeUnit(std::string_view raw, size_t i, std::string& out) {
  if (raw[i] != '\\') {
    out.push_back(raw[i]);
    return 1;
  }
  const char e = raw[i + 1];
  switch (e) {
    case 'b':
      out.push_back('\b');
      return 2;
    case 'f':
      out.push_back('\f');
      return 2;
    case 'n':
      out.push_back('\n');
      return 2;
    case 'r':
      out.push_back('\r');
      return 2;
    case 't':
      out.push_back('\t');
      return 2;
    case 'u':
      break;
    default:
      out.push_back(e);
      return 2;
  }
  uint32_t cp = *Hex4(raw, i + 2);
  if (cp >= 0xD800 && cp < 0xDC00 && i + 12 <= raw.size() && raw[i + 6] == '\\' &&
      raw[i + 7] == 'u') {
    if (std::optional<uint32_t> low = Hex4(raw, i + 8); low && *low >= 0xDC00 && *low < 0xE000) {
      AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00));
      return 12;
    }
  }
  AppendUtf8(out, cp);
  return 6;
}

// The raw offset at which the decoded text reaches `decoded` bytes, or nullopt when that falls
// inside one escape.
std::optional<size_t> RawOffset(std::string_view raw, size_t decoded) {
  std::string unit;
  size_t produced = 0;
  size_t i = 0;
  while (produced < decoded && i < raw.size()) {
    unit.clear();
    i += DecodeUnit(raw, i, unit);
    produced += unit.size();
  }
  if (produced != decoded) return std::nullopt;
  return i;
}

void AppendJsonEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out.append("\\u00").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

// Bytes that stand for themselves inside a JSON string: not '"', '\\' or a control byte.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0x20; c < 256; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The first position from `p` on (before `size`) of a '"', a '\\' or a control byte, or
// where fewer than a block of bytes remain: the caller checks those one by one.
size_t SkipPlainRun(const char* data, size_t p, size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (p + 16 <= size) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    // A byte is a control byte when the unsigned minimum with 0x1F is the byte itself.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(block, below_space), block));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (p + 8 <= size) {
    uint64_t w = 0;
    std::memcpy(&w, data + p, 8);
    const uint64_t q = w ^ (kOnes * '"');
    const uint64_t b = w ^ (kOnes * '\\');
    if ((((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs) break;
    p += 8;
  }
#endif
  return p;
}

class Scanner {
 public:
  Scanner(std::string_view json, const UrlRewriter& urls) : s_(json), urls_(urls), out_(json) {}

  Result<size_t> Run(std::string& out) {
    if (!Document()) {
      return Error("invalid JSON at byte " + std::to_string(failed_at_) + ": " +
                   std::string(failure_));
    }
    if (out_.replaced() > 0) out = out_.Finish();
    return out_.replaced();
  }

 private:
  // Notes why and where the document is not JSON; false, for the caller to return.
  bool Fail(std::string_view what) {
    failure_ = what;
    failed_at_ = p_;
    return false;
  }

  void SkipBlanks() {
    // Anything above a space ends the run at once: the usual case.
    while (p_ < s_.size() && static_cast<unsigned char>(s_[p_]) <= ' ' &&
           (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) {
      ++p_;
    }
  }

  bool Document() {
    // Open containers, innermost last: '{' or '['.
    std::vector<char> open;
    enum class Want { kValue, kKey, kAfter };
    Want want = Want::kValue;
    while (true) {
      SkipBlanks();
      if (want == Want::kAfter) {
        if (open.empty()) {
          if (p_ != s_.size()) return Fail("bytes after the document");
          return true;
        }
        if (p_ == s_.size()) return Fail("unexpected end");
        const char c = s_[p_++];
        if (c == ',') {
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
        } else {
          --p_;
          return Fail("expected ',' or the end of a container");
        }
        continue;
      }
      if (p_ == s_.size()) return Fail("unexpected end");
      if (want == Want::kKey) {
        if (s_[p_] != '"') return Fail("expected a member name");
        if (!String(false)) return false;
        SkipBlanks();
        if (p_ == s_.size() || s_[p_] != ':') return Fail("expected ':'");
        ++p_;
        want = Want::kValue;
        continue;
      }
      const char c = s_[p_];
      if (c == '{' || c == '[') {
        ++p_;
        SkipBlanks();
        if (p_ < s_.size() && s_[p_] == (c == '{' ? '}' : ']')) {
          ++p_;
          want = Want::kAfter;
        } else {
          open.push_back(c);
          want = c == '{' ? Want::kKey : Want::kValue;
        }
        continue;
      }
      if (!(c == '"' ? String(true) : Scalar())) return false;
      want = Want::kAfter;
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return Fail("invalid literal");
    p_ += word.size();
    return true;
  }

  size_t Digits() {
    const size_t start = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ - start;
  }

  bool Scalar() {
    switch (s_[p_]) {
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        break;
    }
    if (s_[p_] == '-') ++p_;
    if (p_ < s_.size() && s_[p_] == '0') {
      ++p_;
    } else if (Digits() == 0) {
      return Fail("expected a value");
    }
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (Digits() == 0) return Fail("expected a digit");
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (Digits() == 0) return Fail("expected a digit");
    }
    return true;
  }

  // The string at p_ (its opening quote); a value may be rewritten.
  bool String(bool value) {
    const size_t open = p_++;
    bool escaped = false;
    const char* const data = s_.data();
    const size_t size = s_.size();
    while (true) {
      // The run of plain bytes first: most of a string.
      p_ = SkipPlainRun(data, p_, size);
      while (p_ < size && kPlain[static_cast<unsigned char>(data[p_])]) ++p_;
      if (p_ >= size) return Fail("unterminated string");
      const auto c = static_cast<unsigned char>(data[p_]);
      if (c == '"') break;
      if (c < 0x20) return Fail("control byte in a string");
      // A backslash.
      if (p_ + 1 >= size) return Fail("unterminated string");
      const char e = data[p_ + 1];
      if (e == 'u') {
        if (!Hex4(s_, p_ + 2)) return Fail("invalid \\u escape");
        p_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        p_ += 2;
      } else {
        return Fail("invalid escape");
      }
      escaped = true;
    }
    const std::string_view raw = s_.substr(open + 1, p_ - open - 1);
    ++p_;
    if (value) MaybeRewrite(open + 1, raw, escaped);
    return true;
  }

  void MaybeRewrite(size_t at, std::string_view raw, bool escaped) {
    if (raw.empty()) return;
    if (!escaped) {
      if (const std::optional<size_t> n = urls_.MatchPrefix(raw)) Splice(at, *n);
      return;
    }
    // Only a value that could begin with "h" is worth decoding.
    if (raw.front() != 'h' && raw.front() != 'H' && raw.front() != '\\') return;
    decoded_.clear();
    for (size_t i = 0; i < raw.size();) i += DecodeUnit(raw, i, decoded_);
    const std::optional<size_t> n = urls_.MatchPrefix(decoded_);
    if (!n) return;
    if (const std::optional<size_t> raw_n = RawOffset(raw, *n)) Splice(at, *raw_n);
  }

  void Splice(size_t at, size_t raw_prefix) {
    if (replacement_.empty()) AppendJsonEscaped(replacement_, urls_.to());
    out_.Replace(at, at + raw_prefix, replacement_);
  }

  std::string_view s_;
  const UrlRewriter& urls_;
  SplicedText out_;
  size_t p_ = 0;
  std::string_view failure_;  // a literal text
  size_t failed_at_ = 0;
  std::string decoded_;
  std::string replacement_;
};

}  // namespace

Result<size_t> RewriteJsonUrls(std::string_view json, const UrlRewriter& urls, std::string& out) {
  return Scanner(json, urls).Run(out);
}

}  // namespace relay::store_urls

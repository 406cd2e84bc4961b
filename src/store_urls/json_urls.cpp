#include "store_urls/json_urls.h"

#include <array>
#include <cstdint>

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

// Bit i set: byte i of the 64 at `block` is '"', '\\' or a control byte (below a space).
uint64_t SpecialBytes64(const char* block) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  uint64_t mask = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    // A byte is a control byte when the unsigned minimum with 0x1F is the byte itself.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(bytes, below_space), bytes));
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(special))) << (16 * i);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (!kPlain[static_cast<unsigned char>(block[i])]) mask |= uint64_t{1} << i;
  }
  return mask;
#endif
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One pass over the document that checks it is JSON and splices the values naming the base.
// The bytes that end a run of plain string bytes are found 64 at a time, the mask of the block
// last looked at kept for the strings after it (a DICOM JSON string is mostly a few bytes).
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
  bool Fail(size_t at, std::string_view what) {
    failure_ = what;
    failed_at_ = at;
    return false;
  }

  size_t SkipBlanks(size_t p) const {
    // Anything above a space ends the run at once: the usual case.
    while (p < s_.size() && static_cast<unsigned char>(s_[p]) <= ' ' && IsBlank(s_[p])) ++p;
    return p;
  }

  // The mask of SpecialBytes64 for block `block` (bytes from 64 * block on); bytes past the end
  // are not special.
  uint64_t BlockMask(size_t block) const {
    const size_t from = block * 64;
    if (from + 64 <= s_.size()) return SpecialBytes64(s_.data() + from);
    uint64_t mask = 0;
    for (size_t i = from; i < s_.size(); ++i) {
      if (!kPlain[static_cast<unsigned char>(s_[i])]) mask |= uint64_t{1} << (i - from);
    }
    return mask;
  }

  // The first '"', '\\' or control byte at or after `p` (at most the size), or the size.
  size_t NextSpecial(size_t p) {
    size_t block = p / 64;
    if (block != block_) {
      block_ = block;
      mask_ = BlockMask(block);
    }
    uint64_t bits = mask_ >> (p % 64);
    while (bits == 0) {
      ++block;
      p = block * 64;
      if (p >= s_.size()) return s_.size();
      block_ = block;
      mask_ = BlockMask(block);
      bits = mask_;
    }
    return p + static_cast<size_t>(__builtin_ctzll(bits));
  }

  bool Document() {
    // Open containers, innermost last: '{' or '['.
    std::vector<char> open;
    open.reserve(32);
    const size_t size = s_.size();
    size_t p = 0;
    char c = 0;
  value:
    p = SkipBlanks(p);
    if (p == size) return Fail(p, "unexpected end");
    c = s_[p];
    if (c == '"') {
      if (!String(p, true)) return false;
    } else if (c == '{' || c == '[') {
      p = SkipBlanks(p + 1);
      if (p < size && s_[p] == (c == '{' ? '}' : ']')) {
        ++p;
      } else {
        open.push_back(c);
        if (c == '{') goto key;
        goto value;
      }
    } else if (!Scalar(p)) {
      return false;
    }
  after:
    p = SkipBlanks(p);
    if (open.empty()) {
      if (p != size) return Fail(p, "bytes after the document");
      return true;
    }
    if (p == size) return Fail(p, "unexpected end");
    c = s_[p];
    if (c == ',') {
      ++p;
      if (open.back() == '[') goto value;
      goto key;
    }
    if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
      open.pop_back();
      ++p;
      goto after;
    }
    return Fail(p, "expected ',' or the end of a container");
  key:
    p = SkipBlanks(p);
    if (p == size) return Fail(p, "unexpected end");
    if (s_[p] != '"') return Fail(p, "expected a member name");
    if (!String(p, false)) return false;
    p = SkipBlanks(p);
    if (p == size || s_[p] != ':') return Fail(p, "expected ':'");
    ++p;
    goto value;
  }

  size_t Digits(size_t p) const {
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
    return p;
  }

  // The number or literal at `p`; `p` is left after it.
  bool Scalar(size_t& p) {
    std::string_view word;
    switch (s_[p]) {
      case 't':
        word = "true";
        break;
      case 'f':
        word = "false";
        break;
      case 'n':
        word = "null";
        break;
      default:
        return Number(p);
    }
    if (s_.substr(p, word.size()) != word) return Fail(p, "invalid literal");
    p += word.size();
    return true;
  }

  bool Number(size_t& p) {
    const size_t size = s_.size();
    if (s_[p] == '-') ++p;
    if (p < size && s_[p] == '0') {
      ++p;
    } else if (const size_t d = Digits(p); d == p) {
      return Fail(p, "expected a value");
    } else {
      p = d;
    }
    if (p < size && s_[p] == '.') {
      const size_t d = Digits(++p);
      if (d == p) return Fail(p, "expected a digit");
      p = d;
    }
    if (p < size && (s_[p] == 'e' || s_[p] == 'E')) {
      ++p;
      if (p < size && (s_[p] == '+' || s_[p] == '-')) ++p;
      const size_t d = Digits(p);
      if (d == p) return Fail(p, "expected a digit");
      p = d;
    }
    return true;
  }

  // The string whose opening quote is at `p`; `p` is left after its closing quote. A value may
  // be rewritten.
  bool String(size_t& p, bool value) {
    const size_t open = p++;
    bool escaped = false;
    const char* const data = s_.data();
    const size_t size = s_.size();
    while (true) {
      p = NextSpecial(p);
      if (p >= size) return Fail(p, "unterminated string");
      const auto c = static_cast<unsigned char>(data[p]);
      if (c == '"') break;
      if (c < 0x20) return Fail(p, "control byte in a string");
      // A backslash.
      if (p + 1 >= size) return Fail(p, "unterminated string");
      const char e = data[p + 1];
      if (e == 'u') {
        if (!Hex4(s_, p + 2)) return Fail(p, "invalid \\u escape");
        p += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        p += 2;
      } else {
        return Fail(p, "invalid escape");
      }
      escaped = true;
    }
    const size_t close = p++;
    // Only a value that could begin with "h" is worth a look: most are refused here, before
    // anything else is made.
    if (value && close > open + 1) {
      const char first = data[open + 1];
      if (first == 'h' || first == 'H' || (escaped && first == '\\')) {
        MaybeRewrite(open + 1, s_.substr(open + 1, close - open - 1), escaped);
      }
    }
    return true;
  }

  void MaybeRewrite(size_t at, std::string_view raw, bool escaped) {
    if (!escaped) {
      if (const std::optional<size_t> n = urls_.MatchPrefix(raw)) Splice(at, *n);
      return;
    }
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
  std::string_view failure_;  // a literal text
  size_t failed_at_ = 0;
  std::string decoded_;
  std::string replacement_;
  size_t block_ = SIZE_MAX;  // the block whose mask is mask_
  uint64_t mask_ = 0;
};

}  // namespace

Result<size_t> RewriteJsonUrls(std::string_view json, const UrlRewriter& urls, std::string& out) {
  return Scanner(json, urls).Run(out);
}

bool JsonMayNameBase(std::string_view json, const UrlBase& base) {
  const std::string_view run = base.literal_run();
  if (run.empty() || json.find(run) != std::string_view::npos) return true;
  // Any character of a string can be written as \u and four hex digits.
  for (size_t at = json.find('\\'); at != std::string_view::npos; at = json.find('\\', at + 1)) {
    if (at + 1 < json.size() && json[at + 1] == 'u') return true;
  }
  return false;
}

}  // namespace relay::store_urls

#include "store_urls/json_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace relay::store_urls {
namespace {

// Bit i of each mask stands for byte i of a block of 64.
struct Masks {
  uint64_t quote = 0;
  uint64_t backslash = 0;
  uint64_t control = 0;  // below a space
  uint64_t blank = 0;    // space, tab, line feed, carriage return
  uint64_t op = 0;       // { } [ ] : ,
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsOp(char c) {
  return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ',';
}

Masks Classify(const char* block) {
  Masks m;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i open_brace = _mm_set1_epi8('{');  // also '[' once 0x20 is set
  const __m128i close_brace = _mm_set1_epi8('}');  // also ']'
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i comma = _mm_set1_epi8(',');
  const auto bits = [](__m128i v, int i) {
    return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(v))) << (16 * i);
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    m.quote |= bits(_mm_cmpeq_epi8(b, quote), i);
    m.backslash |= bits(_mm_cmpeq_epi8(b, backslash), i);
    // A byte is a control byte when the unsigned minimum with 0x1F is the byte itself.
    m.control |= bits(_mm_cmpeq_epi8(_mm_min_epu8(b, below_space), b), i);
    m.blank |= bits(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, space), _mm_cmpeq_epi8(b, tab)),
                                 _mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, cr))),
                    i);
    const __m128i folded = _mm_or_si128(b, case_bit);
    m.op |= bits(
        _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(folded, open_brace), _mm_cmpeq_epi8(folded, close_brace)),
            _mm_or_si128(_mm_cmpeq_epi8(b, colon), _mm_cmpeq_epi8(b, comma))),
        i);
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = block[i];
    const uint64_t bit = uint64_t{1} << i;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (static_cast<unsigned char>(c) < 0x20) m.control |= bit;
    if (IsBlank(c)) m.blank |= bit;
    if (IsOp(c)) m.op |= bit;
  }
#endif
  return m;
}

// Bit i: the XOR of bits 0..i of `x`.
uint64_t PrefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte that continues a number or literal: not a blank, a structural byte or a quote.
bool IsScalarByte(char c) { return !IsBlank(c) && !IsOp(c) && c != '"'; }

constexpr size_t kBlocksPerChunk = 64;

class Checker {
 public:
  Checker(std::string_view json, std::vector<UrlCandidate>& candidates)
      : s_(json), candidates_(candidates) {}

  bool Run() {
    open_.reserve(32);
    for (size_t chunk = 0; chunk < s_.size(); chunk += 64 * kBlocksPerChunk) {
      const size_t chunk_end = std::min(s_.size(), chunk + 64 * kBlocksPerChunk);
      size_t n = 0;
      for (size_t block = chunk; block < chunk_end; block += 64) {
        if (!Index(block, n)) return false;
      }
      for (size_t i = 0; i < n; ++i) {
        if (!Token(chunk + tokens_[i])) return false;
      }
    }
    return !in_string_ && !escape_next_ && state_ == State::kDone;
  }

 private:
  enum class State : uint8_t { kValue, kArrayFirst, kObjectFirst, kKey, kColon, kAfter, kDone };

  // Sorts the block at `block` and appends its tokens (offsets in the chunk) at tokens_[n...];
  // false when the block shows that the text is not JSON.
  bool Index(size_t block, size_t& n) {
    Masks m;
    if (block + 64 <= s_.size()) {
      m = Classify(s_.data() + block);
    } else {
      std::array<char, 64> padded;
      padded.fill(' ');
      std::memcpy(padded.data(), s_.data() + block, s_.size() - block);
      m = Classify(padded.data());
    }
    // The bytes that a backslash escapes; backslashes are rare, so they are taken one by one.
    uint64_t escaped = 0;
    uint64_t escaping = m.backslash;
    if (escape_next_) {
      escaped = 1;
      escaping &= ~uint64_t{1};
      escape_next_ = false;
    }
    while (escaping != 0) {
      const int i = __builtin_ctzll(escaping);
      if (i == 63) {
        escape_next_ = true;
        break;
      }
      escaped |= uint64_t{1} << (i + 1);
      escaping &= ~(uint64_t{3} << i);
    }
    const uint64_t quote = m.quote & ~escaped;
    // Each string's opening quote and its bytes up to the closing quote.
    const uint64_t in_string = PrefixXor(quote) ^ (in_string_ ? ~uint64_t{0} : 0);
    in_string_ = (in_string >> 63) != 0;
    if ((m.control & in_string) != 0 || (m.backslash & ~in_string) != 0) return false;
    for (uint64_t e = escaped; e != 0; e &= e - 1) {
      if (!ValidEscape(block + static_cast<size_t>(__builtin_ctzll(e)))) return false;
    }
    const uint64_t outside = ~(in_string | quote);
    const uint64_t scalar = outside & ~m.blank & ~m.op;
    const uint64_t scalar_starts = scalar & ~((scalar << 1) | (scalar_carry_ ? 1 : 0));
    scalar_carry_ = (scalar >> 63) != 0;
    uint64_t tokens = (m.op & outside) | scalar_starts | (quote & in_string);
    const auto offset = static_cast<uint32_t>(block % (64 * kBlocksPerChunk));
    while (tokens != 0) {
      tokens_[n++] = offset + static_cast<uint32_t>(__builtin_ctzll(tokens));
      tokens &= tokens - 1;
    }
    return true;
  }

  // The byte at `at` follows an escaping backslash.
  bool ValidEscape(size_t at) const {
    if (at >= s_.size()) return false;
    switch (s_[at]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u':
        return at + 5 <= s_.size() && IsHex(s_[at + 1]) && IsHex(s_[at + 2]) &&
               IsHex(s_[at + 3]) && IsHex(s_[at + 4]);
      default:
        return false;
    }
  }

  bool WantsValue() const {
    return state_ == State::kValue || state_ == State::kArrayFirst;
  }

  void ValueDone() { state_ = open_.empty() ? State::kDone : State::kAfter; }

  bool Close(char open) {
    const State first = open == '{' ? State::kObjectFirst : State::kArrayFirst;
    if (state_ != first && !(state_ == State::kAfter && open_.back() == open)) return false;
    open_.pop_back();
    ValueDone();
    return true;
  }

  bool Token(size_t at) {
    const char c = s_[at];
    switch (c) {
      case '"':
        if (state_ == State::kObjectFirst || state_ == State::kKey) {
          state_ = State::kColon;
          return true;
        }
        if (!WantsValue()) return false;
        Candidate(at + 1);
        ValueDone();
        return true;
      case '{':
      case '[':
        if (!WantsValue()) return false;
        open_.push_back(c);
        state_ = c == '{' ? State::kObjectFirst : State::kArrayFirst;
        return true;
      case '}':
        return Close('{');
      case ']':
        return Close('[');
      case ':':
        if (state_ != State::kColon) return false;
        state_ = State::kValue;
        return true;
      case ',':
        if (state_ != State::kAfter) return false;
        state_ = open_.back() == '{' ? State::kKey : State::kValue;
        return true;
      default:
        if (!WantsValue() || !Scalar(at)) return false;
        ValueDone();
        return true;
    }
  }

  size_t Digits(size_t p) const {
    while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
    return p;
  }

  // The number or literal at `at`, which must end where its run of scalar bytes does.
  bool Scalar(size_t p) const {
    const size_t size = s_.size();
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
        break;
    }
    if (!word.empty()) {
      if (s_.substr(p, word.size()) != word) return false;
      p += word.size();
    } else {
      if (s_[p] == '-') ++p;
      if (p < size && s_[p] == '0') {
        ++p;
      } else if (const size_t d = Digits(p); d == p) {
        return false;
      } else {
        p = d;
      }
      if (p < size && s_[p] == '.') {
        const size_t d = Digits(++p);
        if (d == p) return false;
        p = d;
      }
      if (p < size && (s_[p] == 'e' || s_[p] == 'E')) {
        ++p;
        if (p < size && (s_[p] == '+' || s_[p] == '-')) ++p;
        const size_t d = Digits(p);
        if (d == p) return false;
        p = d;
      }
    }
    return p == size || !IsScalarByte(s_[p]);
  }

  // Notes the string value whose raw text starts at `begin` when it may begin with a URL. Its
  // end is sought here; a text in which it has none is not JSON, which Run() tells anyway.
  void Candidate(size_t begin) {
    if (begin >= s_.size()) return;
    const char first = s_[begin];
    if (first != 'h' && first != 'H' && first != '\\') return;
    const char* const data = s_.data();
    size_t from = begin;
    while (true) {
      const void* q = std::memchr(data + from, '"', s_.size() - from);
      if (q == nullptr) return;
      const auto end = static_cast<size_t>(static_cast<const char*>(q) - data);
      size_t run = 0;
      while (end - run > begin && data[end - run - 1] == '\\') ++run;
      if (run % 2 == 0) {
        candidates_.push_back(
            {begin, end, std::memchr(data + begin, '\\', end - begin) != nullptr});
        return;
      }
      from = end + 1;
    }
  }

  std::string_view s_;
  std::vector<UrlCandidate>& candidates_;
  std::array<uint32_t, 64 * kBlocksPerChunk> tokens_{};
  std::vector<char> open_;  // open containers, innermost last: '{' or '['
  State state_ = State::kValue;
  bool in_string_ = false;    // the block before ended inside a string
  bool escape_next_ = false;  // ... with a backslash that escapes this block's first byte
  bool scalar_carry_ = false;  // ... with a byte of a number or literal
};

}  // namespace

bool CheckJson(std::string_view json, std::vector<UrlCandidate>& candidates) {
  candidates.clear();
  return Checker(json, candidates).Run();
}

}  // namespace relay::store_urls

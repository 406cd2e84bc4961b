/*
 * Builds small JSON objects from string pairs and sends them as 200 replies. WriteJsonReply lets
 * JsonObjectLine make the whole text first, then sets the header line, the status and the body in
 * that order. Keys and values alike go through AppendJsonString, which copies, escapes or replaces
 * them one character at a time.
 */
#include "api/handlers/json_reply.h"

#include <algorithm>
#include <vector>

#include "common/utf8.h"

namespace relay::api::handlers {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Takes four bits at a time from the top: '<' is 0x3c, so the shifts 12, 8, 4 and 0 give 0, 0, 3
// and c. Only 16 bits fit; a code above 0xFFFF would lose its upper part.
void AppendUnicodeEscape(std::string& out, unsigned code) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(code >> shift) & 15]);
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A length of 0 marks a byte that starts no usable sequence; skipping just that one byte lets
    // the scan pick up a good sequence right after it.
    size_t n = Utf8SequenceLength(s.substr(i));
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    std::string_view sequence = s.substr(i, n);
    // Line and paragraph separators end a line in JavaScript source.
    if (sequence == "\xE2\x80\xA8" || sequence == "\xE2\x80\xA9") {
      AppendUnicodeEscape(out, sequence == "\xE2\x80\xA8" ? 0x2028 : 0x2029);
    } else {
      out.append(sequence);
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace

std::string JsonObjectLine(std::initializer_list<JsonMember> members) {
  std::vector<JsonMember> sorted(members);
  // Sorts views, not the text behind them; duplicate keys are both written, in the order given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; });
  std::string out;
  out.push_back('{');
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, sorted[i].first);
    out.push_back(':');
    AppendJsonString(out, sorted[i].second);
  }
  out.append("}\n");
  return out;
}

void WriteJsonReply(server::ResponseWriter& w, std::initializer_list<JsonMember> members) {
  std::string body = JsonObjectLine(members);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(std::move(body));
}

}  // namespace relay::api::handlers

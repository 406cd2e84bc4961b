#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace relay::store_urls {

// A string value whose raw text (between its quotes) may begin with a URL: its first byte is
// 'h', 'H' or a backslash.
struct UrlCandidate {
  size_t begin = 0;  // the byte after the opening quote
  size_t end = 0;    // the closing quote
  bool escaped = false;  // the raw text holds a backslash
};

// Whether `json` is one JSON text, read as the URL rewrite reads it (the grammar of RFC 8259;
// string bytes are not checked as UTF-8); when it is, `candidates` holds, in order, its string
// values that may begin with a URL. Made for speed on documents of many short strings: the
// bytes are sorted into bit masks 64 at a time (strings, escapes, structure), then only the
// tokens found there are read, in turn, against the grammar.
bool CheckJson(std::string_view json, std::vector<UrlCandidate>& candidates);

}  // namespace relay::store_urls

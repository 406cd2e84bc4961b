#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::http {

// "content-type" -> "Content-Type", "X-CSRF-Token" -> "X-Csrf-Token". A name holding a byte that
// may not stand in a header name (a blank, a control byte, a separator) is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);
bool IsTokenChar(unsigned char c);
// A non-empty run of token characters: what a method or a header name must be.
bool IsToken(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// `value` without the blanks (spaces and tabs) at either end, as header values are read.
std::string_view TrimBlanks(std::string_view value);

// Calls `each` with every non-empty element of a comma-separated header value, blanks trimmed.
template <typename F>
void ForEachListElement(std::string_view list, F&& each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view element = TrimBlanks(list.substr(0, comma));
    if (!element.empty()) each(element);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}
// Whether the comma-separated `list` holds `token`, letter case ignored.
bool ListHasToken(std::string_view list, std::string_view token);

// Headers that describe one connection, not the message, and never cross a hop: Connection,
// Keep-Alive, Proxy-Connection, TE, Trailer, Upgrade, Transfer-Encoding. (Every header a
// Connection line names is hop-by-hop as well.)
bool IsHopByHop(std::string_view name);

struct HeaderField {
  std::string name;  // canonical form
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

// An ordered list of header lines. Names are kept in canonical form; look-ups ignore letter case.
// Several lines may share a name; Get returns the first.
class Headers {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  Headers() = default;
  // The lines in order, each added as by Add: {{"accept", "*/*"}, {"X-Id", "1"}}.
  Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> lines);

  // Appends a line. The name is brought to canonical form.
  void Add(std::string_view name, std::string_view value);
  // Appends a line of another Headers (its name canonical already), taking its text.
  void Add(HeaderField line) { fields_.push_back(std::move(line)); }
  // Replaces every line of that name with one line holding `value`, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  // Set for a line of another Headers (its name canonical already), taking its text.
  void Set(HeaderField line);
  void Remove(std::string_view name);
  // Removes every line for which `pred(const HeaderField&)` holds.
  template <typename Pred>
  void RemoveIf(Pred pred) {
    std::erase_if(fields_, pred);
  }
  // The value of the last line, to extend it (a folded continuation). The list must not be
  // empty.
  std::string& last_value() { return fields_.back().value; }
  // Hands over the lines (each name canonical), leaving this list empty.
  std::vector<HeaderField> TakeLines() { return std::move(fields_); }

  // First value, or the empty text when there is no line of that name.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Whether a line of that name lists `token` in its comma-separated value ("Connection: close").
  bool HasToken(std::string_view name, std::string_view token) const;
  // Whether `line`, one of these lines, is the first of its name: the one Get answers with.
  bool IsFirstOfName(const HeaderField& line) const {
    return Get(line.name).data() == line.value.data();
  }

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  void reserve(size_t n) { fields_.reserve(n); }

  bool operator==(const Headers&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace relay::http

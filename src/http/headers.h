#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relay::http {

// "content-type" -> "Content-Type", "X-CSRF-Token" -> "X-Csrf-Token". A name holding a byte that
// may not stand in a header name (a blank, a control byte, a separator) is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);
bool IsTokenChar(unsigned char c);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// `value` without the blanks (spaces and tabs) at either end, as header values are read.
std::string_view TrimBlanks(std::string_view value);

struct HeaderField {
  std::string name;  // canonical form
  std::string value;
};

// An ordered list of header lines. Names are kept in canonical form; look-ups ignore letter case.
// Several lines may share a name; Get returns the first.
class Headers {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // Appends a line. The name is brought to canonical form.
  void Add(std::string_view name, std::string_view value);
  // Replaces every line of that name with one line holding `value`, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Remove(std::string_view name);

  // First value, or the empty text when there is no line of that name.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }
  void reserve(size_t n) { fields_.reserve(n); }

 private:
  std::vector<HeaderField> fields_;
};

}  // namespace relay::http

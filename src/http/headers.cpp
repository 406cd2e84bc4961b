/*
 * Implements the ordered header list and the name and token rules it rests on. Adding from text
 * brings a name to canonical form, while look-ups ignore ASCII letter case, so a caller may spell
 * a name either way. Lines sit in one vector in the order they were added, and the views returned
 * by Get and Values point into it, so they hold only until the list changes.
 */
#include "http/headers.h"

#include <algorithm>

namespace relay::http {
namespace {

// ASCII only and independent of the locale: bytes from 0x80 up pass through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so one range test covers both. The neighbours
  // stay out: '@' (0x40) becomes 0x60, just below 'a', and '[' (0x5B) becomes 0x7B, just above
  // 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool ListHasToken(std::string_view list, std::string_view token) {
  bool found = false;
  // Elements are compared whole, so "closed" does not match "close". Empty elements are skipped
  // before the callback, so an empty token is never found.
  ForEachListElement(list, [&](std::string_view element) {
    if (EqualsIgnoreCase(element, token)) found = true;
  });
  return found;
}

bool IsHopByHop(std::string_view name) {
  constexpr std::string_view kNames[] = {"Connection", "Keep-Alive", "Proxy-Connection", "Te",
                                         "Trailer",    "Upgrade",    "Transfer-Encoding"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return EqualsIgnoreCase(n, name); });
}

std::string_view TrimBlanks(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderName(std::string_view name) {
  // Checked in full before anything is changed, so a name with a bad byte comes back whole rather
  // than half converted.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // A letter is raised at the start and after each dash, the rest are lowered: "x-REQUEST-id"
    // gives "X-Request-Id".
    upper = (c == '-');
  }
  return out;
}

Headers::Headers(std::initializer_list<std::pair<std::string_view, std::string_view>> lines) {
  fields_.reserve(lines.size());
  for (const auto& [name, value] : lines) Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  // The defaulted operator== compares names byte for byte, so equality of two lists relies on this
  // canonical form. The value is stored as given, blanks included.
  fields_.push_back(HeaderField{CanonicalHeaderName(name), std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const HeaderField& f) { return EqualsIgnoreCase(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value.assign(value);
  // Only lines after the first match are dropped; the others keep their order. With A:1, B:2, A:3,
  // setting A to 9 leaves A:9, B:2.
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const HeaderField& f) { return EqualsIgnoreCase(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Set(HeaderField line) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) {
    return EqualsIgnoreCase(f.name, line.name);
  });
  if (first == fields_.end()) {
    fields_.push_back(std::move(line));
    return;
  }
  // Only the value is taken over; the existing line keeps its own name.
  first->value = std::move(line.value);
  auto rest = std::remove_if(first + 1, fields_.end(), [&](const HeaderField& f) {
    return EqualsIgnoreCase(f.name, first->name);
  });
  fields_.erase(rest, fields_.end());
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualsIgnoreCase(f.name, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsIgnoreCase(f.name, name)) return f.value;
  }
  // A line with an empty value gives the same answer as no line; Has tells the two apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const HeaderField& f) { return EqualsIgnoreCase(f.name, name); });
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  // Looks at every line of the name, not just the one Get returns, since a list may be spread over
  // several lines.
  return std::any_of(fields_.begin(), fields_.end(), [&](const HeaderField& f) {
    return EqualsIgnoreCase(f.name, name) && ListHasToken(f.value, token);
  });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    // One entry per line, in order; a comma-separated value is not split.
    if (EqualsIgnoreCase(f.name, name)) out.push_back(f.value);
  }
  return out;
}

}  // namespace relay::http

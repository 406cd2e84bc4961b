/*
 * Builds the names in one pass, adding bytes to the current name until a separator or the end
 * closes it: "x-foo,BAR" gives "X-Foo" and "Bar".
 */
#include "api/header_list.h"

namespace relay::api {
namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsKeptAsIs(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.'; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<std::string> ParseHeaderList(std::string_view value) {
  std::vector<std::string> names;
  std::string name;
  bool upper = true;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (IsLetter(c)) {
      name.push_back(upper ? ToUpper(c) : ToLower(c));
    } else if (IsKeptAsIs(c)) {
      name.push_back(c);
    }
    // The last byte closes a name too, having been added above.
    if (c == ' ' || c == ',' || i + 1 == value.size()) {
      // An empty name (two separators in a row) leaves the casing flag alone.
      if (!name.empty()) {
        names.push_back(std::move(name));
        name.clear();
        upper = true;
      }
    } else {
      // Dropped bytes count here as well: in "x-!a" the "!" clears the flag, giving "X-a".
      upper = (c == '-');
    }
  }
  return names;
}

}  // namespace relay::api

/*
 * Both functions read the C library's own table of descriptions; the second reshapes the entry so
 * that it can sit inside a longer message.
 */
#include "common/os_error.h"

#include <cstring>

namespace relay {

std::string_view OsErrorDescription(int error_number) {
  if (const char* text = strerrordesc_np(error_number); text != nullptr) return text;
  return "Unknown error";
}

std::string OsErrorText(int error_number) {
  const char* known = strerrordesc_np(error_number);
  if (known == nullptr) return "unknown error " + std::to_string(error_number);
  std::string text = known;
  // A leading acronym ("RPC struct is bad") keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() == 1 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    // Only the first letter changes: "Permission denied" becomes "permission denied".
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace relay

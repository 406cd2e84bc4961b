/*
 * Joins the collected failure texts into one Error, headed by their count.
 */
#include "config/decode_errors.h"

#include <algorithm>

#include "config/texts.h"

namespace relay::config {

Error DecodeErrors(std::vector<std::string> failures) {
  std::vector<std::string> lines;
  lines.reserve(failures.size());
  for (auto& failure : failures)
    lines.push_back(std::string(texts::kFailureBullet) + std::move(failure));
  // The bullet is the same on each line, so the failure texts alone decide the order.
  std::sort(lines.begin(), lines.end());
  std::string text = std::to_string(lines.size()).append(texts::kDecodingHeader);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newlines go between lines only, so the report does not end with one.
    if (i > 0) text.push_back('\n');
    text.append(lines[i]);
  }
  return Error(std::move(text));
}

}  // namespace relay::config

#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace relay::api {

// The cross-origin rules, built once from the configured origins and read-only afterwards, so
// that concurrent requests read it without a lock.
class CorsPolicy {
 public:
  // An empty list, or one holding "*", allows every origin. An entry with a "*" is a pattern:
  // the text before the first "*" must begin the origin and the text after it must end it.
  explicit CorsPolicy(const std::vector<std::string>& allowed_origins);

  bool allows_all_origins() const { return all_origins_; }

  // Letter case of the origin does not matter.
  bool IsOriginAllowed(std::string_view origin) const;
  // Letter case of the method does not matter; "OPTIONS" is always allowed.
  static bool IsMethodAllowed(std::string_view method);
  // Every name, in canonical form, must be one of the allowed request headers; an empty list
  // is allowed.
  static bool AreHeadersAllowed(const std::vector<std::string>& names);

  static constexpr std::string_view kExposedHeaders = "Link";
  static constexpr std::string_view kMaxAgeSeconds = "300";

 private:
  bool all_origins_ = false;
  std::vector<std::string> exact_origins_;                     // lower case
  std::vector<std::pair<std::string, std::string>> patterns_;  // (prefix, suffix), lower case
};

}  // namespace relay::api

/*
 * Decides which origins, methods and request headers get cross-origin permission. The constructor
 * sorts the configured origins into exact names and prefix-suffix pairs, or drops both for a
 * single allow-all flag. Origins are lowered both when stored and when asked about, so the
 * comparisons can be plain byte matches.
 */
#include "api/cors_policy.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "http/headers.h"

namespace relay::api {
namespace {

constexpr std::array<std::string_view, 5> kAllowedMethods = {"GET", "POST", "PUT", "DELETE",
                                                             "OPTIONS"};
// Canonical forms; "Origin" is always allowed on top of the configured ones.
constexpr std::array<std::string_view, 5> kAllowedHeaders = {
    "Accept", "Authorization", "Content-Type", "X-Csrf-Token", "Origin"};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

CorsPolicy::CorsPolicy(const std::vector<std::string>& allowed_origins) {
  if (allowed_origins.empty()) {
    all_origins_ = true;
    return;
  }
  for (const std::string& entry : allowed_origins) {
    std::string origin = AsciiLower(entry);
    // A lone "*" overrides the whole list: earlier entries are dropped and later ones are not
    // read.
    if (origin == "*") {
      all_origins_ = true;
      exact_origins_.clear();
      patterns_.clear();
      return;
    }
    if (size_t star = origin.find('*'); star != std::string::npos) {
      patterns_.emplace_back(origin.substr(0, star), origin.substr(star + 1));
    } else {
      exact_origins_.push_back(std::move(origin));
    }
  }
}

bool CorsPolicy::IsOriginAllowed(std::string_view origin) const {
  if (all_origins_) return true;
  const std::string lower = AsciiLower(origin);
  if (std::find(exact_origins_.begin(), exact_origins_.end(), lower) != exact_origins_.end()) {
    return true;
  }
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const auto& p) {
    const auto& [prefix, suffix] = p;
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs at least 4,
    // so "aba" fails although it begins and ends correctly. The star may stand for nothing, so
    // "abba" passes.
    return lower.size() >= prefix.size() + suffix.size() && lower.starts_with(prefix) &&
           lower.ends_with(suffix);
  });
}

bool CorsPolicy::IsMethodAllowed(std::string_view method) {
  const std::string upper = Upper(method);
  if (upper == "OPTIONS") return true;
  return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), upper) != kAllowedMethods.end();
}

bool CorsPolicy::AreHeadersAllowed(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& name) {
    // The table is compared exactly, so a name must be brought to the same canonical form first.
    const std::string canonical = http::CanonicalHeaderName(name);
    return std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), canonical) !=
           kAllowedHeaders.end();
  });
}

}  // namespace relay::api
